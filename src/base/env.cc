#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

std::vector<std::filesystem::path>& dotenv_record() {
  static std::vector<std::filesystem::path> files;
  return files;
}

}  // namespace

std::optional<std::string> utf8_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

const std::vector<std::filesystem::path>& dotenv_files() { return dotenv_record(); }

void record_dotenv_files(std::vector<std::filesystem::path> files) { dotenv_record() = std::move(files); }

}  // namespace base
