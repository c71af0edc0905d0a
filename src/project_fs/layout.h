// The `.nivra` layout: where the system keeps its state below a project's
// main copy, a session's copy, the workspace root and the user's home. Every
// path into `.nivra` is made here, so a change of name is one edit (the jail
// recognises session copies by the same names: sandbox/sandbox.cc).
//
// Pure path arithmetic, no I/O; safe from any thread. Ids passed in must
// already be checked as plain path segments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/nivra_dir.h"

namespace project_fs::layout {

namespace fs = std::filesystem;

inline constexpr std::string_view kNivraDir = base::kNivraDir;

// Below a project main's `.nivra`.
inline constexpr std::string_view kSessions = "sessions";    // plain session copies
inline constexpr std::string_view kWorktrees = "worktrees";  // git session worktrees
inline constexpr std::string_view kBlobs = "blobs";          // file bodies a merge starts from
inline constexpr std::string_view kSessionBases = "session_bases";
inline constexpr std::string_view kBranchCuts = "branch-cuts";
inline constexpr std::string_view kGitStores = "git-stores";  // what each git session's own git writes
inline constexpr std::string_view kStoreSync = "store_sync.json";
inline constexpr std::string_view kPendingStoreChanges = "pending_store_changes.json";
// Below any root's `.nivra` (a session's copy, a scratch root).
inline constexpr std::string_view kScratch = "scratch";
inline constexpr std::string_view kAgentState = "agent-state";
inline constexpr std::string_view kAttachments = "attachments";
// Below the workspace root's `.nivra`.
inline constexpr std::string_view kSessionCloneCompletions = "session_clone_completions.json";
// Below the user's home `.nivra`.
inline constexpr std::string_view kWorkspace = base::kWorkspaceInHome;
inline constexpr std::string_view kToolMedia = "tool-media";

inline fs::path nivra_dir(const fs::path& root) { return root / kNivraDir; }
inline fs::path in_nivra(const fs::path& root, std::string_view name) { return nivra_dir(root) / name; }

inline fs::path sessions_dir(const fs::path& main) { return in_nivra(main, kSessions); }
inline fs::path worktrees_dir(const fs::path& main) { return in_nivra(main, kWorktrees); }
inline fs::path blobs_dir(const fs::path& main) { return in_nivra(main, kBlobs); }
inline fs::path git_stores_dir(const fs::path& main) { return in_nivra(main, kGitStores); }
inline fs::path session_bases_dir(const fs::path& main) { return in_nivra(main, kSessionBases); }
inline fs::path scratch_dir(const fs::path& root) { return in_nivra(root, kScratch); }
inline fs::path agent_state_dir(const fs::path& root) { return in_nivra(root, kAgentState); }

// The same directories as texts relative to the root they lie in, as
// attachment references and tool texts spell them.
inline constexpr std::string_view kScratchRelative = ".nivra/scratch/";
inline constexpr std::string_view kAttachmentsRelative = ".nivra/attachments/";

namespace detail {
constexpr bool is_dir_text(std::string_view text, std::string_view name) {
  return text.size() == kNivraDir.size() + name.size() + 2 && text.substr(0, kNivraDir.size()) == kNivraDir &&
         text[kNivraDir.size()] == '/' && text.substr(kNivraDir.size() + 1, name.size()) == name && text.back() == '/';
}
}  // namespace detail
static_assert(detail::is_dir_text(kScratchRelative, kScratch));
static_assert(detail::is_dir_text(kAttachmentsRelative, kAttachments));

}  // namespace project_fs::layout
