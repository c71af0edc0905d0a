// Loading of a `.env` file at start-up, before logging exists: the first
// regular file named ".env" in the working directory or one of its parents
// fills in the variables that the environment does not have yet, up to its
// first malformed line. No outcome stops the start-up; where a malformed line
// ended the loading, the caller is told its file and line (never its text)
// to warn once logging exists, since a variable after it is silently
// missing otherwise. Call on the main thread before other threads start (it
// sets environment variables).
//
// Grammar (the common dotenv conventions): blank lines and lines starting
// with "#" are skipped; `[export ]KEY=VALUE` with KEY of letters, digits,
// "_" and "." not starting with a digit or "."; spaces around "=" allowed.
// VALUE is unquoted (ends at white space, after which only a "# comment" may
// follow), 'single-quoted' (literal) or "double-quoted" (escapes \\ \" \'
// \$ \n and "\ "), and quoted parts may span lines and be concatenated.
// Backslash escapes work outside quotes too. No variable expansion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config::dotenv {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> pairs;  // in file order
  bool malformed = false;                                  // parsing stopped at a bad line; `pairs` are those before it
  size_t malformed_line = 0;                               // that line, counted from 1
};

Parsed parse(std::string_view text);

// Applies `pairs` in order, each only when the variable is unset or its value
// is not valid UTF-8 (a set variable keeps its value, even an empty one).
void apply(const std::vector<std::pair<std::string, std::string>>& pairs);

// Searches upward from the working directory and applies the first file
// found up to its first malformed line. A candidate that cannot be examined
// (other than by being absent) ends the search with nothing loaded; a
// directory or other non-regular ".env" is passed over.
struct StoppedAt {
  std::filesystem::path file;
  size_t line = 0;
};
std::optional<StoppedAt> load_from_cwd();

}  // namespace config::dotenv
