#include "project_fs/workspace_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace project_fs {
namespace {

constexpr const char* kFallbackRoot = "/home/nivra/workspace";

// HOME first, then the account database, as shells do.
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

}  // namespace

std::filesystem::path default_workspace_root() {
  if (const char* value = std::getenv("WORKSPACE_ROOT"); value != nullptr) {
    const std::string_view text(value);
    if (base::is_valid_utf8(text) && !base::trim(text).empty()) return std::filesystem::path(text);
  }
  if (auto home = home_directory()) return std::filesystem::path(*home) / ".nivra" / "workspace";
  return kFallbackRoot;
}

}  // namespace project_fs
