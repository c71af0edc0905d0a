// The 100,000-file project the project filesystem benchmarks pull: its paths
// and contents, the test manager serving it from a child process, and a
// contender's figures measured in a process of its own. Each benchmark
// process uses it from one thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include "bench/proc_memory.h"
#include "manager/client.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"

namespace bench {

constexpr int kStoreFiles = 100'000;
inline const std::string kStoreProject = "p1";

inline std::string store_path(int i) {
  return "src/d" + std::to_string(i % 100) + "/file_" + std::to_string(i) + ".txt";
}

inline std::string store_content(int i) {
  std::string s = "file " + std::to_string(i) + " of the project\n";
  while (s.size() < 100) s += "some line of text " + std::to_string(s.size()) + "\n";
  return s;
}

// The manager with its store, in a child: writes its address to `out_fd`,
// then serves until `wait_fd` reaches its end.
[[noreturn]] inline void serve_store(int out_fd, int wait_fd) {
  {
    test_support::FakeWorkspaceManager manager;
    test_support::FakeFileStore store(manager);
    for (int i = 0; i < kStoreFiles; ++i) store.put(kStoreProject, store_path(i), store_content(i));
    const std::string address = manager.address() + "\n";
    if (::write(out_fd, address.data(), address.size()) != static_cast<ssize_t>(address.size())) std::_Exit(1);
    ::close(out_fd);
    char c;
    while (::read(wait_fd, &c, 1) > 0) {
    }
  }
  std::_Exit(0);
}

// What one contender measured in its own process.
struct WorkFigures {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;    // VmHWM at the end: the process's whole life
  double before_mib = 0;  // VmRSS once the client is made, before the work
  size_t calls = 0;
};

// Runs `work(client, ctx)` in this process against the manager at
// `address` and reports what it measured; `work` times its contender itself
// and returns the seconds and the number of calls (the reference) or 0.
template <class Work>
WorkFigures measure_work(const std::string& address, Work work) {
  WorkFigures m;
  ::setenv("SECURE", "0", 1);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(address, "tok", {});
  if (client) {
    asio::io_context ctx(1);
    m.before_mib = status_mib("VmRSS");
    auto done = work(*client, ctx);
    m.peak_mib = status_mib("VmHWM");
    m.ok = done.has_value();
    if (done) std::tie(m.seconds, m.calls) = *done;
  }
  return m;
}

// Writes one plain value to `fd` for from_child; a failed write ends the
// process with 1.
template <class T>
void write_to_parent(int fd, const T& value) {
  if (::write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) std::_Exit(1);
}

// Runs `child(fd)` in a forked child, which writes one T to `fd` (itself, or
// a program it execs); the T read back, or nullopt when none came or the
// child did not exit 0.
template <class T, class Child>
std::optional<T> from_child(Child child) {
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(result_pipe[0]);
    child(result_pipe[1]);
    std::_Exit(0);
  }
  ::close(result_pipe[1]);
  T value;
  const bool read = ::read(result_pipe[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  ::close(result_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return value;
}

}  // namespace bench
