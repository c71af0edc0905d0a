// The file scope of a run: the scratch directory, the chat attachments it
// needs, and the sandbox of its commands.
#include "runner/scope.h"

#include <system_error>

#include "base/credentials.h"
#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/workspace_root.h"
#include "runner/agent_runner.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::setup"};

runtime::Task<base::Result<void>> make_directories(std::filesystem::path dir) {
  auto create = [dir = std::move(dir)]() -> base::Result<void> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::fail(ec.message());
    return {};
  };
  co_return co_await runtime::on_blocking_pool(std::move(create));
}

}  // namespace

runtime::Task<base::Result<bool>> AgentRunner::init_run_fs(const SessionTurn& turn) {
  const session::Session& s = turn.session;
  if (s.file_access == session::FileAccess::UploadsOnly) {
    log.info("uploads-only session (topic/DM); no project working directory", {{"session_id", turn.session_id}});
    co_return false;
  }
  if (!s.project_id || s.project_id->empty()) {
    log.info(
        "no project_id resolved; using a scratch working directory — file changes will NOT sync to a project "
        "(topic/legacy/run session, or a schedule session that lost its project_id)",
        {{"session_id", turn.session_id}, {"session_key", s.key}});
    co_return false;
  }
  // Session copies of a project are not prepared by this build: the run
  // works in its scratch directory, and its file changes stay there.
  log.info("project session directories unavailable; using a scratch working directory",
           {{"session_id", turn.session_id}, {"project_id", *s.project_id}});
  co_return false;
}

runtime::Task<base::Result<RunScope>> AgentRunner::prepare_run_scope(const SessionTurn& turn, bool has_project_dir) {
  RunScope scope;
  const session::Session& s = turn.session;
  scope.is_git_project = s.file_system_type && *s.file_system_type == "git";
  const std::filesystem::path workspace_root = project_fs::default_workspace_root();

  if (!has_project_dir) {
    if (!base::is_plain_segment(base::trim(turn.session_id))) {
      std::string text = "scratch workspace init failed: session id is not a plain path segment";
      co_await finalize_failed_run(turn, text);
      co_return base::fail(std::move(text));
    }
    const std::filesystem::path scratch =
        workspace_root / ".nivra" / "scratch" / std::string(base::trim(turn.session_id));
    auto created = co_await make_directories(scratch);
    if (!created) {
      log.warn("failed to create scratch root for project-less session", {{"session_id", turn.session_id},
                                                                          {"path", scratch.string()},
                                                                          {"error", created.error().to_string()}});
      std::string text = "scratch workspace init failed: " + base::scrub_credentials(created.error().to_string());
      co_await finalize_failed_run(turn, text);
      co_return base::fail(std::move(text));
    }
    log.info("session has no project; scoping file tools to a scratch root",
             {{"session_id", turn.session_id}, {"path", scratch.string()}});
    scope.root = scratch;
  }

  scope.file_access = s.file_access;
  scope.read_only_project = scope.file_access == session::FileAccess::ReadOnly && has_project_dir;
  std::filesystem::path read_only_scratch;
  if (scope.read_only_project) {
    read_only_scratch = scope.root / ".nivra" / "scratch";
    auto created = co_await make_directories(read_only_scratch);
    if (!created) {
      std::string text = "read-only scratch init failed: " + base::scrub_credentials(created.error().to_string());
      co_await finalize_failed_run(turn, text);
      co_return base::fail(std::move(text));
    }
  }

  sandbox::Sandbox box(true, std::nullopt);
  box.workspace_root = workspace_root;
  box.root = scope.read_only_project ? read_only_scratch : scope.root;
  box = box.with_project_session(s.project_id, turn.session_id);
  if (scope.read_only_project) {
    box.os_jail_required = true;
  } else if (scope.is_git_project) {
    box = box.with_git_worktree(scope.root);
  }
  log.debug("sandbox config", {{"sandbox_os_enabled", true},
                               {"is_git_project", scope.is_git_project},
                               {"shell", telemetry::Bare{"None"}}});
  scope.sandbox = std::move(box);
  co_return scope;
}

}  // namespace runner
