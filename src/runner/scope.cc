// The file scope of a run: its working directory (the prepared project
// directory, or the scratch directory with the chat attachments written into
// it), and the sandbox of its commands.
#include "runner/scope.h"

#include <system_error>

#include "base/credentials.h"
#include "base/file.h"
#include "base/utf8.h"
#include "git_project_fs/session_store.h"
#include "project_fs/attachments.h"
#include "project_fs/layout.h"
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

std::string step_failure_text(std::string_view prefix, const base::Error& error) {
  return std::string(prefix) + base::scrub_credentials(error.outermost());
}

runtime::Task<base::Result<RunScope>> AgentRunner::prepare_run_scope(
    const SessionTurn& turn, std::optional<project_fs::SessionFsContext> context) {
  RunScope scope;
  const session::Session& s = turn.session;
  const bool has_project_dir = context.has_value();
  scope.is_git_project = has_project_dir ? context->file_system_type == project_fs::kFileSystemGit
                                         : s.file_system_type && *s.file_system_type == project_fs::kFileSystemGit;
  const std::filesystem::path workspace_root = project_fs_->root();

  if (has_project_dir) {
    scope.root = context->session_dir;
  } else {
    if (!base::is_plain_segment(base::trim(turn.session_id))) {
      std::string text = "scratch workspace init failed: session id is not a plain path segment";
      co_return base::fail(co_await fail_set_up(turn, std::move(text)));
    }
    const std::filesystem::path scratch =
        project_fs::layout::scratch_dir(workspace_root) / std::string(base::trim(turn.session_id));
    auto created = co_await make_directories(scratch);
    if (!created) {
      log.warn("failed to create scratch root for project-less session",
               {{"session_id", turn.session_id}, {"path", scratch.string()}, {"error", created.error().display()}});
      std::string text = step_failure_text("scratch workspace init failed: ", created.error());
      co_return base::fail(co_await fail_set_up(turn, std::move(text)));
    }
    log.info("session has no project; scoping file tools to a scratch root",
             {{"session_id", turn.session_id}, {"path", scratch.string()}});

    // Tags are taken as written; an attachment tag with a ".." names no
    // place and is dropped by the split, any other the scoping refuses
    // fails the hydration.
    std::vector<std::string> attachment_refs =
        project_fs::attachments::split_chat_attachment_refs(project_fs::attachments::file_ref_tags(turn.prompt)).first;
    if (!turn.media.empty() || !attachment_refs.empty()) {
      auto hydrated =
          co_await project_fs_->hydrate_chat_attachments_into(scratch, turn.media, std::move(attachment_refs));
      if (!hydrated) {
        log.warn("failed to hydrate chat attachments into scratch root",
                 {{"session_id", turn.session_id},
                  {"media_count", static_cast<uint64_t>(turn.media.size())},
                  {"error", hydrated.error().to_string()}});
        std::string text = step_failure_text("attachment sync failed: ", hydrated.error());
        co_return base::fail(co_await fail_set_up(turn, std::move(text)));
      }
    }
    scope.root = scratch;
  }

  scope.file_access = s.file_access;
  scope.read_only_project = scope.file_access == session::FileAccess::ReadOnly && has_project_dir;
  std::filesystem::path read_only_scratch;
  if (scope.read_only_project) {
    read_only_scratch = project_fs::layout::scratch_dir(scope.root);
    auto created = co_await make_directories(read_only_scratch);
    if (!created) {
      std::string text = step_failure_text("read-only scratch init failed: ", created.error());
      co_return base::fail(co_await fail_set_up(turn, std::move(text)));
    }
  }

  sandbox::Sandbox box(true, std::nullopt);
  box.workspace_root = workspace_root;
  box.root = scope.read_only_project ? read_only_scratch : scope.root;
  box = box.with_project_session(s.project_id, turn.session_id);
  if (scope.read_only_project) {
    box.os_jail_required = true;
    // Only its scratch directory (the sandbox's root) is writable.
    box.read_only_project = scope.root;
  } else if (scope.is_git_project) {
    box = box.with_git_worktree(scope.root, git_project_fs::session_store_dir(scope.root));
  }
  log.debug(
      "sandbox config",
      {{"sandbox_os_enabled", true}, {"is_git_project", scope.is_git_project}, {"shell", telemetry::Bare{"None"}}});
  scope.sandbox = std::move(box);
  scope.fs_context = std::move(context);
  co_return scope;
}

}  // namespace runner
