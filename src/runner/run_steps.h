// The step list of one run: assistant text, reasoning and tool calls with
// their results, in the order the run produced them, as it is stored with
// the run's assistant message (CreateAgentRun). Text and reasoning deltas
// merge into the last step, so the list grows with turns and tool calls,
// not with deltas.
//
// Pure functions on a plain list owned by the task that drains the run; no
// locks, no state of their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/workspace_manager.h"

namespace runner::run_steps {

using Step = proto::AgentRunStepInput;
using Steps = std::vector<Step>;

inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kThought = "thought";
inline constexpr std::string_view kToolCall = "tool_call";
// Each stored `arguments` and `content` text is cut to this many bytes.
inline constexpr size_t kStoredTextLimit = 65536;
inline constexpr std::string_view kInterruptedText =
    "[interrupted: the run ended before this call returned; it may or may not have taken effect]";

// Whether steps of the tool `name` (trimmed) are bookkeeping, never stored.
bool is_unstored_tool(std::string_view name);

// Trimmed text; a blank text changes nothing. Extends a trailing message
// step (with a line feed between) or starts one.
void push_message_step(Steps& steps, std::string_view text);
// Moves the buffered text (if any) into a message step; the buffer is left
// empty.
void flush_text_segment(Steps& steps, std::string& segment);
// Reasoning arrives in pieces: nothing is trimmed or put between them.
void push_reasoning_step(Steps& steps, std::string_view text);
// With an index, only that tool-call step; without, the last tool-call step.
void set_tool_step_content(Steps& steps, std::optional<size_t> index, std::string_view result);
// The final answer, unless the last message step already ends with it.
void push_final_message_step(Steps& steps, std::string_view final_text);
// Gives a trailing tool call without result the text (a resumed run's
// completed call).
void fill_last_empty_tool_content(Steps& steps, std::string_view text);
// Calls still pending at the run's end get kInterruptedText.
void mark_interrupted_tools(Steps& steps, std::unordered_map<std::string, size_t> pending);
// The stored form: load_skill steps left out, long texts cut with
// "\n...[truncated {n} chars]", a trailing blank tool call dropped unless
// `keep_pending`.
Steps steps_for_persist(const Steps& steps, bool keep_pending);

// The stored steps of an earlier run, load_skill steps left out.
Steps steps_from_agent_run(const proto::AgentRun& run);

// `text` cut to `limit` bytes on a character boundary, followed by the cut
// marker; unchanged when it fits.
std::string cut_stored_text(std::string_view text, size_t limit = kStoredTextLimit);

}  // namespace runner::run_steps
