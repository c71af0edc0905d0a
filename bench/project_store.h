// The 100,000-file project the project filesystem benchmarks pull: its paths
// and contents, the test manager serving it from a child process, and the
// process's memory figures. Each benchmark process uses it from one thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/proc_memory.h"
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

}  // namespace bench
