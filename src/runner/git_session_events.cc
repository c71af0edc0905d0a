/*
 * Builds two JSON events about a git session and publishes them through the manager client after a
 * run. Both builders fill a data object and pass it to one shared helper that wraps it with its
 * type. The status event is sent first, and the pending-merge event follows only when files have
 * changed. A failed publish is logged and does not reach the caller.
 */
#include "runner/git_session_events.h"

#include <utility>

#include "base/json.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::finalize"};

std::string event_json(std::string_view type, base::Json data) {
  base::Json event = base::Json::object();
  event["type"] = type;
  event["data"] = std::move(data);
  return base::to_compact(event);
}

}  // namespace

std::string git_session_status_invalidate_json(std::string_view session_id, int32_t changed_files_count,
                                               const std::optional<std::string>& head_commit_sha) {
  base::Json data = base::Json::object();
  data["session_id"] = session_id;
  // A count of zero or less is left out, so a reader must not take the missing key for a number.
  if (changed_files_count > 0) data["changed_files_count"] = changed_files_count;
  if (head_commit_sha) data["head_commit_sha"] = *head_commit_sha;
  return event_json("git_session_status_invalidate", std::move(data));
}

std::string git_session_pending_merge_json(std::string_view session_id, int32_t changed_files_count,
                                           const std::optional<std::string>& head_commit_sha) {
  base::Json data = base::Json::object();
  data["session_id"] = session_id;
  // Written even when zero, unlike in the status event; the publisher below calls this only for a
  // positive count.
  data["changed_files_count"] = changed_files_count;
  if (head_commit_sha) data["head_commit_sha"] = *head_commit_sha;
  return event_json("git_session_pending_merge", std::move(data));
}

// The manager client already warns of a failed call, so a drop is noted here
// at debug only.
runtime::Task<void> publish_git_session_events(const manager::WorkspaceManagerClient& client, std::string session_id,
                                               project_fs::FinalizeSessionResult result) {
  // The client is held by reference and must outlive the task, while session_id and result are
  // owned by the coroutine.
  proto::PublishAgentEventRequest invalidate;
  invalidate.set_event(
      git_session_status_invalidate_json(session_id, result.changed_files_count, result.head_commit_sha));
  auto invalidated = co_await client.publish_agent_event(std::move(invalidate));
  telemetry::log_dropped(log, telemetry::Level::debug, "publishing the git session status event failed", invalidated);
  // Checked whether or not the first publish succeeded, so a dropped status event does not hold
  // back the second one.
  if (result.changed_files_count <= 0) co_return;
  proto::PublishAgentEventRequest pending;
  pending.set_event(git_session_pending_merge_json(session_id, result.changed_files_count, result.head_commit_sha));
  auto published = co_await client.publish_agent_event(std::move(pending));
  telemetry::log_dropped(log, telemetry::Level::debug, "publishing the git session pending merge event failed",
                         published);
}

}  // namespace runner
