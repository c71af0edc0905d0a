// Shared by the tool tests: a scratch root and one call of a tool through the
// gate, the way the agent loop makes it; a tool call in a child process that
// is killed part-way through its write, or when it does not end in time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "runtime/testing.h"
#include "tests/support/gated_tool_call.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::files::testing {

using test_support::call_tool;
using test_support::Outcome;

inline void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content a killed write is tested with: `bytes` bytes of numbered lines,
// so that no torn copy can pass for the whole.
inline std::string kill_test_content(size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (size_t line = 0; out.size() < bytes; ++line) out += std::to_string(line) + " a torn write must not reach main\n";
  out.resize(bytes);
  return out;
}

// Runs `program` (file_tool_child) with `arguments` and kills it with SIGKILL
// as soon as a file in `dir` that was not there before holds more than 0 and
// fewer than `whole` bytes, that is while a write is under way. Whether the
// kill came then; false when the child ended by itself first.
inline bool kill_mid_write(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& dir, uint64_t whole) {
  std::set<std::filesystem::path> before;
  for (const auto& e : std::filesystem::directory_iterator(dir)) before.insert(e.path());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  auto under_way = [&]() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_error;
      if (before.contains(it->path())) continue;
      const uintmax_t size = it->file_size(size_error);
      if (!size_error && size > 0 && size < whole) return true;
    }
    return false;
  };
  // Only a bound against a child that hangs; the kill normally comes at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    const bool now = under_way();
    if (now || std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return now;
    }
  }
}

// Runs `program` (file_tool_child) with `arguments` to its end and gives
// what it printed; nullopt when it had not ended within `bound` (it is then
// killed), so a call that hangs fails its test instead of hanging it.
inline std::optional<std::string> run_within(const std::string& program, const std::vector<std::string>& arguments,
                                             std::chrono::seconds bound) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (!ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  return text;
}

}  // namespace agent::tools::files::testing
