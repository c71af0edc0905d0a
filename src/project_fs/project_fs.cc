/*
 * Prepares, checks, finalises and discards the working directories in which sessions edit a
 * project. Each project has a main directory under the workspace root, and each regular session a
 * directory below main's sessions directory, with a base map of path hashes saved beside it.
 * Initialisation pulls the store into main and then clones main or refreshes the session from it;
 * finalisation merges the session into main, sends the pending changes to the store and refreshes
 * the session again. Steps that change main run under that project's lock, while the completions
 * file, shared by all projects, has its own. File work goes to the blocking pool, and git sessions
 * are handed to `git_`.
 */
#include "project_fs/project_fs.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/beneath.h"
#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/attachments.h"
#include "project_fs/layout.h"
#include "project_fs/merge.h"
#include "project_fs/pending_changes.h"
#include "project_fs/rooted_files.h"
#include "project_fs/scoping.h"
#include "project_fs/session_gc.h"
#include "project_fs/session_tree.h"
#include "project_fs/store_pull.h"
#include "project_fs/tree_hash.h"
#include "project_fs/upload.h"
#include "project_fs/workspace_root.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs"};

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failed lstat,
// whatever the cause, reads as absent.
bool path_exists(const fs::path& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Trims both ids before checking them and returns the trimmed copies: " p1 " comes back as "p1".
// Callers must go on with the returned pair, because the ids become directory names and a raw id
// could still carry spaces or a separator. A refused id is put through make_valid_utf8 first,
// since it may hold arbitrary bytes and ends up in an error message.
base::Result<std::pair<std::string, std::string>> checked_ids(std::string_view project_id,
                                                              std::string_view session_id) {
  const std::string project(base::trim(project_id));
  const std::string session(base::trim(session_id));
  if (project.empty() || session.empty()) return base::fail("project_id and session_id are required");
  if (!base::is_plain_segment(project))
    return base::fail("invalid project id '" + base::make_valid_utf8(project) + "'");
  if (!base::is_plain_segment(session))
    return base::fail("invalid session id '" + base::make_valid_utf8(session) + "'");
  return std::pair{project, session};
}

// Returns the missing entries as the caller wrote them, in the same order and with duplicates
// kept, so they can be named in an error. It blocks on file-system calls, so run it on the
// blocking pool.
std::vector<std::string> missing_paths_under(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const auto& text : paths) {
    // A path is looked at only once it is known to lie under the root: a
    // symbolic link out of it counts as missing, like a ".." path.
    auto scoped = scoping::normalize_scoped_path(root, text);
    struct ::stat st {};
    // The order of the tests matters: stat follows links and must not run before the path is known
    // to be within the root. Within the root, a link to a file or directory counts as present,
    // while a dangling link, a socket or a FIFO counts as missing.
    if (!scoped || !scoping::ensure_within_root(root, *scoped) || ::stat(scoped->c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      missing.push_back(text);
    }
  }
  return missing;
}

std::shared_ptr<ProjectFs> ProjectFs::create(manager::WorkspaceManagerClient client, Options options) {
  return std::shared_ptr<ProjectFs>(new ProjectFs(std::move(client), std::move(options)));
}

// `git_` and `clock_` may both be null: git requests test for the first, and finalize_session
// falls back to the system clock without the second. The tree cache is a shared pointer so that a
// blocking job can hold its own reference to it.
ProjectFs::ProjectFs(manager::WorkspaceManagerClient client, Options options)
    : root_(options.root ? *options.root : default_workspace_root()),
      client_(std::move(client)),
      git_(std::move(options.git)),
      clock_(options.clock),
      tree_cache_(std::make_shared<TreeHashCache>()) {}

// Joins the id as it stands. An absolute id would replace `root_` altogether in the path join, so
// pass an id that has been through checked_ids.
fs::path ProjectFs::main_dir(std::string_view project_id) const { return root_ / std::string(project_id); }

// One file for the whole workspace root, not one per project, which is why `completions_lock_`
// guards it rather than a project lock.
fs::path ProjectFs::completions_path() const { return layout::in_nivra(root_, layout::kSessionCloneCompletions); }

// Waits for the project's mutex and returns an object that holds it until destroyed. The helpers
// sync_main_from_store and refresh_session do not take this lock themselves; their callers already
// hold it.
runtime::Task<ProjectLock> ProjectFs::project_lock(std::string project_id) {
  kLog.debug("waiting for project filesystem lock", {{"project_id", project_id}});
  // The first request for a project creates its mutex, and later ones find the same one.
  auto& slot = project_locks_[project_id];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  // Copied out of the map before the wait: `slot` refers into `project_locks_`, and another
  // coroutine may change the map while this one is suspended.
  std::shared_ptr<runtime::AsyncMutex> mutex = slot;
  auto guard = co_await mutex->lock();
  kLog.debug("acquired project filesystem lock", {{"project_id", project_id}});
  // The mutex travels with its guard, so it cannot be destroyed while the guard still has to
  // unlock it.
  co_return ProjectLock(std::move(mutex), std::move(guard));
}

// Reads the session's base map from its local file and asks the store when there is none. A file
// that cannot be loaded is an error, not a reason to ask the store. The store's answer is returned
// without being saved here.
runtime::Task<base::Result<HashMap>> ProjectFs::get_session_state_map(std::string project_id, std::string session_id) {
  CO_TRY_ASSIGN(auto ids, checked_ids(project_id, session_id));
  const fs::path file = session_base_path(main_dir(ids.first), ids.second);
  auto load = [file] { return load_hash_map(file); };
  CO_TRY_ASSIGN(auto loaded, co_await runtime::on_blocking_pool(std::move(load)));
  if (loaded.has_value()) co_return std::move(*loaded);
  proto::GetSessionFileStateRequest request;
  request.set_session_id(ids.second);
  request.set_project_id(ids.first);
  CO_TRY_ASSIGN(auto state, co_await client_.get_session_file_state(std::move(request)), "get session file state");
  HashMap map;
  // Should the answer name a path twice, the later entry wins.
  for (const auto& e : state.entries()) map[e.path()] = e.base_hash();
  co_return map;
}

// Saves a base map for the session. The job borrows `state` from this coroutine's frame, which
// stays alive while it awaits the job, so a large map is not copied for the write.
runtime::Task<base::Result<void>> ProjectFs::replace_session_state(std::string project_id, std::string session_id,
                                                                   HashMap state) {
  CO_TRY_ASSIGN(auto ids, checked_ids(project_id, session_id));
  const fs::path file = session_base_path(main_dir(ids.first), ids.second);
  auto save = [file, &state] { return save_hash_map(file, state); };
  CO_TRY(co_await runtime::on_blocking_pool_borrowing(std::move(save)), "save session file-state baseline");
  co_return base::Result<void>();
}

// Does the same as replace_session_state for a map that is already in its text form, as the tree
// copy and the refresh produce it, so no HashMap has to be built merely to be saved.
runtime::Task<base::Result<void>> ProjectFs::replace_session_state_text(std::string project_id, std::string session_id,
                                                                        HashMapText state) {
  CO_TRY_ASSIGN(auto ids, checked_ids(project_id, session_id));
  const fs::path file = session_base_path(main_dir(ids.first), ids.second);
  // The job owns the text here, so it borrows nothing from this frame.
  auto save = [file, text = state.take()] { return save_hash_map_text(file, text); };
  CO_TRY(co_await runtime::on_blocking_pool(std::move(save)), "save session file-state baseline");
  co_return base::Result<void>();
}

// Pulls the store into main with a reporter for files above the size limit; call it with the
// project lock held. The reporter refers to this coroutine's parameters, so `project_id` is passed
// on as a copy, and the pull is awaited here rather than returned as a task.
runtime::Task<base::Result<void>> ProjectFs::sync_main_from_store(std::string project_id, fs::path main_dir,
                                                                  std::string session_id) {
  // Main goes without such a file, and the run would end without a word of
  // it; every run of a session pulls again, so it is named once per session.
  ReportSkippedStoreFile report = [this, &project_id, &session_id](const SkippedStoreFile& skipped) {
    if (!session_id.empty()) {
      // Remembers the size last reported for this project, session and path. A file of 900 units
      // is named once and then passed over while it stays at 900; if it grows to 950, it is named
      // again and 950 is remembered. Without a session id nothing is remembered, and each report
      // is logged.
      auto [it, fresh] = too_large_named_.try_emplace({project_id, session_id, skipped.path}, skipped.size_bytes);
      if (!fresh && it->second == skipped.size_bytes) return;
      it->second = skipped.size_bytes;
    }
    kLog.warn("store file too large to fetch; skipped", {{"project_id", project_id},
                                                         {"session_id", session_id},
                                                         {"path", base::make_valid_utf8(skipped.path)},
                                                         {"size_bytes", skipped.size_bytes},
                                                         {"max", kLargestStoreFile}});
  };
  co_return co_await project_fs::sync_main_from_store(client_, project_id, std::move(main_dir), tree_cache_,
                                                      std::move(report));
}

// Brings the session directory up to date with main and saves the resulting map as its new
// baseline; call it with the project lock held. With `keep_session_changes` the session's present
// base map goes to refresh_session_tree, giving it the state to compare the session's edits with.
// Otherwise it gets no base, which suits the end of a finalisation, when the merge has already
// dealt with those edits.
runtime::Task<base::Result<void>> ProjectFs::refresh_session(std::string project_id, std::string session_id,
                                                             fs::path main_dir, fs::path session_dir,
                                                             bool keep_session_changes) {
  std::optional<HashMap> base;
  if (keep_session_changes) {
    CO_TRY_ASSIGN(auto state, co_await get_session_state_map(project_id, session_id));
    base = std::move(state);
  }
  auto cache = tree_cache_;
  auto job = [main_dir, session_dir, &base, cache] {
    return refresh_session_tree(main_dir, session_dir, base, *cache);
  };
  CO_TRY_ASSIGN(auto next, co_await runtime::on_blocking_pool_borrowing(std::move(job)));
  // Counted now because `next` is moved into the save below.
  const size_t tracked = next.size();
  // The baseline is saved after the tree has been refreshed: if the refresh fails, the function
  // has already returned and the earlier baseline file is left as it was.
  if (auto saved = co_await replace_session_state_text(project_id, session_id, std::move(next)); !saved) {
    co_return saved;
  }
  kLog.debug("refreshed session directory from main",
             {{"project_id", project_id}, {"session_id", session_id}, {"tracked_files", tracked}});
  co_return base::Result<void>();
}

// Settles the project's kind, prepares the session for it and returns the context once the
// directory has passed assert_session_ready. A missing or blank type is decided by the clone
// credentials. A given type is trimmed and compared exactly, and whatever is not kFileSystemGit
// takes the regular path.
runtime::Task<base::Result<SessionFsContext>> ProjectFs::init_session(SessionInitRequest request) {
  CO_TRY_ASSIGN(auto ids, checked_ids(request.project_id, request.session_id));
  auto [project_id, session_id] = std::move(ids);

  std::string kind(base::trim(request.file_system_type.value_or("")));
  if (kind.empty()) {
    proto::GetGitCloneCredentialsRequest creds_request;
    creds_request.set_project_id(project_id);
    // Only an answer decides: a git project run in regular mode would
    // mirror the file store over the clone, so a failed call fails the
    // initialisation, to be tried again.
    CO_TRY_ASSIGN(auto creds, co_await client_.get_git_clone_credentials(std::move(creds_request)),
                  "fetch git clone credentials");
    // An answer marked ok is not enough to make a git project: at least one of the two clone URLs
    // must be more than blanks. An answer with both blank gives a regular project.
    const bool git =
        creds.ok() && (!base::trim(creds.authenticated_clone_url()).empty() || !base::trim(creds.clone_url()).empty());
    if (git) {
      kLog.info("file_system_type missing; treating project as git based on clone credentials",
                {{"project_id", project_id}, {"session_id", session_id}});
      // The credentials already fetched go along with the request to the git initialisation below.
      request.clone_credentials = std::move(creds);
    }
    kind = git ? std::string(kFileSystemGit) : std::string(kFileSystemRegular);
  }

  SessionFsContext context;
  if (kind == kFileSystemGit) {
    if (!git_)
      co_return base::fail("git-backed project '" + project_id + "' cannot be prepared: no git support installed");
    // The request still carries the ids as the caller sent them, so the trimmed and checked ones
    // replace them before the hand-over.
    request.project_id = project_id;
    request.session_id = session_id;
    CO_TRY_ASSIGN(auto made, co_await git_->init_session(std::move(request)));
    context = std::move(made);
  } else {
    CO_TRY_ASSIGN(auto made, co_await init_regular_session(project_id, session_id));
    context = std::move(made);
  }
  // Both kinds are checked before the context is handed out, so a missing working directory shows
  // up as an initialisation error and not later in the run.
  CO_TRY(co_await assert_session_ready(context));
  co_return context;
}

// Expects ids that checked_ids has passed, since it builds paths from them directly. An existing
// session directory is refreshed with its changes kept; otherwise main is cloned.
runtime::Task<base::Result<SessionFsContext>> ProjectFs::init_regular_session(std::string project_id,
                                                                              std::string session_id) {
  const fs::path main = main_dir(project_id);
  const fs::path sessions = layout::sessions_dir(main);
  const fs::path session_dir = sessions / session_id;
  kLog.debug("initializing per-session project filesystem", {{"project_id", project_id},
                                                             {"session_id", session_id},
                                                             {"workspace_root", root_.string()},
                                                             {"main_dir", main.string()},
                                                             {"session_dir", session_dir.string()}});
  bool created = false;
  {
    // Held from creating the directories until the clone or refresh and its baseline are done, so
    // that no other holder of this project's lock changes main between the pull and the copy. It
    // is released at the end of this block, before the completions lock is taken.
    ProjectLock lock = co_await project_lock(project_id);
    // Creates missing parents as well, and directories that already exist are no error, so first
    // and later initialisations take the same path.
    auto make_dirs = [sessions]() -> base::Result<void> {
      std::error_code ec;
      fs::create_directories(sessions, ec);
      if (ec) return base::fail(ec.message());
      return {};
    };
    if (auto made = co_await runtime::on_blocking_pool(std::move(make_dirs)); !made) {
      co_return base::fail(std::move(made.error()).context("create sessions dir for project " + project_id));
    }
    // The pull comes before the clone or refresh, so the session starts from main as the store has
    // just updated it.
    CO_TRY(co_await sync_main_from_store(project_id, main, session_id));
    // What the pull of a large project held is handed back before the copy.
    auto trim = [] { ::malloc_trim(0); };
    co_await runtime::on_blocking_pool(std::move(trim));
    auto exists_job = [session_dir]() -> base::Result<bool> {
      std::error_code ec;
      // symlink_status does not follow a link, so even a dangling link under the session's name
      // counts as existing. Absence is the expected answer for a new session, hence the one error
      // code that is let through.
      const bool there = fs::exists(fs::symlink_status(session_dir, ec));
      if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(ec.message());
      return there;
    };
    CO_TRY_ASSIGN(auto exists, co_await runtime::on_blocking_pool(std::move(exists_job)),
                  "check session dir for session " + session_id);
    if (exists) {
      // `true` keeps what the session has changed since its baseline, such as work from a run that
      // was not finalised.
      CO_TRY(co_await refresh_session(project_id, session_id, main, session_dir, true));
    } else {
      // The baseline is what the copy copied, from the same walk: a second
      // walk of main could list a directory the copy found moved away, and
      // the finalisation would take its files as deleted by the session.
      auto cache = tree_cache_;
      auto copy = [main, session_dir, cache] { return copy_tree_excluding_sessions(main, session_dir, *cache); };
      CO_TRY_ASSIGN(auto files, co_await runtime::on_blocking_pool(std::move(copy)));
      CO_TRY(co_await replace_session_state_text(project_id, session_id, files->to_hash_map_text()));
      created = true;
      kLog.debug("created new session filesystem clone", {{"project_id", project_id}, {"session_id", session_id}});
    }
  }
  // The session is in use again, so the completion entry of an earlier finalisation has to go. The
  // directory is ready by now, so a failure is logged and does not fail the initialisation.
  if (auto cleared = co_await clear_session_clone_completion(project_id, session_id); !cleared) {
    kLog.warn("failed to clear session clone completion metadata on init",
              {{"project_id", project_id}, {"session_id", session_id}, {"error", cleared.error().to_string()}});
  }
  SessionFsContext context;
  context.project_id = project_id;
  context.session_id = session_id;
  context.file_system_type = std::string(kFileSystemRegular);
  context.main_dir = main;
  context.session_dir = session_dir;
  // True when this call made the clone, false when it found the directory and refreshed it.
  context.clone_initialized = created;
  co_return context;
}

// Confirms that the working directory exists, then applies the check for its kind: git sessions
// ask `git_`, regular ones compare the session with main.
runtime::Task<base::Result<void>> ProjectFs::assert_session_ready(SessionFsContext context) {
  const fs::path session_dir = context.session_dir;
  auto is_dir = [session_dir] {
    struct ::stat st {};
    return ::stat(session_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (!co_await runtime::on_blocking_pool(std::move(is_dir))) {
    co_return base::fail("session working directory missing at '" + session_dir.string() + "'");
  }
  if (context.is_git()) {
    if (!git_) co_return base::fail("git session worktree not ready: no git support installed");
    if (auto ready = co_await git_->assert_ready(context); !ready) {
      co_return base::fail(std::move(ready.error()).context("git session worktree not ready"));
    }
    co_return base::Result<void>();
  }
  const fs::path main = context.main_dir;
  // Compares the number of visible entries, not their contents, which is enough to tell a clone
  // that holds nothing from one that was filled.
  auto count = [main, session_dir]() -> base::Result<std::pair<size_t, size_t>> {
    TRY_ASSIGN(auto m, count_visible_dir_entries(main));
    TRY_ASSIGN(auto s, count_visible_dir_entries(session_dir));
    return std::pair{m, s};
  };
  CO_TRY_ASSIGN(auto counts, co_await runtime::on_blocking_pool(std::move(count)));
  // With 12 entries in main and none in the session this fails. Both at zero passes, because an
  // empty project has an empty clone, and 1 against 12 passes too, because a session may have
  // deleted files.
  if (counts.second == 0 && counts.first > 0) {
    co_return base::fail("session clone at '" + session_dir.string() + "' is empty but main at '" + main.string() +
                         "' has " + std::to_string(counts.first) + " entries; workspace is not ready for the agent");
  }
  kLog.info("session filesystem ready (regular)", {{"project_id", context.project_id},
                                                   {"session_id", context.session_id},
                                                   {"session_dir", session_dir.string()},
                                                   {"visible_entries", counts.second}});
  co_return base::Result<void>();
}

// Checks that the files a prompt refers to are in the session directory. If some are missing from
// a regular session, it pulls the store and refreshes the session once, then checks again. For a
// git session a missing file is an error at once, since the file-store pull does not feed its
// worktree.
runtime::Task<base::Result<void>> ProjectFs::ensure_session_files(SessionFsContext context,
                                                                  std::vector<std::string> paths) {
  const fs::path session_dir = context.session_dir;
  // Used twice, before and after the pull, so it is passed on without being moved. It borrows
  // `paths`, which lives in this coroutine's frame across both awaits.
  auto check = [session_dir, &paths] { return missing_paths_under(session_dir, paths); };
  auto missing = co_await runtime::on_blocking_pool_borrowing(check);
  if (missing.empty()) {
    kLog.debug("all prompt file refs present in session working directory",
               {{"project_id", context.project_id}, {"session_id", context.session_id}, {"checked", paths.size()}});
    co_return base::Result<void>();
  }
  if (context.is_git()) {
    co_return base::fail("attachment file(s) not available in session working directory: " + base::join(missing, ", "));
  }
  CO_TRY_ASSIGN(auto ids, checked_ids(context.project_id, context.session_id));
  kLog.info(
      "prompt file refs missing from session dir; re-syncing main and session",
      {{"project_id", context.project_id}, {"session_id", context.session_id}, {"missing", base::join(missing, ", ")}});
  // Kept for the final log line, because the second check overwrites `missing`.
  const size_t before = missing.size();
  {
    // Taken only once something is found missing, so the usual case does not wait for other work
    // on the project. The pull, the refresh and the second check share one hold of it.
    ProjectLock lock = co_await project_lock(ids.first);
    if (auto pulled = co_await sync_main_from_store(ids.first, context.main_dir, ids.second); !pulled) co_return pulled;
    if (auto refreshed = co_await refresh_session(ids.first, ids.second, context.main_dir, session_dir, true);
        !refreshed) {
      co_return refreshed;
    }
    missing = co_await runtime::on_blocking_pool_borrowing(check);
  }
  if (!missing.empty()) {
    co_return base::fail("attachment file(s) not available in session working directory after sync: " +
                         base::join(missing, ", "));
  }
  kLog.info("prompt file refs recovered into session working directory",
            {{"project_id", context.project_id}, {"session_id", context.session_id}, {"recovered", before}});
  co_return base::Result<void>();
}

// Git sessions are finalised wholly by `git_`. For a regular session the inner function does the
// work and releases the project lock on returning; a success is then stamped in the completions
// file. A failed finalisation leaves no stamp, and a failed stamp is only logged, because the
// merge and the upload are already done.
runtime::Task<base::Result<FinalizeSessionResult>> ProjectFs::finalize_session(SessionFsContext context) {
  if (context.is_git()) {
    if (!git_) co_return base::fail("git session cannot be finalized: no git support installed");
    co_return co_await git_->finalize_session(std::move(context));
  }
  kLog.debug("finalizing session filesystem and syncing back to main workspace",
             {{"project_id", context.project_id},
              {"session_id", context.session_id},
              {"main_dir", context.main_dir.string()},
              {"session_dir", context.session_dir.string()}});
  // Copied first, because the context is moved into the inner call and the ids are needed
  // afterwards.
  const std::string project_id = context.project_id;
  const std::string session_id = context.session_id;
  auto result = co_await finalize_session_inner(std::move(context));
  if (!result) co_return result;
  const auto now = clock_ != nullptr ? clock_->wall_now() : std::chrono::system_clock::now();
  if (auto recorded = co_await record_session_clone_completed(project_id, session_id, now); recorded) {
    kLog.debug("recorded session clone completion metadata", {{"project_id", project_id}, {"session_id", session_id}});
  } else {
    kLog.warn("failed to record session clone completion metadata",
              {{"project_id", project_id}, {"session_id", session_id}, {"error", recorded.error().to_string()}});
  }
  co_return result;
}

// Runs under one hold of the project lock: clear leftovers, load the base map and the journal,
// merge into main, save the base map, send writes, send deletions, refresh the session. An error
// returns at once, and what the store has not taken stays in the journal for the next finalisation
// to send.
runtime::Task<base::Result<FinalizeSessionResult>> ProjectFs::finalize_session_inner(SessionFsContext context) {
  CO_TRY_ASSIGN(auto ids, checked_ids(context.project_id, context.session_id));
  const auto& [project_id, session_id] = ids;
  // The context's directories must be this project's, whatever the caller
  // built: everything below writes into them.
  const fs::path main = main_dir(project_id);
  const fs::path session_dir = layout::sessions_dir(main) / session_id;
  ProjectLock lock = co_await project_lock(project_id);

  // Writes a kill cut short (ours into main and its state, or a tool's in
  // the session) are never merged or sent; they are cleared here.
  auto tidy = [main, session_dir] {
    // The two working trees are searched in full, while the state directories below are each
    // searched on one level.
    size_t removed =
        remove_temporary_leftovers(main, Reach::kTree) + remove_temporary_leftovers(session_dir, Reach::kTree);
    const fs::path state_dirs[] = {layout::nivra_dir(main), layout::blobs_dir(main), layout::session_bases_dir(main)};
    for (const fs::path& state : state_dirs) removed += remove_temporary_leftovers(state, Reach::kFlat);
    return removed;
  };
  if (const size_t removed = co_await runtime::on_blocking_pool(std::move(tidy)); removed > 0) {
    kLog.info("removed temporary files left by interrupted writes",
              {{"project_id", project_id}, {"session_id", session_id}, {"removed", removed}});
  }

  CO_TRY_ASSIGN(auto base, co_await get_session_state_map(project_id, session_id));

  // What an earlier finalisation changed in main but did not get to send,
  // as far as main shows it happened; this merge's changes join it before
  // they are made.
  auto open_journal = [main] { return PendingChangesJournal::open_reconciled(main); };
  // Reconciling and catch_up_base must both come before the merge, which takes `base` by move.
  // Without the catch-up, a file that main took from this session in an interrupted run would
  // still have its old hash in `base` and look as if someone else had changed it.
  PendingChangesJournal journal = co_await runtime::on_blocking_pool(std::move(open_journal));
  journal.catch_up_base(session_id, base);
  // The merge calls this back to journal its changes. It refers to `journal`, which lives in this
  // frame until the merge has been awaited.
  RecordChanges record = [&journal](const PendingStoreChanges& changes) { return journal.record(changes); };
  CO_TRY_ASSIGN(auto merged,
                co_await merge_session_into_main_by_hash(session_dir, main, std::move(base), tree_cache_,
                                                         std::move(record), session_id),
                "hash-based session→main merge");
  // A reference to the journal's list, not a copy: it covers this merge's changes and those left
  // from earlier finalisations, and it follows the journal as entries are marked sent.
  const PendingStoreChanges& pending = journal.changes();
  // Main now shares these files with the session: the base map says so
  // before anything else can cut the finalisation short (the upload, the
  // refresh), or the session's next edits of them would clash with its own.
  if (!merged.writes.empty() || !merged.deleted.empty()) {
    CO_TRY(co_await replace_session_state(project_id, session_id, std::move(merged.session_base)));
  }
  // The map can be large and is not needed again, so its memory is not held through the upload.
  merged.session_base.clear();

  // Tests the journal and not `merged`: if an earlier upload failed with two files pending and
  // this merge wrote nothing, those two are still sent now.
  if (!pending.writes.empty()) {
    // Taken before the entries are marked sent, because `pending` refers to the journal's live
    // list.
    const size_t count = pending.writes.size();
    // A failed upload returns here with the entries still journalled, and the deletions below then
    // wait for the next finalisation too.
    CO_TRY_ASSIGN(auto uploaded, co_await upload_pending_writes(client_, project_id, session_id, main, pending.writes));
    auto sent = [main, &uploaded, &journal] {
      // The sync record is written before the entries leave the journal. If the process ends
      // between the two, the files are still pending and are sent again, whereas the other order
      // could lose track of them. A journal that cannot be saved is only logged, since the store
      // has the files by then.
      record_store_sync(main, uploaded, {});
      if (auto saved = journal.writes_sent(); !saved) {
        kLog.warn("failed to save pending store changes", {{"error", saved.error().to_string()}});
      }
    };
    co_await runtime::on_blocking_pool_borrowing(std::move(sent));
    kLog.info("synced changed project files to metadata store and S3",
              {{"project_id", project_id}, {"session_id", session_id}, {"upsert_count", count}});
  }

  if (!pending.deleted.empty()) {
    // The paths are copied out of the journal because they are needed again for the sync record,
    // after the request has been moved away.
    std::vector<std::string> paths;
    for (const auto& d : pending.deleted) paths.push_back(d.path);
    const size_t count = paths.size();
    kLog.debug("marking deleted project files",
               {{"project_id", project_id}, {"session_id", session_id}, {"delete_count", count}});
    proto::MarkProjectFilesDeletedRequest request;
    request.set_project_id(project_id);
    for (const auto& p : paths) request.add_paths(p);
    CO_TRY(co_await client_.mark_project_files_deleted(std::move(request)), "mark project files deleted");
    auto sent = [main, &paths, &journal] {
      // Follows the same order as for the writes: record what the store has taken, then drop the
      // entries from the journal.
      record_store_sync(main, {}, paths);
      if (auto saved = journal.deletions_sent(); !saved) {
        kLog.warn("failed to save pending store changes", {{"error", saved.error().to_string()}});
      }
    };
    co_await runtime::on_blocking_pool_borrowing(std::move(sent));
    kLog.info("marked deleted project files in metadata store and S3",
              {{"project_id", project_id}, {"session_id", session_id}, {"delete_count", count}});
  }

  // `false`, because the merge has already taken the session's changes: the session now follows
  // main, and the saved baseline matches the refreshed tree.
  CO_TRY(co_await refresh_session(project_id, session_id, main, session_dir, false));
  const fs::path base_file = session_base_path(main, session_id);
  // A map that is absent or cannot be read counts as 0, which affects the log line and nothing
  // else.
  auto count_job = [base_file]() -> size_t {
    auto m = load_hash_map(base_file);
    return m && m->has_value() ? (*m)->size() : 0;
  };
  // Read back for the debug line alone: 100,000 entries are not loaded for a
  // line nobody reads.
  size_t tracked = 0;
  if (kLog.enabled(telemetry::Level::debug)) tracked = co_await runtime::on_blocking_pool(std::move(count_job));
  kLog.debug("session filesystem finalized and baseline refreshed", {{"project_id", project_id},
                                                                     {"session_id", session_id},
                                                                     {"refreshed_files", tracked},
                                                                     {"conflict_count", merged.conflicts.size()}});
  FinalizeSessionResult result;
  result.conflicts = std::move(merged.conflicts);
  co_return result;
}

// Removes a regular session's base map and directory without merging anything, so changes not yet
// finalised are lost. Paths are rebuilt from the checked ids, not taken from the context, so the
// removal stays within this project's sessions directory.
runtime::Task<base::Result<void>> ProjectFs::discard_session(SessionFsContext context) {
  if (context.is_git()) {
    if (git_) co_await git_->discard_session(std::move(context));
    co_return base::Result<void>();
  }
  CO_TRY_ASSIGN(auto ids, checked_ids(context.project_id, context.session_id));
  const fs::path main = main_dir(ids.first);
  const fs::path sessions = layout::sessions_dir(main);
  const fs::path session_dir = sessions / ids.second;
  // Drops what the cache holds for this directory, so that a later session at the same path does
  // not meet entries of the removed tree.
  tree_cache_->forget(session_dir);
  const fs::path base_file = session_base_path(main, ids.second);
  auto remove = [sessions, session_dir, base_file]() -> base::Result<void> {
    std::error_code ec;
    fs::remove(base_file, ec);
    if (auto removed = remove_tree_below(sessions, session_dir); !removed) {
      return base::fail(std::move(removed.error()).context("remove " + session_dir.string()));
    }
    return {};
  };
  co_return co_await runtime::on_blocking_pool(std::move(remove));
}

// Downloads a message's chat objects into the session directory and then checks that the paths its
// tags refer to exist. Files are written one by one, so an error part-way leaves the earlier ones
// in place, and a repeated call skips them.
runtime::Task<base::Result<void>> ProjectFs::hydrate_chat_attachments_into(fs::path root,
                                                                           std::vector<std::string> media_keys,
                                                                           std::vector<std::string> attachment_refs) {
  std::vector<std::string> keys;
  for (const auto& k : media_keys) {
    const std::string_view t = base::trim(k);
    // Blank keys are dropped before the counting and numbering below: from " " and "a", "a"
    // becomes key 0.
    if (!t.empty()) keys.emplace_back(t);
  }
  // There must be at least as many keys as tags. Three keys with two tags pass, one key with two
  // tags fails, and keys without tags are accepted.
  if (!attachment_refs.empty()) {
    if (keys.empty()) co_return base::fail("chat attachment tags present but message has no media keys");
    if (keys.size() < attachment_refs.size()) {
      co_return base::fail("chat attachment tags (" + std::to_string(attachment_refs.size()) + ") exceed media keys (" +
                           std::to_string(keys.size()) + ")");
    }
  }
  if (keys.empty()) co_return base::Result<void>();
  // Holds the last component of each tag's path in lower case, so "x/Photo.PNG" gives "photo.png".
  // The destination naming receives it to know which names the tags claim, regardless of letter
  // case.
  std::set<std::string> taken;
  for (const auto& r : attachment_refs) {
    const size_t slash = r.rfind('/');
    taken.insert(base::to_lower_ascii(slash == std::string::npos ? r : r.substr(slash + 1)));
  }
  size_t written = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    const std::string dest = attachments::chat_attachment_dest_path(i, key, attachment_refs, taken);
    // The destination is normalised and confirmed to be within the root before the disk is asked
    // about it or the object is fetched.
    CO_TRY_ASSIGN(auto resolved, scoping::normalize_scoped_path(root, dest),
                  "invalid chat attachment path '" + dest + "'");
    CO_TRY(scoping::ensure_within_root(root, resolved));
    // Once per directory and name: what an earlier run wrote there stays,
    // and the object is not fetched again.
    const fs::path target = resolved;
    auto exists = [target] { return path_exists(target); };
    if (co_await runtime::on_blocking_pool(std::move(exists))) continue;
    CO_TRY_ASSIGN(auto object, co_await client_.get_chat_object(key), "download chat object '" + key + "'");
    // Refused before anything is written: an empty file left here would pass the existence test on
    // the next run, and the object would not be fetched again.
    if (object.content().empty()) co_return base::fail("chat object '" + key + "' is empty");
    // write_beneath takes a path relative to the root; `dest` serves when none can be derived from
    // the target.
    const fs::path relative = base::BeneathRoot::relative_below(root, target).value_or(fs::path(dest));
    auto write = [root, relative, &object] { return write_beneath(root, relative, object.content()); };
    if (auto wrote = co_await runtime::on_blocking_pool_borrowing(std::move(write)); !wrote) {
      co_return base::fail(std::move(wrote.error()).context("write chat attachment '" + target.string() + "'"));
    }
    ++written;
  }
  // Covers files skipped as already present as well as those just written, so success means that
  // each tagged path is a file or directory within the root.
  if (!attachment_refs.empty()) {
    auto check = [root, &attachment_refs] { return missing_paths_under(root, attachment_refs); };
    auto missing = co_await runtime::on_blocking_pool_borrowing(std::move(check));
    if (!missing.empty()) {
      co_return base::fail("chat attachment(s) not written to session working directory: " + base::join(missing, ", "));
    }
  }
  if (written > 0) {
    kLog.info("hydrated chat attachments into .nivra/attachments", {{"root", root.string()}, {"written", written}});
  }
  co_return base::Result<void>();
}

// Loads, edits and saves the shared file under `completions_lock_`; without it, two sessions doing
// this at once could each write back a copy lacking the other's change.
runtime::Task<base::Result<void>> ProjectFs::clear_session_clone_completion(std::string project_id,
                                                                            std::string session_id) {
  auto guard = co_await completions_lock_.lock();
  const fs::path path = completions_path();
  auto job = [path, &project_id, &session_id]() -> base::Result<void> {
    TRY_ASSIGN(auto store, session_gc::load_session_clone_completions(path));
    // With no entry for this session the file is left alone, which spares a write on a first
    // initialisation.
    if (!session_gc::remove_completion_entry(store, project_id, session_id)) return {};
    return session_gc::save_session_clone_completions(path, store);
  };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(job));
}

// Adds or updates the session's entry with the given time, under the same lock and for the same
// reason as the removal above. A file that cannot be loaded ends the job before the save, so it is
// not replaced by one holding this entry alone.
runtime::Task<base::Result<void>> ProjectFs::record_session_clone_completed(
    std::string project_id, std::string session_id, std::chrono::system_clock::time_point time) {
  auto guard = co_await completions_lock_.lock();
  const fs::path path = completions_path();
  const uint64_t at = session_gc::system_time_to_unix(time);
  auto job = [path, &project_id, &session_id, at]() -> base::Result<void> {
    TRY_ASSIGN(auto store, session_gc::load_session_clone_completions(path));
    session_gc::upsert_completion_entry(store, project_id, session_id, at);
    return session_gc::save_session_clone_completions(path, store);
  };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(job));
}

}  // namespace project_fs
