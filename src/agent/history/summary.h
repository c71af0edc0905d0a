// The conversation summary that replaces older messages, shared by the
// compaction between runs and the one inside a long run: the prompt, the one
// non-streamed completion that writes it, and the open-checklist note
// appended to it.
//
// complete_summary runs on the loop; the model is shared and may serve other
// calls at the same time. The rest are pure functions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "llm/completion_model.h"
#include "runtime/task.h"

namespace agent::history {

inline constexpr std::string_view kSummaryTag = "summary";  // the proxy's tag of summary requests
inline constexpr uint64_t kSummaryMaxTokens = 4096;
inline constexpr std::chrono::seconds kSummaryTimeLimit{300};
inline constexpr size_t kLargeSummaryPrompt = 200000;  // bytes; larger prompts are sent with a warning

// The summariser prompt; an empty previous summary or instructions text reads
// "(none)", a blank transcript "(no messages)", and trailing white space of
// the transcript is dropped.
std::string summary_prompt(std::string_view previous_summary, std::string_view instructions,
                           std::string_view transcript);

// One completion of the prompt as the only user message (no preamble, no
// tools, at most 4096 output tokens) within `limit`; the reply's text parts
// joined and trimmed. Errors: "compaction completion call timed out after
// {limit}s", "compaction completion call failed: {model error}", "LLM
// returned an empty summary".
runtime::Task<base::Result<std::string>> complete_summary(std::shared_ptr<llm::CompletionModel> model,
                                                          std::string prompt, base::Nanos limit = kSummaryTimeLimit);

// Whether a call of `tool_name` carries the run's checklist (its traits row).
bool is_checklist_call(std::string_view tool_name);

// The checklist of a todo call's arguments ("- [x] done", "- [~] doing",
// "- [ ] other" lines); none when they hold no items, all are completed, or
// they do not read as {"todos":[{"content","status"}...]}.
std::optional<std::string> open_todo_checklist(const base::Json& arguments);

// "\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n" + checklist.
std::string checklist_note(std::string_view checklist);

}  // namespace agent::history
