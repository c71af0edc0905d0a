/*
 * Carries a git-backed session from setup to teardown. init_session obtains clone credentials,
 * ensures the project clone, makes a worktree from it and registers that worktree through the
 * client; the context it returns is what assert_ready, finalize_session and discard_session work
 * from. Failures in credentials, clone or worktree end the setup, whereas a failed registration or
 * finalize call is only logged, so the local checkout decides the outcome.
 */
#include "git_project_fs/git_road.h"

#include "base/utf8.h"
#include "git_project_fs/remote.h"
#include "project_fs/rooted_files.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using project_fs::SessionFsContext;
// The git steps of the project filesystem log as the project filesystem.
const telemetry::Logger kLog{"project_fs"};

// Gives text fit for logs and protobuf strings, which must be valid UTF-8. The result can differ
// from the real path, so file access has to go through the original fs::path.
std::string shown(const fs::path& p) { return base::make_valid_utf8(p.native()); }

}  // namespace

// The session that owns the worktree wins over the one using it: if s2 was set up reusing s1, the
// key is s1. A missing or empty worktree id falls back to the context's own session id.
std::string git_session_key(const SessionFsContext& context) {
  if (context.worktree_session_id && !context.worktree_session_id->empty()) return *context.worktree_session_id;
  return context.session_id;
}

// Uses the same RPC that registers a session, but with kLookupBranchSentinel in place of a base
// commit and no branch or worktree path. A failed call, a not-ok reply and a blank branch all
// become nullopt, so this lookup cannot make the setup fail; the worktree is then made without a
// preferred branch.
runtime::Task<std::optional<std::string>> GitSessionRoad::lookup_preferred_git_branch(std::string project_id,
                                                                                      std::string session_id) {
  proto::GitSessionInitRequest request;
  request.set_project_id(std::move(project_id));
  request.set_session_id(std::move(session_id));
  request.set_base_commit_sha(std::string(kLookupBranchSentinel));
  auto reply = co_await client_.git_session_init(std::move(request));
  if (!reply || !reply->ok()) co_return std::nullopt;
  const std::string branch(base::trim(reply->branch_name()));
  if (branch.empty()) co_return std::nullopt;
  co_return branch;
}

runtime::Task<base::Result<SessionFsContext>> GitSessionRoad::init_session(project_fs::SessionInitRequest request) {
  // ProjectFs hands the ids over trimmed and checked.
  const std::string project_id = request.project_id;
  const std::string session_id = request.session_id;

  // The kind decision may have asked already.
  std::optional<proto::GetGitCloneCredentialsResponse> creds = std::move(request.clone_credentials);
  if (!creds) {
    proto::GetGitCloneCredentialsRequest creds_request;
    creds_request.set_project_id(project_id);
    auto fetched = co_await client_.get_git_clone_credentials(std::move(creds_request));
    if (!fetched) {
      base::Error err = std::move(fetched.error());
      err.context("fetch git clone credentials");
      co_return base::fail(std::move(err));
    }
    creds = std::move(*fetched);
  }
  // The call itself went through, but the reply can still be a refusal; this check also covers
  // credentials that came with the request.
  if (!creds->ok()) {
    const std::string why(base::trim(creds->error()));
    co_return base::fail("git clone credentials unavailable: " + (why.empty() ? std::string("unknown error") : why));
  }
  // The URL with credentials in it is preferred; the plain one serves only when the first is blank
  // after trimming.
  std::string clone_url(base::trim(creds->authenticated_clone_url()));
  if (clone_url.empty()) clone_url = std::string(base::trim(creds->clone_url()));
  if (clone_url.empty()) co_return base::fail("git clone credentials missing clone URL");

  // This has to finish before either worktree path below, since both work from the project's
  // clone.
  if (auto cloned = co_await git_.ensure_clone(project_id, clone_url, creds->default_branch()); !cloned) {
    kLog.warn("git project clone failed",
              {{"session_id", session_id}, {"project_id", project_id}, {"error", cloned.error().to_string()}});
    base::Error err = std::move(cloned.error());
    err.context("ensure git project clone");
    co_return base::fail(std::move(err));
  }

  SessionFsContext context;
  context.project_id = project_id;
  context.session_id = session_id;
  context.file_system_type = std::string(project_fs::kFileSystemGit);
  context.main_dir = git_.project_main_dir(project_id);
  context.clone_initialized = true;

  // A read-only session returns from here, before the branch lookup and the registration, so its
  // context has no branch and no git_session_init call is made for it.
  if (request.read_only) {
    CO_TRY_ASSIGN(auto made, co_await git_.init_read_only_worktree(project_id, session_id));
    context.session_dir = made.worktree;
    context.worktree_path = shown(made.worktree);
    context.base_commit_sha = made.base_commit_sha;
    context.worktree_session_id = session_id;
    co_return context;
  }

  const std::string reuse_id(base::trim(request.reuse_git_session_id.value_or("")));
  base::Result<SessionWorktree> made;
  // When s2 reuses s1, the branch is looked up for s1 and the attach receives both ids. Without a
  // reuse id, which includes a blank one, the session looks up its own branch and gets its own
  // worktree.
  if (!reuse_id.empty()) {
    auto preferred = co_await lookup_preferred_git_branch(project_id, reuse_id);
    made = co_await git_.attach_session_worktree(project_id, session_id, reuse_id, std::move(preferred), clone_url);
  } else {
    auto preferred = co_await lookup_preferred_git_branch(project_id, session_id);
    made = co_await git_.init_session_worktree(project_id, session_id, request.slug_source, std::move(preferred));
  }
  // A failure from either path leaves here, before the registration, so no worktree is announced
  // that was not made.
  CO_TRY_ASSIGN(auto checkout, std::move(made));

  proto::GitSessionInitRequest registration;
  registration.set_project_id(project_id);
  registration.set_session_id(session_id);
  registration.set_reuse_session_id(reuse_id);
  registration.set_branch(checkout.branch);
  registration.set_worktree_path(shown(checkout.worktree));
  registration.set_base_commit_sha(checkout.base_commit_sha);
  // The worktree already exists at this point, so a failed call is logged and the session goes on.
  if (auto sent = co_await client_.git_session_init(std::move(registration)); !sent) {
    kLog.warn("workspace manager GitSessionInit RPC failed",
              {{"project_id", project_id}, {"session_id", session_id}, {"error", sent.error().to_string()}});
  }

  context.session_dir = checkout.worktree;
  context.branch = checkout.branch;
  context.worktree_path = shown(checkout.worktree);
  context.base_commit_sha = checkout.base_commit_sha;
  // git_session_key reads this later, which makes finalize_session address the reused session and
  // not the new one.
  context.worktree_session_id = reuse_id.empty() ? session_id : reuse_id;
  co_return context;
}

runtime::Task<base::Result<void>> GitSessionRoad::assert_ready(SessionFsContext context) {
  if (auto ready = co_await assert_worktree_ready(context.session_dir); !ready) co_return ready;
  const fs::path dir = context.session_dir;
  // The lambda holds its own copy of the path because it runs on the blocking pool, keeping the
  // directory read off the coroutine's thread. The count is only logged, yet an error in counting
  // still fails the check.
  auto count = [dir] { return project_fs::count_visible_dir_entries(dir); };
  CO_TRY_ASSIGN(auto visible, co_await runtime::on_blocking_pool(std::move(count)));
  kLog.info("session filesystem ready (git worktree)", {{"project_id", context.project_id},
                                                        {"session_id", context.session_id},
                                                        {"session_dir", shown(context.session_dir)},
                                                        {"visible_entries", visible},
                                                        {"branch", context.branch.value_or("")}});
  co_return base::Result<void>();
}

runtime::Task<base::Result<project_fs::FinalizeSessionResult>> GitSessionRoad::finalize_session(
    SessionFsContext context) {
  const std::string key = git_session_key(context);
  // Measured before the RPC: an error here returns at once and no finalize call is sent. The
  // commit and file count returned below come from this step, so a failed or refused RPC leaves
  // them unchanged.
  CO_TRY_ASSIGN(auto measured, co_await git_.finalize_session_at(context.project_id, key, context.session_dir, ""));

  proto::GitSessionFinalizeRequest request;
  request.set_project_id(context.project_id);
  request.set_session_id(key);
  auto reply = co_await client_.git_session_finalize(std::move(request));
  if (!reply) {
    kLog.warn("GitSessionFinalize RPC failed",
              {{"project_id", context.project_id}, {"session_id", key}, {"error", reply.error().to_string()}});
  } else if (!reply->ok()) {
    kLog.warn("GitSessionFinalize returned not-ok",
              {{"project_id", context.project_id}, {"session_id", key}, {"error", reply->error()}});
  }
  project_fs::FinalizeSessionResult result;
  result.head_commit_sha = std::move(measured.first);
  result.changed_files_count = measured.second;
  co_return result;
}

// Works from the session directory alone, not from git_session_key, and makes no client call.
runtime::Task<void> GitSessionRoad::discard_session(SessionFsContext context) {
  co_await git_.remove_session_worktree(context.project_id, context.session_dir);
}

}  // namespace git_project_fs
