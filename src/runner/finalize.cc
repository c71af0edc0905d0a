// The failed-run road: the assistant message closed as "stopped" and a
// failed agent_end published directly through the client.
#include <utility>

#include "base/json.h"
#include "config/llm_key.h"
#include "runner/agent_runner.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::finalize"};

}  // namespace

// The nested data object is filled first and then moved into the record, so type comes before data
// in the output. The success flag is fixed to false, which makes this builder fit for failed runs
// only. The tests compare the whole string, so a change in the order of these assignments shows
// there.
std::string failed_agent_end_json(std::string_view session_id, std::string_view message_id, std::string_view content,
                                  std::string_view error) {
  base::Json data = base::Json::object();
  data["session_id"] = session_id;
  data["message_id"] = message_id;
  data["content"] = content;
  data["success"] = false;
  data["error"] = error;
  base::Json record = base::Json::object();
  record["type"] = "agent_end";
  record["data"] = std::move(data);
  return base::to_compact(record);
}

// The text is copied into the finalizing call and moved into the returned error only afterwards;
// moving it first would leave the message and the event without their text.
runtime::Task<base::Error> AgentRunner::fail_set_up(const SessionTurn& turn, std::string failure_text) {
  co_await finalize_failed_run(turn, failure_text);
  co_return base::Error(std::move(failure_text));
}

// The turn is held by reference across suspensions, so the caller must keep it alive until the
// task ends.
runtime::Task<void> AgentRunner::finalize_failed_run(const SessionTurn& turn, std::string failure_text) {
  // Comes before the steps that return early without an assistant id, so a rejected key is
  // reported for those turns too.
  config::llm_key::report_rejection(failure_text);
  // A failed update is logged inside and not returned, so the event below is still published.
  co_await finalize_assistant_message(turn, "stopped", failure_text);
  co_await publish_agent_end_failed(turn, failure_text, failure_text);
}

runtime::Task<void> AgentRunner::finalize_assistant_message(const SessionTurn& turn, std::string status,
                                                            std::string content) {
  if (turn.assistant_id.empty()) {
    log.debug("skipping finalize: no assistant_id", {{"session_id", turn.session_id}});
    co_return;
  }
  // Logged before status and content are moved into the request.
  log.debug("finalizing assistant message", {{"session_id", turn.session_id},
                                             {"assistant_id", turn.assistant_id},
                                             {"status", status},
                                             {"content_len", static_cast<uint64_t>(content.size())}});
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_id);
  request.set_status(std::move(status));
  request.set_content(std::move(content));
  auto sent = co_await client_.update_message_status(std::move(request));
  if (!sent) {
    log.error(
        "failed to finalize assistant message",
        {{"error", sent.error().to_string()}, {"session_id", turn.session_id}, {"assistant_id", turn.assistant_id}});
  }
}

runtime::Task<void> AgentRunner::publish_agent_end_failed(const SessionTurn& turn, std::string content,
                                                          std::string error) {
  // Quiet here, because in a failed run the step before has already logged the skip.
  if (turn.assistant_id.empty()) co_return;
  // Invalid UTF-8 is replaced while writing, so building the record cannot
  // fail here.
  proto::PublishAgentEventRequest request;
  request.set_event(failed_agent_end_json(turn.session_id, turn.assistant_id, content, error));
  auto sent = co_await client_.publish_agent_event(std::move(request));
  if (!sent) {
    log.error(
        "failed to publish agent_end for failed run",
        {{"error", sent.error().to_string()}, {"session_id", turn.session_id}, {"assistant_id", turn.assistant_id}});
  }
}

}  // namespace runner
