#include "agent/history/summary.h"

#include <vector>

#include "agent/tools/frame/tool_traits.h"
#include "base/utf8.h"
#include "runtime/timer.h"
#include "telemetry/log.h"

namespace agent::history {
namespace {

const telemetry::Logger kLog{"agent::history::summary"};

constexpr std::string_view kPromptHead =
    "You are a conversation summarizer for a coding session. Distill the following conversation into a concise "
    "summary.\n\nFocus on:\n- The user's goal and what they are trying to accomplish\n- Key decisions that were made "
    "and why\n- What work has been completed\n- What is currently in progress or blocked\n- Files that were read or "
    "modified\n- Important context needed to continue working seamlessly\n\nPrevious summary (for iterative "
    "context):\n";
constexpr std::string_view kPromptTail =
    "\n---\n\nFormat the summary as structured text covering: Goal, Progress, Key Decisions, Next Steps, and "
    "Critical Context. Be concise but include all essential details.";

}  // namespace

std::string summary_prompt(std::string_view previous_summary, std::string_view instructions,
                           std::string_view transcript) {
  // Only the end is trimmed, so the indentation of the first line survives. A transcript of
  // nothing but white space becomes empty here and gets the placeholder below.
  const std::string_view kept = base::trim_end(transcript);
  std::string out(kPromptHead);
  out += previous_summary.empty() ? std::string_view("(none)") : previous_summary;
  out += "\n\nAdditional instructions: ";
  out += instructions.empty() ? std::string_view("(none)") : instructions;
  out += "\n\nConversation to summarize:\n---\n";
  out += kept.empty() ? std::string_view("(no messages)") : kept;
  out += kPromptTail;
  return out;
}

runtime::Task<base::Result<std::string>> complete_summary(std::shared_ptr<llm::CompletionModel> model,
                                                          std::string prompt, base::Nanos limit) {
  // Taken before the prompt is moved into the request, because the failure log further down still
  // needs it.
  const size_t prompt_len = prompt.size();
  if (prompt_len > kLargeSummaryPrompt) {
    kLog.warn("generate_summary: prompt is very large, may cause issues", {{"prompt_len", prompt_len}});
  }
  llm::CompletionRequest request;
  request.messages.push_back(llm::user_text(std::move(prompt)));
  request.max_tokens = kSummaryMaxTokens;
  // The result has two layers: the outer one is empty when the limit ran out, the inner one holds
  // the reply or the model's error. They must be tested in that order. The model pointer is held
  // by value, which keeps the model alive while this waits.
  auto reply = co_await runtime::with_timeout(limit, model->complete(std::move(request)));
  if (!reply) {
    // Whole seconds, rounded down: the default limit reads "300s", and 1.5 seconds would read
    // "1s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return base::fail("compaction completion call timed out after " + std::to_string(seconds) + "s");
  }
  if (!reply->has_value()) {
    const llm::CompletionError& error = reply->error();
    kLog.debug("generate_summary: completion call failed",
               {{"error", error.message},
                {"error_debug",
                 "CompletionError { status: " + std::to_string(error.status) + ", message: " + error.message + " }"},
                {"prompt_len", prompt_len}});
    co_return base::fail("compaction completion call failed: " + error.message);
  }
  // Owns the text, since the trimmed summary below is only a view into it.
  const std::string text((*reply)->message.text());
  const std::string_view summary = base::trim(text);
  if (summary.empty()) co_return base::fail("LLM returned an empty summary");
  co_return std::string(summary);
}

bool is_checklist_call(std::string_view tool_name) { return tools::traits_of(tool_name).checklist; }

std::optional<std::string> open_todo_checklist(const base::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const base::Json* todos = base::get_array(arguments, "todos");
  if (todos == nullptr || todos->empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> items;
  for (const base::Json& item : *todos) {
    auto content = item.is_object() ? base::get_string(item, "content") : std::nullopt;
    auto status = item.is_object() ? base::get_string(item, "status") : std::nullopt;
    // One unreadable item rejects the whole list, so a partial checklist is not produced.
    if (!content || !status) return std::nullopt;
    items.emplace_back(std::string(base::trim(*content)), std::move(*status));
  }
  bool open = false;
  // Any status other than "completed" keeps the list open, an unknown one included.
  for (const auto& item : items) open = open || item.second != "completed";
  if (!open) return std::nullopt;
  std::string out;
  for (const auto& [content, status] : items) {
    if (!out.empty()) out += "\n";
    // An unknown status is shown as not started. Items A "completed" and B "in_progress" give "-
    // [x] A" and "- [~] B" on two lines.
    out += status == "completed" ? "- [x] " : status == "in_progress" ? "- [~] " : "- [ ] ";
    out += content;
  }
  return out;
}

std::string checklist_note(std::string_view checklist) {
  std::string out = "\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n";
  out += checklist;
  return out;
}

}  // namespace agent::history
