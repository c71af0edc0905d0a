// Plain values of the git side of the project filesystem: what a session
// worktree's status holds, and what the host asks of it. Copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_project_fs {

enum class AheadState { kKnown, kUnknown };

// "known" or "unknown", as the host reads it.
std::string_view ahead_state_text(AheadState state);

struct WorktreeStatus {
  int32_t dirty_count = 0;  // entries git reports as changed or untracked
  int32_t ahead_count = 0;  // commits on HEAD that the reference point lacks
  AheadState ahead_state = AheadState::kUnknown;
  std::string head_branch;      // "HEAD" when detached; empty when unreadable
  std::string head_commit_sha;  // empty when unreadable
  // The session's git stores the agent set aside (commits may be there that
  // never came in), for the user to look at.
  std::vector<std::string> kept_stores;
  bool operator==(const WorktreeStatus&) const = default;
};

// How a status refreshes the session branch and what it counts against.
struct WorktreeStatusOptions {
  std::optional<std::string> authenticated_clone_url;  // installation-token URL
  std::optional<std::string> remote_name;              // blank or absent: "origin"
  std::optional<std::string> default_branch;           // blank or absent: "main"
  bool allow_base_ahead_fallback = true;
};

}  // namespace git_project_fs
