// What the event drain of one run reads: the run's events, in order, from a
// source that can also say whether another event is already waiting and stop
// the run that produces them. The run task's stream is one source; tests and
// the benchmark play scripted ones.
//
// A source belongs to the task that drains it; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "llm/message.h"
#include "runtime/task.h"

namespace runner {

namespace run_event {

struct Text {
  std::string text;
};
struct Reasoning {
  std::string text;
};
struct ToolCall {
  // The compact JSON of the call's arguments ("null" when they did not
  // parse), shared with the run's own copy of the call.
  llm::SharedText arguments;
  std::string tool_call_id;
  std::string tool_name;
};
struct ToolResult {
  std::string tool_call_id;
  std::string output;
};
struct Paused {
  std::string tool_name;     // empty when the call was never announced
  std::string tool_call_id;  // the id the pause marker carried
  std::string call_id;       // the model's call whose result paused the run
};
struct Error {
  std::string error;  // a sentence for the user
};
struct Done {
  std::optional<std::vector<llm::Message>> transcript;
  std::string final_text;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t reasoning_tokens = 0;
  uint64_t last_prompt_tokens = 0;
};

}  // namespace run_event

using RunEvent = std::variant<run_event::Text, run_event::Reasoning, run_event::ToolCall, run_event::ToolResult,
                              run_event::Paused, run_event::Error, run_event::Done>;

class RunEventSource {
 public:
  virtual ~RunEventSource() = default;
  // The next event; nullopt once the run and every other sender are gone.
  virtual runtime::Task<std::optional<RunEvent>> next() = 0;
  // Whether next() would answer at once with an event; neither waits nor
  // takes it.
  virtual bool event_waiting() const = 0;
  // Asks the run to stop; does not wait for it.
  virtual void abort() = 0;
};

}  // namespace runner
