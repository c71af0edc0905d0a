// The paused-tool event: a pausing tool tells the manager which call now
// waits for a person (an "agent_tool_call" agent event). Best effort: a
// failure is logged and the caller goes on with its pause. Runs on the loop.
#pragma once

#include <string>

#include "manager/client.h"
#include "runtime/task.h"

namespace agent::tools {

// {"type":"agent_tool_call","data":{"session_id",...,"tool_status"}}, compact.
std::string paused_tool_event_json(std::string_view session_id, std::string_view message_id,
                                   std::string_view tool_call_id, std::string_view tool_name,
                                   std::string_view tool_arguments, std::string_view tool_status);

// Sends the event through PublishAgentEvent (the client repeats it once after
// a token refresh); logs "failed to publish paused tool event" when it was
// not delivered.
runtime::Task<void> publish_paused_tool_event(manager::WorkspaceManagerClient client, std::string session_id,
                                              std::string message_id, std::string tool_call_id, std::string tool_name,
                                              std::string tool_arguments, std::string tool_status);

}  // namespace agent::tools
