// The run task: one agent run in a task of its own. spawn_stream starts it
// (with a watcher that turns a crash into an error event) and hands back the
// receiving end of the run's RunEvent queue and an abort handle. The run
// publishes its agent event records to the workspace manager on the side.
//
// Every run that is not aborted ends with exactly one closing event (Done,
// Error or Paused), the last event the run task sends. Aborting ends the run
// at the wait it is in; nothing more is sent or published (events already
// queued for the manager still go out).
//
// Lives on the loop: call spawn_stream and drain the queue there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/stream/run_event.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "llm/agent_spec.h"
#include "llm/message.h"
#include "manager/client.h"
#include "runtime/queue.h"
#include "runtime/task.h"

namespace agent::stream {

inline constexpr std::size_t kRunEventCapacity = 1024;

// The link of a sub-agent's run to its parent run.
struct ParentLink {
  std::string parent_session_id;
  std::string parent_message_id;
  std::string subagent_name;
  std::string subagent_title;  // may be empty
};

struct AgentStream {
  // Closes once the run task and its watcher have both ended.
  runtime::Receiver<RunEvent> events;
  runtime::AbortHandle abort;
};

// Sends one agent event record (compact JSON bytes) to the manager.
using PublishFn = std::function<runtime::Task<base::Result<void>>(std::string event)>;

// Seams for tests; the defaults are what the process uses.
struct StreamOptions {
  // Stamps deltas and tool durations; the system clock when null. Must
  // outlive the run.
  const base::Clock* clock = nullptr;
  // How the run waits out the delta window and the idle budget
  // (runtime::sleep_for when empty).
  std::function<runtime::Task<void>(base::Nanos)> sleep;
  // The silence allowed between two items: STREAM_IDLE_TIMEOUT_SECS, and
  // TOOL_CALL_WAIT_TIMEOUT_SECS plus 60 s while tool calls are in flight.
  std::optional<base::Nanos> idle_budget;
  std::optional<base::Nanos> tool_budget;
  // Hears the raw text of a failed run (config::llm_key::report_rejection
  // when empty), with the generation of the key the request carried.
  std::function<void(std::string_view error_text, std::optional<uint64_t> key_generation)> report_rejection;
};

// PublishAgentEvent through the client, the event bytes as its only field.
PublishFn publish_through(manager::client::WorkspaceManagerClient client);

// Starts the run on `ex`. `prompt` is the message the run answers after
// `history`; `in_reply_to` the user message it answers (empty for a
// sub-agent). Does not wait.
AgentStream spawn_stream(const runtime::Executor& ex, llm::AgentSpec agent, llm::Message prompt,
                         std::vector<llm::Message> history, std::string session_id, std::string message_id,
                         std::string in_reply_to, std::optional<ParentLink> parent,
                         manager::client::WorkspaceManagerClient client, StreamOptions options = {});

// The same, publishing through `publish` (tests, and callers that publish
// elsewhere).
AgentStream spawn_stream(const runtime::Executor& ex, llm::AgentSpec agent, llm::Message prompt,
                         std::vector<llm::Message> history, std::string session_id, std::string message_id,
                         std::string in_reply_to, std::optional<ParentLink> parent, PublishFn publish,
                         StreamOptions options = {});

}  // namespace agent::stream
