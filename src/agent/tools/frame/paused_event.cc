/*
 * Tells the manager that a tool call is now waiting, as one JSON agent event. The publishing
 * coroutine builds the text with paused_tool_event_json, awaits the client once and turns a failed
 * send into a warning, so its caller gets no result to check.
 */
#include "agent/tools/frame/paused_event.h"

#include "base/json.h"
#include "telemetry/log.h"

namespace agent::tools {
namespace {
const telemetry::Logger log{"agent::tools"};
}  // namespace

std::string paused_tool_event_json(std::string_view session_id, std::string_view message_id,
                                   std::string_view tool_call_id, std::string_view tool_name,
                                   std::string_view tool_arguments, std::string_view tool_status) {
  base::Json data = base::Json::object();
  data["session_id"] = std::string(session_id);
  data["message_id"] = std::string(message_id);
  data["tool_call_id"] = std::string(tool_call_id);
  data["tool_name"] = std::string(tool_name);
  // The arguments stay text and are not parsed into the event: {"a":1} arrives as a string with
  // its quotes escaped, and malformed arguments cannot break the event's structure.
  data["tool_arguments"] = std::string(tool_arguments);
  data["tool_status"] = std::string(tool_status);
  base::Json event = base::Json::object();
  event["type"] = "agent_tool_call";
  event["data"] = std::move(data);
  return base::to_compact(event);
}

runtime::Task<void> publish_paused_tool_event(manager::WorkspaceManagerClient client, std::string session_id,
                                              std::string message_id, std::string tool_call_id, std::string tool_name,
                                              std::string tool_arguments, std::string tool_status) {
  proto::PublishAgentEventRequest request;
  request.set_event(
      paused_tool_event_json(session_id, message_id, tool_call_id, tool_name, tool_arguments, tool_status));
  auto sending = client.publish_agent_event(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // The strings are taken by value because the id and name are read here, after the suspension,
    // when a caller's views might be gone.
    log.warn("failed to publish paused tool event",
             {{"error", sent.error().display()}, {"tool_call_id", tool_call_id}, {"tool_name", tool_name}});
  }
}

}  // namespace agent::tools
