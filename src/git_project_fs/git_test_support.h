// Test support for this folder: temporary directories, git set-up commands
// run through the runner (with a fixed identity, since no user config is
// read), repositories with a first commit, and a wait for a process that is not our child to end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "git_project_fs/git_cmd.h"
#include "runtime/testing.h"
#include "tests/support/temp_dir.h"

namespace git_project_fs::test {

using TempDir = test_support::TempDir;

inline base::Result<std::string> git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "user.name=Test", "-c", "user.email=test@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  return runtime::testing::run([&]() { return run_git_output(dir, full); });
}

// A set-up step that must work; its standard output.
inline std::string git_ok(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto out = git_in(dir, std::move(args));
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out.value_or("");
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Writes `file` (its text is the message) and commits it.
inline void commit(const std::filesystem::path& dir, const std::string& file, const std::string& message) {
  write_text(dir / file, message + "\n");
  git_ok(dir, {"add", file});
  git_ok(dir, {"commit", "-q", "-m", message});
}

// A repository with one commit on "main".
inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git_ok(dir, {"init", "-q", "-b", "main"});
  commit(dir, "README.md", "first");
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until `pid` has exited (a zombie counts), at most `bound_ms`.
// True when it is gone; a pid that no longer exists is gone.
inline bool wait_until_gone(pid_t pid, int bound_ms = 30'000) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, bound_ms);
  ::close(fd);
  return ready == 1;
}

// A process's command line, or "" once it is gone: one that exits while we
// read gives ESRCH, on which an ifstream would throw.
inline std::string cmdline_of(const std::filesystem::path& proc_dir) {
  const int fd = ::open((proc_dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The pids whose command line is exactly `argv`.
inline std::vector<pid_t> pids_running(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (cmdline_of(entry.path()) == want) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A program that writes a git index (version 2) with exactly the entries
// it is given, as no git would write one: `python3 -c <this> <index file>
// <mode> <object id> <path> ...` (an attacker's index, checksum and all).
inline constexpr const char* kCraftIndexProgram =
    "import hashlib, struct, sys\n"
    "out, rest = sys.argv[1], sys.argv[2:]\n"
    "body = b''\n"
    "entries = [(rest[i], rest[i + 1], rest[i + 2].encode()) for i in range(0, len(rest), 3)]\n"
    "for mode, oid, path in entries:\n"
    "    e = struct.pack('>10I', 0, 0, 0, 0, 0, 0, int(mode, 8), 0, 0, 0) + bytes.fromhex(oid)\n"
    "    e += struct.pack('>H', min(len(path), 0xfff)) + path\n"
    "    body += e + b'\\0' * (8 - len(e) % 8)\n"
    "data = b'DIRC' + struct.pack('>II', 2, len(entries)) + body\n"
    "open(out, 'wb').write(data + hashlib.sha1(data).digest())\n";

// The shell command that runs kCraftIndexProgram with `args`.
inline std::string craft_index_command(const std::vector<std::string>& args) {
  std::string command = "python3 -c " + base::shell_quoted(kCraftIndexProgram);
  for (const std::string& a : args) command += " " + base::shell_quoted(a);
  return command;
}

}  // namespace git_project_fs::test
