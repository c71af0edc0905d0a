// The run task: one agent run in a task of its own. spawn_stream starts it
// (with a watcher that turns a crash into an error event) and hands back the
// receiving end of the run's AgentEvent queue and an abort handle. The run
// publishes its agent events to the workspace manager on the side.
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
#include <variant>
#include <vector>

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

inline constexpr std::size_t kAgentEventCapacity = 1024;

struct AgentEvent {
  // A chunk of assistant text, as streamed.
  struct Text {
    std::string text;
  };
  // A chunk of reasoning, or a whole block none of whose chunks streamed.
  struct Reasoning {
    std::string text;
  };
  struct ToolCall {
    std::string id;
    std::string name;  // as the model gave it
    // The compact JSON of the arguments ("null" when they did not parse),
    // shared with the call itself.
    llm::SharedText arguments;
  };
  // The result text of a call (the normalised denial text for a denied
  // call); never cut.
  struct ToolResult {
    std::string id;
    std::string output;
  };
  // A tool paused the run; the run ends after it.
  struct Paused {
    std::string tool_name;       // empty when the call was never announced
    std::string paused_call_id;  // read after the pause marker; may be empty
    std::string tool_call_id;
  };
  // The run failed; `message` is a sentence for the user.
  struct Error {
    std::string message;
  };
  struct Done {
    std::vector<llm::Message> messages;  // the history, then the run's new messages
    std::string text;
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_write_tokens = 0;
    uint64_t reasoning_tokens = 0;
    uint64_t last_prompt_tokens = 0;  // input tokens of the last model call
  };

  std::variant<Text, Reasoning, ToolCall, ToolResult, Paused, Error, Done> value;
};

// The link of a sub-agent's run to its parent run.
struct ParentLink {
  std::string parent_session_id;
  std::string parent_message_id;
  std::string subagent_name;
  std::string subagent_title;  // may be empty
};

struct AgentStream {
  // Closes once the run task and its watcher have both ended.
  runtime::Receiver<AgentEvent> events;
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
