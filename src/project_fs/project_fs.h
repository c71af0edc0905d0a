// ProjectFs: the process-wide service that gives every run of a project its
// working directory and brings the run's file changes home. A regular
// project's main directory (<root>/<project_id>) mirrors the manager's file
// store; each session works in its own copy (<main>/.nivra/sessions/<id>)
// with a stored baseline, and at the end of a run the copy is merged back
// into main by content hashes, the changes are sent to the store and the
// copy mirrors the new main. Git-backed projects go through the GitRoad the
// caller installs (the git side lives above this folder).
//
// Lives on the loop: create one, share it (std::shared_ptr), await its
// coroutines there; file work goes to the blocking pool. Work on one
// regular project is serialised by its FIFO project lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "manager/client.h"
#include "project_fs/file_conflicts.h"
#include "project_fs/hash_map.h"
#include "project_fs/tree_hash.h"
#include "runtime/mutex.h"
#include "runtime/task.h"

namespace project_fs {

inline constexpr std::string_view kFileSystemGit = "git";
inline constexpr std::string_view kFileSystemRegular = "regular";

// Where a session's run works, as initialisation made it.
struct SessionFsContext {
  std::string project_id;        // trimmed
  std::string session_id;        // trimmed
  std::string file_system_type;  // "git" or "regular"
  std::filesystem::path main_dir;
  std::filesystem::path session_dir;  // the run's working directory
  std::optional<std::string> branch;
  std::optional<std::string> worktree_path;
  std::optional<std::string> base_commit_sha;
  std::optional<std::string> worktree_session_id;
  bool clone_initialized = false;  // this call created the copy

  bool is_git() const { return file_system_type == kFileSystemGit; }
};

struct FinalizeSessionResult {
  std::vector<FileConflictInfo> conflicts;  // in the merge's order
  std::optional<std::string> head_commit_sha;
  int32_t changed_files_count = 0;
};

// What initialisation is asked for.
struct SessionInitRequest {
  std::string project_id;
  std::string session_id;
  std::optional<std::string> file_system_type;  // blank or absent: ask the manager
  std::optional<std::string> reuse_git_session_id;
  std::optional<std::string> slug_source;
  bool read_only = false;
  // The manager's answer when the kind was decided by asking it, so that the
  // git road does not ask a second time.
  std::optional<proto::GetGitCloneCredentialsResponse> clone_credentials;
};

// The git side of sessions, installed by whoever can reach it.
class GitRoad {
 public:
  virtual ~GitRoad() = default;
  virtual runtime::Task<base::Result<SessionFsContext>> init_session(SessionInitRequest request) = 0;
  // Fails unless the worktree is usable.
  virtual runtime::Task<base::Result<void>> assert_ready(SessionFsContext context) = 0;
  virtual runtime::Task<base::Result<FinalizeSessionResult>> finalize_session(SessionFsContext context) = 0;
  virtual runtime::Task<void> discard_session(SessionFsContext context) = 0;
};

// The held lock of one project; released when dropped.
class ProjectLock {
 public:
  ProjectLock(std::shared_ptr<runtime::AsyncMutex> mutex, runtime::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<runtime::AsyncMutex> mutex_;  // outlives the guard
  runtime::AsyncMutex::Guard guard_;
};

struct ProjectFsOptions {
  std::optional<std::filesystem::path> root;  // default_workspace_root() when absent
  std::shared_ptr<GitRoad> git;               // git projects fail without one
  const base::Clock* clock = nullptr;         // the system clock when null; must outlive
};

class ProjectFs {
 public:
  using Options = ProjectFsOptions;

  static std::shared_ptr<ProjectFs> create(manager::WorkspaceManagerClient client, Options options = {});

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<TreeHashCache>& tree_cache() const { return tree_cache_; }
  // <root>/<project_id>; the id must be checked first.
  std::filesystem::path main_dir(std::string_view project_id) const;

  // Waits (FIFO) for the project's lock.
  runtime::Task<ProjectLock> project_lock(std::string project_id);

  // The session's baseline: its base file, else the manager's
  // GetSessionFileState (not written to disk).
  runtime::Task<base::Result<HashMap>> get_session_state_map(std::string project_id, std::string session_id);
  runtime::Task<base::Result<void>> replace_session_state(std::string project_id, std::string session_id,
                                                          HashMap state);

  // The pull of main from the file store (a no-op for a git checkout). A
  // store file too large to fetch is named in a warning once per file (and
  // declared size) and session; without a session id, at every pull.
  runtime::Task<base::Result<void>> sync_main_from_store(std::string project_id, std::filesystem::path main_dir,
                                                         std::string session_id = {});
  // Carries main into an existing session copy, keeping the session's
  // changes when asked, and stores the new baseline.
  runtime::Task<base::Result<void>> refresh_session(std::string project_id, std::string session_id,
                                                    std::filesystem::path main_dir, std::filesystem::path session_dir,
                                                    bool keep_session_changes);

  // Prepares the session's working directory and checks that it is ready.
  runtime::Task<base::Result<SessionFsContext>> init_session(SessionInitRequest request);
  runtime::Task<base::Result<void>> assert_session_ready(SessionFsContext context);
  // Makes sure the project files a message names exist in the working
  // directory, re-syncing a regular session once when some are missing.
  runtime::Task<base::Result<void>> ensure_session_files(SessionFsContext context, std::vector<std::string> paths);

  // Merges a regular session into main, sends the changes to the store,
  // refreshes the session and records the clone as completed. Each change is
  // journalled before main is touched and stays journalled until the store
  // has it, so a finalisation cut short is completed by the project's next;
  // temporary files of writes cut short are cleared first, never sent.
  runtime::Task<base::Result<FinalizeSessionResult>> finalize_session(SessionFsContext context);
  // Throws a read-only session's copy (or worktree) away unsynchronised.
  runtime::Task<base::Result<void>> discard_session(SessionFsContext context);

  // Writes the message's chat attachments under <root>/.nivra/attachments.
  runtime::Task<base::Result<void>> hydrate_chat_attachments_into(std::filesystem::path root,
                                                                  std::vector<std::string> media_keys,
                                                                  std::vector<std::string> attachment_refs);

  runtime::Task<base::Result<void>> clear_session_clone_completion(std::string project_id, std::string session_id);
  runtime::Task<base::Result<void>> record_session_clone_completed(std::string project_id, std::string session_id,
                                                                   std::chrono::system_clock::time_point time);
  std::filesystem::path completions_path() const;

 private:
  ProjectFs(manager::WorkspaceManagerClient client, Options options);
  runtime::Task<base::Result<FinalizeSessionResult>> finalize_session_inner(SessionFsContext context);
  runtime::Task<base::Result<SessionFsContext>> init_regular_session(std::string project_id, std::string session_id);
  // replace_session_state with the map in its stored form.
  runtime::Task<base::Result<void>> replace_session_state_text(std::string project_id, std::string session_id,
                                                               HashMapText state);

  std::filesystem::path root_;
  manager::WorkspaceManagerClient client_;
  std::shared_ptr<GitRoad> git_;
  const base::Clock* clock_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> project_locks_;
  // (project, session, path) of the store files named as too large, with the
  // declared size named; grows with such files, never pruned.
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> too_large_named_;
  runtime::AsyncMutex completions_lock_;
  std::shared_ptr<TreeHashCache> tree_cache_;
};

// The ids of a project and a session, trimmed, each one plain path segment;
// "project_id and session_id are required" when one is blank.
base::Result<std::pair<std::string, std::string>> checked_ids(std::string_view project_id, std::string_view session_id);

// The given texts that do not name a regular file or a directory under the
// root (scoped as the file tools scope paths; a path a symbolic link takes
// outside the root counts as missing), as given, in order. Blocking.
std::vector<std::string> missing_paths_under(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace project_fs
