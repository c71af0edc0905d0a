// Mid-run compaction: when a request of a long run is still over the model's
// compaction threshold after tool-result clearing, the older part of its
// messages is summarised and replaced by one summary message. The summary is
// kept in the run's scratchpad and applied to every later request of the run
// by index; the agent loop's own history is never changed. After a failed
// attempt (or when nothing can be cut) no further attempt is made in the run.
//
// Lives on the run's task; the request hook awaits prepare() once per request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/history/summary.h"
#include "base/duration.h"
#include "base/error.h"
#include "llm/completion_model.h"
#include "llm/hook.h"
#include "llm/message.h"
#include "llm/request.h"
#include "runtime/task.h"

namespace agent::mid_run {

inline constexpr std::string_view kInstructions =
    "This summary replaces the messages while the agent is still working on the task. Quote the user's most recent "
    "request word for word. List every file created or changed with its path, and state exactly what remains to be "
    "done.";
inline constexpr std::string_view kSummaryHeader =
    "[Summary of the earlier part of this conversation. The original messages were removed to save context; re-read "
    "a file or repeat a lookup for details it does not hold.]\n";
inline constexpr uint64_t kKeepPercent = 20;  // of the window, kept verbatim at the end
inline constexpr size_t kTranscriptToolLimit = 2000;

// The run's summary in the scratchpad; each attempt replaces it.
struct MidRunSummary {
  std::string summary;
  uint64_t summarized_messages = 0;  // leading messages replaced, a first system message included
  bool failed = false;               // no further attempt in this run
};

// One line per content part ("user: ...", "tool_result: ...", "assistant: ...",
// "tool_call: name(args)"), tool texts cut to 2,000 bytes.
std::string transcript(std::span<const llm::Message> messages);

// The checklist note of the newest todo call, when that call lies before the cut.
std::optional<std::string> open_checklist_before(std::span<const llm::Message> messages, size_t cut);

// The messages with their first `summarized_messages` replaced by the summary
// message (a first system message stays); unchanged for an empty summary or a
// count that does not fit.
std::vector<llm::Message> apply(std::vector<llm::Message> messages, const MidRunSummary& summary);
llm::CompletionRequest with_summary(llm::CompletionRequest request, const MidRunSummary* summary);

// The first kept message: the newest valid cut, then older ones while the
// kept messages stay within `keep_budget` tokens; never below start + 1.
// A system message or a user message with a tool result is never a cut.
std::optional<size_t> choose_cut(std::span<const llm::Message> messages, size_t start, uint64_t keep_budget);

struct Settings {
  uint64_t context_window = 0;  // 0 turns mid-run compaction off
  uint8_t threshold_pct = 80;
  std::shared_ptr<llm::CompletionModel> summary_model;  // absent: compaction off
  base::Nanos summary_time_limit = history::kSummaryTimeLimit;
};

// The request's other preparation (vision expansion, tool-result clearing),
// given the request's tool definitions as compact JSON.
using Rewrite = std::function<llm::CompletionRequest(llm::CompletionRequest request, const std::string& tools_json)>;

// The request to send: the run's summary applied, rewritten, and summarised
// anew when it is still over the threshold. `tools_json` is the request's
// tool definitions as compact JSON (empty when they cannot be written); it
// counts against the threshold. The scratchpad must outlive the await.
runtime::Task<llm::CompletionRequest> prepare(llm::CompletionRequest request, llm::Scratchpad& scratchpad,
                                              Settings settings, std::string tools_json, Rewrite rewrite);

}  // namespace agent::mid_run
