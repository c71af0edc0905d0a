/*
 * Turns the steps of a run into pairs of compact JSON rows, one for the tool call and one for its
 * result, joined by a shared id. A first pass collects the indexes of the tool calls that may be
 * stored; a second builds a pair for each one from first_step on. The position in that collected
 * list numbers the synthetic ids, while the index in the full step list is what the caller gets
 * back.
 */
#include "runner/tool_exchanges.h"

#include <utility>

#include "agent/history/truncate.h"
#include "base/json.h"
#include "base/utf8.h"
#include "llm/tool_arguments.h"

namespace runner {

// Dashes are dropped from the assistant id, so the only dash left separates it from the number:
// false, 2 and "0a1b-2c3d" give "rf2-0a1b2c3d".
std::string synthetic_tool_call_id(bool paused, size_t k, std::string_view assistant_id) {
  std::string id = paused ? "pf" : "rf";
  id += std::to_string(k);
  id += '-';
  for (char c : assistant_id) {
    if (c != '-') id += c;
  }
  return id;
}

std::string truncate_tool_output(std::string_view text, size_t limit) {
  return agent::history::truncate_tool_result(text, limit);
}

std::vector<PlannedExchange> plan_tool_exchanges(const run_steps::Steps& steps, std::string_view assistant_id,
                                                 std::optional<size_t> paused_index,
                                                 const std::optional<std::string>& paused_id, size_t first_step) {
  std::vector<size_t> selected;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].type() == run_steps::kToolCall && !run_steps::is_unstored_tool(steps[i].name())) {
      selected.push_back(i);
    }
  }
  std::vector<PlannedExchange> out;
  if (selected.empty()) return out;

  // The last stored call counts as paused unless paused_index names a stored one. With stored
  // steps 0, 3 and 4, index 3 selects step 3, while index 1 falls back to step 4.
  size_t paused_step = selected.back();
  if (paused_index) {
    for (size_t i : selected) {
      if (i == *paused_index) paused_step = i;
    }
  }
  // An id that is present but empty still switches to "pf" ids and the not-run text, yet marks no
  // call as paused.
  const bool has_paused_id = paused_id.has_value();
  const bool pause_named = has_paused_id && !paused_id->empty();

  for (size_t k = 0; k < selected.size(); ++k) {
    const size_t index = selected[k];
    // Skipped here and not during selection, so that k still counts the earlier calls.
    if (index < first_step) continue;
    const run_steps::Step& step = steps[index];
    const bool is_paused = pause_named && index == paused_step;

    PlannedExchange planned;
    planned.step_index = index;
    const std::string id = is_paused ? *paused_id : synthetic_tool_call_id(has_paused_id, k, assistant_id);

    base::Json arguments;
    auto parsed = llm::parse_bounded(step.arguments());
    if (parsed) {
      arguments = std::move(*parsed);
    } else {
      // Keeps the row valid JSON when the stored text cannot be parsed; the flag tells the caller
      // of the substitution.
      arguments = base::Json::object();
      planned.arguments_invalid = true;
    }
    base::Json call = base::Json::object();
    call["tool_call_id"] = id;
    call["tool_name"] = step.name();
    call["arguments"] = std::move(arguments);

    std::string status = "complete";
    std::string output;
    bool carries_output = false;
    if (is_paused) {
      status = "paused";
      output = kAwaitingApproval;
    } else if (!has_paused_id || !step.content().empty()) {
      // Without a paused id this branch also takes empty content, which is stored as an empty
      // output with carries_output false.
      output = truncate_tool_output(step.content());
      carries_output = !step.content().empty();
    } else {
      // In a paused run, empty content is read as a call that never ran. Its status stays
      // "complete"; only the output text tells the difference.
      output = kNotRunText;
    }
    base::Json result = base::Json::object();
    result["tool_call_id"] = id;
    result["status"] = std::move(status);
    result["output"] = std::move(output);

    planned.rows = ToolExchange{base::to_compact(call), base::to_compact(result), index, carries_output};
    out.push_back(std::move(planned));
  }
  return out;
}

}  // namespace runner
