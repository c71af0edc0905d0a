/*
 * Shrinks the oversized requests of a long run by swapping their older messages for a summary
 * written by a model. prepare() first applies the summary stored in the scratchpad and measures
 * the rewritten request. If that is still too large, choose_cut() picks the first message to keep,
 * transcript() turns the messages before it into text, and the model's answer is stored and
 * applied. The stored count indexes the list as it came in, before any replacement, so each
 * request of a run must carry the same list, grown only at its end.
 */
#include "agent/mid_run/mid_run.h"

#include <algorithm>

#include "agent/history/budget.h"
#include "agent/history/conversion.h"
#include "agent/history/truncate.h"
#include "base/saturating.h"
#include "telemetry/log.h"

namespace agent::mid_run {
namespace {

const telemetry::Logger kLog{"agent::mid_run"};

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative held, and an alternative that none of them takes fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void line(std::string& out, std::string_view speaker, std::string_view text) {
  out += history::compaction_transcript_line(speaker, text);
  out += "\n";
}

std::string result_text(const llm::ToolResultPart& result) {
  std::string text;
  for (size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) text += "\n";
    std::visit(Overloaded{
                   [&](const llm::TextPart& p) { text += p.text; },
                   [&](const llm::ImagePart&) { text += "[image]"; },
                   [&](const llm::JsonPart& p) { text += base::to_compact(p.value); },
               },
               result.content[i]);
  }
  return history::truncate_tool_result(text, kTranscriptToolLimit);
}

// Cutting at a tool result would keep the result while its call goes into the summary, so one such
// part rules the whole user message out. Assistant messages qualify even when they hold calls,
// since the results come after them and are kept too.
bool is_valid_cut(const llm::Message& message) {
  if (std::holds_alternative<llm::SystemMessage>(message)) return false;
  if (const auto* u = std::get_if<llm::UserMessage>(&message)) {
    return std::none_of(u->content.begin(), u->content.end(),
                        [](const llm::UserPart& p) { return std::holds_alternative<llm::ToolResultPart>(p); });
  }
  return true;
}

bool starts_with_system(std::span<const llm::Message> messages) {
  return !messages.empty() && std::holds_alternative<llm::SystemMessage>(messages.front());
}

// ⌊a × pct / 100⌋ without overflow.
uint64_t percent_of(uint64_t a, uint64_t pct) { return a / 100 * pct + a % 100 * pct / 100; }

}  // namespace

std::string transcript(std::span<const llm::Message> messages) {
  std::string out;
  for (const llm::Message& message : messages) {
    std::visit(
        Overloaded{
            [](const llm::SystemMessage&) {},
            [&](const llm::UserMessage& m) {
              for (const auto& part : m.content) {
                std::visit(Overloaded{
                               [&](const llm::TextPart& p) { line(out, "user", p.text); },
                               [&](const llm::ToolResultPart& p) { line(out, "tool_result", result_text(p)); },
                               [&](const llm::ImagePart&) { line(out, "user", "[attachment]"); },
                           },
                           part);
              }
            },
            [&](const llm::AssistantMessage& m) {
              for (const auto& part : m.content) {
                if (const auto* t = std::get_if<llm::TextPart>(&part)) {
                  line(out, "assistant", t->text);
                } else if (const auto* c = std::get_if<llm::ToolCallPart>(&part)) {
                  line(out, "tool_call",
                       c->name + "(" + history::truncate_tool_result(c->arguments_text(), kTranscriptToolLimit) + ")");
                }
              }
            },
        },
        message);
  }
  return out;
}

std::optional<std::string> open_checklist_before(std::span<const llm::Message> messages, size_t cut) {
  for (size_t i = messages.size(); i-- > 0;) {
    const auto* a = std::get_if<llm::AssistantMessage>(&messages[i]);
    if (a == nullptr) continue;
    const llm::ToolCallPart* todo = nullptr;
    for (const auto& part : a->content) {
      if (const auto* c = std::get_if<llm::ToolCallPart>(&part); c != nullptr && history::is_checklist_call(c->name))
        todo = c;
    }
    if (todo == nullptr) continue;
    // Only the newest call counts. If it is kept verbatim the model still sees it, and falling
    // back to an older call would bring back an outdated list.
    if (i >= cut) return std::nullopt;
    auto checklist = history::open_todo_checklist(todo->arguments.value());
    if (!checklist) return std::nullopt;
    return history::checklist_note(*checklist);
  }
  return std::nullopt;
}

std::vector<llm::Message> apply(std::vector<llm::Message> messages, const MidRunSummary& summary) {
  const size_t k = starts_with_system(messages) ? 1 : 0;
  // The count includes the system message, so with k = 1 a count of 1 replaces nothing. The upper
  // bound also keeps the subtraction in the reserve below from wrapping: 4 messages, 2 summarized
  // and k = 1 give 4 - 2 + 1 + 1 = 4.
  if (summary.summary.empty() || summary.summarized_messages <= k || summary.summarized_messages > messages.size()) {
    return messages;
  }
  std::vector<llm::Message> out;
  out.reserve(messages.size() - summary.summarized_messages + k + 1);
  if (k == 1) out.push_back(std::move(messages.front()));
  out.push_back(llm::user_text(std::string(kSummaryHeader) + summary.summary));
  for (size_t i = summary.summarized_messages; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  return out;
}

llm::CompletionRequest with_summary(llm::CompletionRequest request, const MidRunSummary* summary) {
  if (summary != nullptr) request.messages = apply(std::move(request.messages), *summary);
  return request;
}

std::optional<size_t> choose_cut(std::span<const llm::Message> messages, size_t start, uint64_t keep_budget) {
  uint64_t sum = 0;
  bool found = false;
  size_t candidate = messages.size();
  size_t position = messages.size();
  while (position > start + 1) {
    --position;
    // Tokens of messages that cannot be a cut are added too, since they are kept along with the
    // cut before them. The budget matters only once a cut was found, so the newest valid one is
    // taken at any size.
    sum = base::saturating_add(sum, history::estimate_message_tokens(messages[position]));
    if (!is_valid_cut(messages[position])) continue;
    if (found && sum > keep_budget) break;
    found = true;
    candidate = position;
  }
  if (!found) return std::nullopt;
  return candidate;
}

runtime::Task<llm::CompletionRequest> prepare(llm::CompletionRequest request, llm::Scratchpad& scratchpad,
                                              Settings settings, std::string tools_json, Rewrite rewrite) {
  if (!settings.summary_model || settings.context_window == 0) co_return rewrite(std::move(request), tools_json);

  const MidRunSummary* stored = scratchpad.get<MidRunSummary>();
  const std::optional<MidRunSummary> previous = stored ? std::optional(*stored) : std::nullopt;
  const uint64_t threshold = percent_of(settings.context_window, settings.threshold_pct);
  // Works on a copy, so request.messages stays the full list that the cut and the stored count
  // index.
  llm::CompletionRequest candidate = rewrite(with_summary(request, previous ? &*previous : nullptr), tools_json);
  // The failed flag stops new attempts, yet the candidate already carries an earlier summary if
  // there is one.
  if (!history::request_exceeds(candidate.messages, tools_json, threshold) || (previous && previous->failed)) {
    co_return candidate;
  }

  const std::vector<llm::Message>& messages = request.messages;
  const size_t n = messages.size();
  // Messages before start are covered by the previous summary, which goes into the new prompt as
  // text. The clamp to n keeps start in range when the list is shorter than the stored count.
  const size_t start =
      previous ? std::min<uint64_t>(previous->summarized_messages, n) : (starts_with_system(messages) ? 1 : 0);
  // Holds the earlier summary and count beside the flag, so later requests still get the old
  // replacement after a failed attempt.
  const MidRunSummary given_up{previous ? previous->summary : "", previous ? previous->summarized_messages : 0, true};
  const auto cut = choose_cut(messages, start, percent_of(settings.context_window, kKeepPercent));
  if (!cut) {
    scratchpad.insert(given_up);
    co_return candidate;
  }

  const std::string text = transcript(std::span(messages).subspan(start, *cut - start));
  std::string prompt = history::summary_prompt(previous ? previous->summary : "", kInstructions, text);
  auto summary =
      co_await history::complete_summary(settings.summary_model, std::move(prompt), settings.summary_time_limit);
  if (!summary) {
    kLog.warn("mid-run summary failed; request sent uncompacted", {{"error", summary.error().display()}});
    scratchpad.insert(given_up);
    co_return candidate;
  }
  if (auto note = open_checklist_before(messages, *cut)) *summary += *note;
  kLog.info("request still over the compaction threshold after clearing; summarized its older part",
            {{"summarized_messages", *cut},
             {"kept_messages", n - *cut},
             {"summary_len", summary->size()},
             {"context_window", settings.context_window}});
  // The count is absolute, not relative to start, because apply() drops messages from the front of
  // the full list.
  MidRunSummary fresh{std::move(*summary), *cut, false};
  llm::CompletionRequest prepared = rewrite(with_summary(request, &fresh), tools_json);
  scratchpad.insert(std::move(fresh));
  co_return prepared;
}

}  // namespace agent::mid_run
