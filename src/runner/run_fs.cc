// The end of a run's file scope: the read-only discard, the session's
// finalisation through the project filesystem, and the conflicts reported
// to the clients and stored on the assistant message.
#include "base/json.h"
#include "git_project_fs/git_road.h"
#include "runner/agent_runner.h"
#include "runner/git_session_events.h"
#include "telemetry/log.h"

namespace runner {
namespace {
const telemetry::Logger log{"agent::runner::agent_runner::finalize"};

base::Json conflicts_json(const std::vector<project_fs::FileConflictInfo>& conflicts) {
  base::Json out = base::Json::array();
  for (const auto& c : conflicts) out.push_back(project_fs::to_json(c));
  return out;
}
}  // namespace

runtime::Task<std::vector<project_fs::FileConflictInfo>> AgentRunner::finalize_run_fs(const SessionTurn& turn,
                                                                                      const RunScope& scope,
                                                                                      bool agent_completed,
                                                                                      std::string message_status) {
  std::vector<project_fs::FileConflictInfo> none;
  if (!scope.fs_context) co_return none;
  const project_fs::SessionFsContext& context = *scope.fs_context;

  if (scope.read_only_project) {
    auto discarded = co_await project_fs_->discard_session(context);
    if (!discarded) {
      log.warn("failed to discard read-only session clone", {{"session_id", turn.session_id},
                                                             {"project_id", context.project_id},
                                                             {"error", discarded.error().display()}});
    }
    co_return none;
  }

  auto finalized = co_await project_fs_->finalize_session(context);
  if (!finalized) {
    log.warn(
        "project fs finalize failed",
        {{"session_id", turn.session_id}, {"project_id", context.project_id}, {"error", finalized.error().display()}});
    co_return none;
  }
  std::vector<project_fs::FileConflictInfo> conflicts = std::move(finalized->conflicts);
  log.info("project fs finalized: session changes synced to main and S3",
           {{"session_id", turn.session_id},
            {"project_id", context.project_id},
            {"agent_completed", agent_completed},
            {"conflict_count", static_cast<uint64_t>(conflicts.size())}});
  if (context.is_git()) {
    std::string git_session_id = git_project_fs::git_session_key(context);
    if (git_session_id.empty()) git_session_id = turn.session_id;
    co_await publish_git_session_events(client_, std::move(git_session_id), std::move(*finalized));
    co_return conflicts;
  }
  if (conflicts.empty()) co_return conflicts;

  co_await publish_project_file_conflicts(turn, conflicts);
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_id);
  // The conflicts ride on a status update: it must not turn a paused or
  // stopped run's message into a finished one.
  request.set_status(std::move(message_status));
  base::Json metadata = base::Json::object();
  metadata["file_conflicts"] = conflicts_json(conflicts);
  request.set_metadata_json(base::to_compact(metadata));
  auto stored = co_await client_.update_message_status(std::move(request));
  if (!stored) {
    log.warn(
        "failed to persist file conflicts on assistant message metadata",
        {{"error", stored.error().display()}, {"session_id", turn.session_id}, {"assistant_id", turn.assistant_id}});
  }
  co_return conflicts;
}

runtime::Task<void> AgentRunner::publish_project_file_conflicts(
    const SessionTurn& turn, const std::vector<project_fs::FileConflictInfo>& conflicts) {
  if (turn.assistant_id.empty()) co_return;
  base::Json data = base::Json::object();
  data["session_id"] = turn.session_id;
  data["message_id"] = turn.assistant_id;
  data["conflicts"] = conflicts_json(conflicts);
  base::Json event = base::Json::object();
  event["type"] = "project_file_conflicts";
  event["data"] = std::move(data);
  proto::PublishAgentEventRequest request;
  request.set_event(base::to_compact(event));
  auto sent = co_await client_.publish_agent_event(std::move(request));
  if (!sent) {
    log.warn("failed to publish project_file_conflicts", {{"error", sent.error().display()},
                                                          {"session_id", turn.session_id},
                                                          {"assistant_id", turn.assistant_id},
                                                          {"conflict_count", static_cast<uint64_t>(conflicts.size())}});
    co_return;
  }
  log.info("published project_file_conflicts for assistant response",
           {{"session_id", turn.session_id},
            {"assistant_id", turn.assistant_id},
            {"conflict_count", static_cast<uint64_t>(conflicts.size())}});
}

}  // namespace runner
