#include "agent/pii/reveal_hook.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "agent/history/truncate.h"
#include "agent/pii/placeholders.h"
#include "base/json.h"
#include "llm/tool_arguments.h"
#include "telemetry/log.h"

namespace agent::pii {
namespace {

const telemetry::Logger log{"agent::pii"};

// One part of a result as it goes to the manager, and how it comes back.
struct Pending {
  size_t part = 0;                     // index in the outcome's content
  bool was_json = false;               // a JSON part, sent as its compact text
  std::string text;                    // as sent
  bool changed = false;                // cut or images taken out before sending
  std::vector<llm::ImagePart> images;  // taken out of the text
};

// The size rule: over-long text loses its inline images; what is still too
// long is cut, with the history's truncation note.
void fit_for_protection(Pending& p, std::string_view tool) {
  if (p.text.size() <= kProtectWholeMaxBytes) return;
  if (carries_inline_image(p.text)) {
    SplitImages split = take_out_images(p.text);
    log.debug("taking inline images out of a large tool result before protecting it",
              {{"tool", tool}, {"bytes", p.text.size()}, {"images", split.images.size()}});
    p.text = std::move(split.text);
    p.images = std::move(split.images);
    p.changed = true;
  }
  if (p.text.size() > kProtectWholeMaxBytes) {
    p.text = history::truncate_tool_result(p.text, kProtectCutBytes);
    p.changed = true;
  }
}

}  // namespace

PiiRevealHook::PiiRevealHook(manager::WorkspaceManagerClient client, std::shared_ptr<TraceSpans> trace)
    : PiiRevealHook(std::move(client), std::move(trace), Options{}) {}

PiiRevealHook::PiiRevealHook(manager::WorkspaceManagerClient client, std::shared_ptr<TraceSpans> trace, Options options)
    : client_(std::move(client)), trace_(std::move(trace)), options_(std::move(options)) {}

bool PiiRevealHook::observes(llm::HookEventKind kind) const { return kind == llm::HookEventKind::ToolCall; }

bool PiiRevealHook::is_code_tool(std::string_view name) const {
  return std::find(options_.code_tools.begin(), options_.code_tools.end(), name) != options_.code_tools.end();
}

runtime::Task<llm::ToolCallAnswer> PiiRevealHook::on_tool_call(llm::RunContext&, const llm::ToolCallDispatch& call) {
  if (keeps_placeholders(call.name, call.arguments)) co_return llm::ToolCallAnswer::go_on();
  if (!contains_placeholder(call.arguments)) co_return llm::ToolCallAnswer::go_on();
  auto arguments = llm::parse_bounded(call.arguments);
  if (!arguments) co_return llm::ToolCallAnswer::go_on();
  // Code arguments that are not an object have no member to carry values in;
  // splicing values into them is what must never happen, so they run as written.
  const bool as_environment = is_code_tool(call.name);
  if (as_environment && !arguments->is_object()) co_return llm::ToolCallAnswer::go_on();

  std::unique_ptr<TraceSpans::Span> span = trace_ ? trace_->span("pii_reveal", call.name) : nullptr;
  // Built by push_back: g++ 12 miscompiles a braced list inside a coroutine.
  std::vector<std::string> request;
  request.push_back(call.arguments);
  auto answer = co_await client_.reveal_pii(std::move(request));
  if (!answer) {
    std::string error = answer.error().to_string();
    if (span) span->set_error(error);
    log.warn("could not reveal PII placeholders", {{"tool", call.name}, {"error", error}});
    co_return llm::ToolCallAnswer::skip(std::string(kRevealFailedText));
  }
  if (span) span->meta("values", static_cast<uint64_t>(answer->values().size()));
  if (answer->values().empty()) co_return llm::ToolCallAnswer::go_on();

  RevealedValues values(answer->values().begin(), answer->values().end());
  if (as_environment) {
    reveal_as_environment(*arguments, values);
  } else {
    reveal_strings(*arguments, values);
  }
  revealed_calls_.insert(call.call_id);
  co_return llm::ToolCallAnswer::rewrite(base::to_compact(*arguments));
}

runtime::Task<llm::ToolOutcomeAnswer> PiiRevealHook::on_tool_outcome(llm::RunContext&,
                                                                     const llm::ToolCallOutcome& outcome) {
  auto found = revealed_calls_.find(outcome.call.call_id);
  if (found == revealed_calls_.end()) co_return std::nullopt;
  revealed_calls_.erase(found);

  // Every text of the result is protected, whatever else it carries: a
  // result with an image beside its text gets no pass.
  const auto& content = outcome.output.content;
  std::vector<Pending> pending;
  for (size_t i = 0; i < content.size(); ++i) {
    Pending p;
    p.part = i;
    if (const auto* text = std::get_if<llm::TextPart>(&content[i])) {
      if (text->text.empty()) continue;
      p.text = text->text;
    } else if (const auto* json = std::get_if<llm::JsonPart>(&content[i])) {
      p.was_json = true;
      p.text = base::to_compact(json->value);
    } else {
      continue;
    }
    fit_for_protection(p, outcome.call.name);
    pending.push_back(std::move(p));
  }
  if (pending.empty()) co_return std::nullopt;

  std::vector<std::string> texts;
  uint64_t bytes = 0;
  for (const Pending& p : pending) {
    texts.push_back(p.text);
    bytes += p.text.size();
  }
  std::unique_ptr<TraceSpans::Span> span = trace_ ? trace_->span("pii_protect", outcome.call.name) : nullptr;
  if (span) span->meta("bytes", bytes);
  auto answer = co_await client_.protect_pii(std::move(texts));
  if (answer && answer->texts().empty()) co_return std::nullopt;  // the manager found nothing to replace
  if (answer && static_cast<size_t>(answer->texts().size()) != pending.size()) {
    answer = base::fail("the manager answered " + std::to_string(answer->texts().size()) + " texts for " +
                        std::to_string(pending.size()));
  }
  if (!answer) {
    std::string error = answer.error().to_string();
    if (span) span->set_error(error);
    log.warn("could not protect PII in tool result", {{"tool", outcome.call.name}, {"error", error}});
    std::vector<llm::ToolResultContent> withheld;
    withheld.push_back(llm::TextPart{std::string(kProtectFailedText)});
    co_return withheld;
  }

  bool same = true;
  for (size_t i = 0; i < pending.size(); ++i) {
    same = same && !pending[i].changed && answer->texts(static_cast<int>(i)) == pending[i].text;
  }
  if (same) co_return std::nullopt;

  std::vector<llm::ToolResultContent> replaced;
  size_t next = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (next >= pending.size() || pending[next].part != i) {
      replaced.push_back(content[i]);
      continue;
    }
    Pending& p = pending[next];
    std::string protected_text = answer->texts(static_cast<int>(next));
    ++next;
    if (p.was_json && !p.changed) {
      auto parsed = llm::parse_bounded(protected_text);
      if (parsed) {
        replaced.push_back(llm::JsonPart{std::move(*parsed)});
        continue;
      }
    }
    replaced.push_back(llm::TextPart{std::move(protected_text)});
    for (auto& image : p.images) replaced.push_back(std::move(image));
  }
  co_return replaced;
}

}  // namespace agent::pii
