// Tool exchanges: each tool call of a run stored as two session messages,
// role "tool_call" ({tool_call_id, tool_name, arguments}) and role
// "tool_result" ({tool_call_id, status, output}), both compact JSON. This
// header holds the pure rules (ids, texts, which steps are stored); the
// AgentRunner sends them (agent_runner.h).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/run_steps.h"

namespace runner {

// The output stored for a call the run never made because an earlier call of
// the same reply paused the run (the pause gate's own answer).
inline constexpr std::string_view kNotRunText =
    "Not run: an earlier call in this reply is waiting for the user. Call it again after the answer if it is still "
    "needed.";
inline constexpr std::string_view kAwaitingApproval = "awaiting approval";
inline constexpr size_t kStoredToolOutputLimit = 65536;

struct ToolExchange {
  std::string call;    // the tool-call row's JSON
  std::string result;  // the tool-result row's JSON
  size_t step_index = 0;
  bool carries_output = false;  // the result row holds the step's own output (cut to the limit)

  bool operator==(const ToolExchange&) const = default;
};

// One exchange to send: which step, and its two rows.
struct PlannedExchange {
  size_t step_index = 0;
  ToolExchange rows;
  bool arguments_invalid = false;  // stored as {} because they were not JSON
};

// The exchanges of `steps` from `first_step` on, in step order. Synthetic ids
// count every stored tool call of the whole list, so a resumed run that
// stores only its own calls never reuses an id of the run it continues.
std::vector<PlannedExchange> plan_tool_exchanges(const run_steps::Steps& steps, std::string_view assistant_id,
                                                 std::optional<size_t> paused_index,
                                                 const std::optional<std::string>& paused_id, size_t first_step = 0);

// "rf"/"pf" + k + "-" + the assistant id without dashes.
std::string synthetic_tool_call_id(bool paused, size_t k, std::string_view assistant_id);

// The text cut to `limit` bytes on a character boundary, with a note that
// asks the model to re-run the tool for the rest.
std::string truncate_tool_output(std::string_view text, size_t limit = kStoredToolOutputLimit);

}  // namespace runner
