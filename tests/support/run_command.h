// Runs a shell command and collects what it writes to standard output, for
// tests and benchmarks that hold our results against a system tool's (rg,
// git, a script).
#pragma once

#include <stdio.h>

#include <set>
#include <string>

namespace test_support {

struct CommandOutput {
  std::string output;
  int status = -1;  // pclose's status; -1 when the command could not start
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.output.append(buf, n);
  run.status = ::pclose(pipe);
  return run;
}

// The distinct non-empty lines of a tool's output, for comparing results
// whose order the tool does not fix.
inline std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) out.insert(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace test_support
