// Which log targets belong to this program's own code. Most sit under
// "agent", but a few modules log under the names the host and the operators
// already know ("manager::session_drain", "project_fs::sync", ...). The error
// tracker counts any of them as its own code, and a filter directive on
// "agent" covers them all. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace telemetry {

// The root every own target may be filtered by.
inline constexpr std::string_view kOwnRoot = "agent";

// The first path components of our own targets; no library logs under them.
inline constexpr std::array<std::string_view, 5> kOwnTargetRoots = {"agent", "manager", "project_fs", "git_project_fs",
                                                                    "runner"};

inline std::string_view target_root(std::string_view target) { return target.substr(0, target.find("::")); }

inline bool is_own_target(std::string_view target) {
  const std::string_view root = target_root(target);
  for (std::string_view own : kOwnTargetRoots) {
    if (root == own) return true;
  }
  return false;
}

}  // namespace telemetry
