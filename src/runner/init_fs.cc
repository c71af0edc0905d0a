// The "init_fs" set-up branch: the session's project directory prepared by
// the project filesystem, the message's chat attachments written into it and
// the project files it names made present, or the run failed before its
// agent exists.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "project_fs/attachments.h"
#include "runner/agent_runner.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::setup"};

// The media-key check of the hydration, made first so that its failure is
// reported as a missing key rather than as a failed download.
std::optional<std::string> media_key_shortfall(const std::vector<std::string>& media, size_t attachments) {
  size_t keys = 0;
  for (const auto& key : media) keys += base::trim(key).empty() ? 0 : 1;
  if (keys == 0) return "chat attachment tags present but message has no media keys";
  if (keys < attachments) {
    return "chat attachment tags (" + std::to_string(attachments) + ") exceed media keys (" + std::to_string(keys) +
           ")";
  }
  return std::nullopt;
}

// The project whose files the run works in; none for an uploads-only
// session and for one without a project (both take the scratch road).
std::optional<std::string> project_of_run(const SessionTurn& turn) {
  const session::Session& s = turn.session;
  if (s.file_access == session::FileAccess::UploadsOnly) {
    log.info("uploads-only session (topic/DM); no project working directory", {{"session_id", turn.session_id}});
    return std::nullopt;
  }
  if (!s.project_id || base::trim(*s.project_id).empty()) {
    log.info(
        "no project_id resolved; using a scratch working directory — file changes will NOT sync to a project "
        "(topic/legacy/run session, or a schedule session that lost its project_id)",
        {{"session_id", turn.session_id}, {"session_key", s.key}});
    return std::nullopt;
  }
  return *s.project_id;
}

// The session's directory, prepared by the project filesystem: its copy of
// the project or its git worktree.
runtime::Task<base::Result<project_fs::SessionFsContext>> init_session_dir(AgentRunner& runner, const SessionTurn& turn,
                                                                           const std::string& project_id,
                                                                           bool read_only) {
  const session::Session& s = turn.session;
  project_fs::SessionInitRequest request;
  request.project_id = project_id;
  request.session_id = turn.session_id;
  request.file_system_type = s.file_system_type;
  request.reuse_git_session_id = s.reuse_git_session_id;
  if (!s.reuse_git_session_id) request.slug_source = turn.prompt;
  request.read_only = read_only;
  auto initialized = co_await runner.project_fs()->init_session(std::move(request));
  if (!initialized) {
    log.warn("project fs init failed; aborting run so the agent does not proceed without workspace files",
             {{"session_id", turn.session_id}, {"project_id", project_id}, {"error", initialized.error().to_string()}});
    co_return base::fail(
        co_await runner.fail_set_up(turn, step_failure_text("project filesystem init failed: ", initialized.error())));
  }
  co_return std::move(*initialized);
}

// The message's chat attachments, written into the session's directory from
// its media keys.
runtime::Task<base::Result<void>> hydrate_chat_attachments(AgentRunner& runner, const SessionTurn& turn,
                                                           const std::string& project_id,
                                                           const project_fs::SessionFsContext& context,
                                                           std::vector<std::string> attachment_refs) {
  if (attachment_refs.empty()) co_return base::Result<void>{};
  const auto media_count = static_cast<uint64_t>(turn.media.size());
  if (auto shortfall = media_key_shortfall(turn.media, attachment_refs.size())) {
    log.warn("chat attachment tags present without matching media keys",
             {{"session_id", turn.session_id},
              {"project_id", project_id},
              {"media_count", media_count},
              {"attachment_count", static_cast<uint64_t>(attachment_refs.size())},
              {"error", *shortfall}});
    co_return base::fail(co_await runner.fail_set_up(turn, "attachment sync failed: " + *shortfall));
  }
  auto hydrated = co_await runner.project_fs()->hydrate_chat_attachments_into(context.session_dir, turn.media,
                                                                              std::move(attachment_refs));
  if (!hydrated) {
    log.warn("failed to hydrate chat attachments into session working directory",
             {{"session_id", turn.session_id},
              {"project_id", project_id},
              {"media_count", media_count},
              {"error", hydrated.error().to_string()}});
    co_return base::fail(
        co_await runner.fail_set_up(turn, step_failure_text("attachment sync failed: ", hydrated.error())));
  }
  co_return base::Result<void>{};
}

// The project files the message names, made present in the session's
// directory.
runtime::Task<base::Result<void>> ensure_named_project_files(AgentRunner& runner, const SessionTurn& turn,
                                                             const std::string& project_id,
                                                             const project_fs::SessionFsContext& context,
                                                             std::vector<std::string> project_files) {
  if (project_files.empty()) co_return base::Result<void>{};
  const std::string file_refs = base::join(project_files, ", ");
  const auto count = static_cast<uint64_t>(project_files.size());
  auto ensured = co_await runner.project_fs()->ensure_session_files(context, std::move(project_files));
  if (!ensured) {
    log.warn("prompt attachment files missing from session working directory after sync",
             {{"session_id", turn.session_id},
              {"project_id", project_id},
              {"file_refs", file_refs},
              {"error", ensured.error().to_string()}});
    co_return base::fail(
        co_await runner.fail_set_up(turn, step_failure_text("attachment sync failed: ", ensured.error())));
  }
  log.info("prompt project file refs present in session working directory",
           {{"session_id", turn.session_id}, {"project_id", project_id}, {"attachment_count", count}});
  co_return base::Result<void>{};
}

runtime::Task<base::Result<void>> check_session_ready(AgentRunner& runner, const SessionTurn& turn,
                                                      const std::string& project_id,
                                                      const project_fs::SessionFsContext& context) {
  auto ready = co_await runner.project_fs()->assert_session_ready(context);
  if (!ready) {
    log.warn("session working directory not ready; aborting run", {{"session_id", turn.session_id},
                                                                   {"project_id", project_id},
                                                                   {"session_dir", context.session_dir.string()},
                                                                   {"error", ready.error().to_string()}});
    co_return base::fail(
        co_await runner.fail_set_up(turn, step_failure_text("project filesystem not ready: ", ready.error())));
  }
  co_return base::Result<void>{};
}

}  // namespace

runtime::Task<base::Result<std::optional<project_fs::SessionFsContext>>> AgentRunner::init_run_fs(
    const SessionTurn& turn) {
  using Context = std::optional<project_fs::SessionFsContext>;
  const std::optional<std::string> project_id = project_of_run(turn);
  if (!project_id) co_return Context{};
  const bool read_only = turn.session.file_access == session::FileAccess::ReadOnly;

  // Every failure from here on ends the run before its agent exists: the
  // agent must never start on a missing or half-prepared directory.
  CO_TRY_ASSIGN(project_fs::SessionFsContext context, co_await init_session_dir(*this, turn, *project_id, read_only));
  // Tags are taken as written: a project file path the scoping refuses is
  // not dropped but reported missing; an attachment tag with a ".." names
  // no place and is dropped by the split.
  auto [attachment_refs, project_files] =
      project_fs::attachments::split_chat_attachment_refs(project_fs::attachments::file_ref_tags(turn.prompt));
  CO_TRY(co_await hydrate_chat_attachments(*this, turn, *project_id, context, std::move(attachment_refs)));
  CO_TRY(co_await ensure_named_project_files(*this, turn, *project_id, context, std::move(project_files)));
  CO_TRY(co_await check_session_ready(*this, turn, *project_id, context));

  log.info(
      "project fs context ready; using session clone as working directory (file changes sync to the project on "
      "finalize unless read_only)",
      {{"session_id", turn.session_id},
       {"session_key", turn.session.key},
       {"project_id", context.project_id},
       {"session_clone_dir", context.session_dir.string()},
       {"file_system_type", context.file_system_type},
       {"clone_initialized", context.clone_initialized},
       {"branch", context.branch.value_or("")},
       {"read_only", read_only}});
  co_return Context{std::move(context)};
}

}  // namespace runner
