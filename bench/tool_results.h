// What the file-tool benchmarks share to compare their results with the
// reference tools': the lines of a grep result and the paths of a find_files
// result (without their count line and stop note), and a command line for
// `sh -c`.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/support/run_command.h"

namespace bench {

inline std::set<std::string> grep_lines(const std::string& result) {
  if (result == "No matches found.") return {};
  std::string lines = result.substr(result.find('\n') + 1);
  if (const size_t note = lines.find("\n\nStopped at 200 results"); note != std::string::npos) lines.resize(note);
  return test_support::lines_of(lines);
}

inline std::set<std::string> found_paths(const std::string& result) {
  if (result.find(" files found:\n") == std::string::npos) return {};
  std::string lines = result.substr(result.find('\n') + 1);
  if (const size_t note = lines.find("\n\nStopped at 200 files"); note != std::string::npos) lines.resize(note);
  return test_support::lines_of(lines);
}

// Each argument quoted for the shell (arguments here hold no quote).
inline std::string shell_words(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  return command;
}

}  // namespace bench
