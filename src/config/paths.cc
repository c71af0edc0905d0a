#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace config::paths {
namespace {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

std::string joined(const std::string& home, std::string_view rest) {
  return base::make_valid_utf8((std::filesystem::path(home) / std::filesystem::path(rest)).native());
}

}  // namespace

std::string expand_home(std::string_view path) {
  if (path.empty()) return std::string();
  std::optional<std::string_view> rest;
  if (path == "~" || path == "$HOME") {
    rest = std::string_view();
  } else if (path.starts_with("~/")) {
    rest = path.substr(2);
  } else if (path.starts_with("$HOME/")) {
    rest = path.substr(6);
  }
  if (!rest) return std::string(path);
  const auto home = home_dir();
  if (!home) return std::string(path);
  if (path == "~" || path == "$HOME") return base::make_valid_utf8(*home);
  return joined(*home, *rest);
}

}  // namespace config::paths
