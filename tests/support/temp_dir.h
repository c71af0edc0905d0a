// TempDir: a fresh directory under the system's temporary directory (or a
// parent of the caller's choosing) for the life of the object, removed with everything in it at destruction. Its path
// is canonical, so tests can compare it with paths the code resolves.
// Throws std::runtime_error when the directory cannot be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Below `parent` instead, e.g. outside /tmp, which every jail may write.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "agent-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
