// What one agent run tells its consumer, in order: text and reasoning as they
// stream, each tool call and its result, then one closing event (Done, Error
// or Paused). The run task sends these through its queue; the runner's drain
// reads the very same values, so nothing is copied field by field between
// them.
//
// Plain values; safe to move across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/message.h"
#include "llm/stream_item.h"

namespace agent::stream {

namespace run_event {

// A chunk of assistant text, as streamed.
struct Text {
  std::string text;
};
// A chunk of reasoning, or a whole block none of whose chunks streamed.
struct Reasoning {
  std::string text;
};
// `call_id` is always the id the model gave the call; the pause's marker id
// below is a different id and is named so.
struct ToolCall {
  std::string call_id;
  std::string tool_name;  // as the model gave it
  // The compact JSON of the arguments ("null" when they did not parse),
  // shared with the run's own copy of the call.
  llm::SharedText arguments;
};
// The result text of a call (the normalised denial text for a denied call);
// never cut.
struct ToolResult {
  std::string call_id;
  std::string output;
};
// A tool paused the run; the run ends after it.
struct Paused {
  std::string tool_name;  // empty when the call was never announced
  std::string call_id;    // the model's call whose result paused the run
  // The id read after the pause marker in the result text: the call the
  // manager holds for a person's answer. May be empty.
  std::string marker_id;
};
// The run failed; `message` is a sentence for the user.
struct Error {
  std::string message;
};
struct Done {
  // Set when the run held a large result or arguments: dropping the event,
  // after the transcript (hence declared first), trims the heap, since the
  // consumer is the last to let go of the run's copies.
  std::shared_ptr<const void> trim_heap;
  // The history, then the run's new messages; the run task always sets it.
  std::optional<std::vector<llm::Message>> transcript;
  std::string final_text;
  llm::Usage usage;                 // summed over every model call of the run
  uint64_t last_prompt_tokens = 0;  // input tokens of the last model call
};

}  // namespace run_event

using RunEvent = std::variant<run_event::Text, run_event::Reasoning, run_event::ToolCall, run_event::ToolResult,
                              run_event::Paused, run_event::Error, run_event::Done>;

}  // namespace agent::stream
