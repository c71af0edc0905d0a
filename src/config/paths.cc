/*
 * Replaces a leading home reference in two steps: the prefix settles what remains of the path, and
 * only then is the home directory looked up.
 */
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/utf8.h"

namespace config::paths {
namespace {

std::string joined(const std::string& home, std::string_view rest) {
  return base::make_valid_utf8((std::filesystem::path(home) / std::filesystem::path(rest)).native());
}

}  // namespace

std::string expand_home(std::string_view path) {
  if (path.empty()) return std::string();
  // Unset means no home reference; an empty rest, as from "~/", is still one.
  std::optional<std::string_view> rest;
  if (path == "~" || path == "$HOME") {
    rest = std::string_view();
  } else if (path.starts_with("~/")) {
    rest = path.substr(2);
  } else if (path.starts_with("$HOME/")) {
    rest = path.substr(6);
  }
  if (!rest) return std::string(path);
  const auto home = base::home_directory();
  if (!home) return std::string(path);
  // Joining an empty rest would turn "/home/u" into "/home/u/".
  if (path == "~" || path == "$HOME") return base::make_valid_utf8(*home);
  return joined(*home, *rest);
}

}  // namespace config::paths
