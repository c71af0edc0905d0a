// The records a user's tools keep of what was typed or opened (shell and
// interpreter histories, database shells' logs, recently-used lists, HSTS
// lists, editor state), found in the user's home by the shape of their names
// so that the jail can mask them however a tool names its file.
//
// Only dot-entries of the home are looked at (the user's own documents are
// never hidden), then the tool folders inside `.config`, `.cache`,
// `.local/share`, `.local/state` and each dot-folder of the home, a few
// levels down: where records live first, `.cache` last, and the known bulk
// trees (package, build and extension caches) not at all. Links are never
// followed. The scan is bounded (folders listed, entries of one folder), and
// a limit hides, never exposes: a folder it could not look through is
// masked whole, unless commands run from it or from below it, or it holds a
// directory that stays visible.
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
  // The entries to mask, in path order, none below another: files, directories (not descended
  // into) and links with a record's name, and the folders masked whole.
  std::vector<std::filesystem::path> records;
  // Of `records`, the folders the scan could not look through within its
  // bounds, and those that stand for many records (their tool's folder).
  std::vector<std::filesystem::path> masked_whole;
  // Every directory listed: an entry coming or going there can change
  // `records`.
  std::vector<std::filesystem::path> listed;
};

struct HomeScan {
  // Left out, with everything below them (directories a command may write,
  // entries already masked).
  std::vector<std::filesystem::path> skipped;
  // Directories that must stay visible: what a command may write and the
  // folders commands run from. Neither they nor a folder holding one is
  // masked whole; they and the folders on the way to them are listed
  // whatever their size.
  std::vector<std::filesystem::path> kept;
};

// The records below `home`.
HomeRecords find_home_records(const std::filesystem::path& home, const HomeScan& scan);

}  // namespace sandbox::os
