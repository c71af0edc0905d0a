// The records a user's tools keep of what was typed or opened (shell and
// interpreter histories, database shells' logs, recently-used lists, HSTS
// lists, editor state), found in the user's home by the shape of their names
// so that the jail can mask them however a tool names its file.
//
// Only dot-entries of the home are looked at (the user's own documents are
// never hidden), then the tool folders inside `.config`, `.cache`,
// `.local/share`, `.local/state` and each dot-folder of the home, a few
// levels down. Links are never followed, a directory of very many entries is
// not descended into, and the scan reads a bounded number of directories.
//
// Pure functions over the file system; blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace sandbox::os {

// Whether `name` has the shape of a record of what was typed or opened
// ("*history*", "*_hist*", "*hst", "*hsts", "*.shada", "recently-used*", ...;
// ASCII case ignored).
bool is_record_name(std::string_view name);

struct HomeRecords {
  // The entries to mask: files, directories (not descended into) and links
  // with a record's name, in the order found (shallower first).
  std::vector<std::filesystem::path> records;
  // Every directory listed: an entry coming or going there can change
  // `records`.
  std::vector<std::filesystem::path> listed;
};

// The records below `home`, leaving out everything at or below one of
// `skipped` (directories a command may write, already masked entries).
HomeRecords find_home_records(const std::filesystem::path& home, const std::vector<std::filesystem::path>& skipped);

}  // namespace sandbox::os
