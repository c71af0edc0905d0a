/*
 * Builds and edits the step list of a run and turns it into the form that is stored. The push
 * functions look only at the last step: text joins it when the type matches and otherwise starts a
 * new one, so a tool call between two texts keeps them apart. Results are then written into
 * existing tool-call steps, by index or by searching from the end. Indexes stay valid because the
 * editing functions append and never remove; steps_for_persist filters a copy.
 */
#include "runner/run_steps.h"

#include <utility>

#include "agent/tools/frame/tool_traits.h"
#include "base/utf8.h"

namespace runner::run_steps {
namespace {

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

bool is_unstored(const Step& step) { return is_unstored_tool(step.name()); }

// Name and arguments stay empty, which suits message and thought steps.
Step make_step(std::string_view type, std::string_view content) {
  Step step;
  step.set_type(std::string(type));
  step.set_content(std::string(content));
  return step;
}

}  // namespace

// The name is trimmed before the lookup, so " load_skill " is treated like "load_skill".
bool is_unstored_tool(std::string_view name) { return agent::tools::traits_of(base::trim(name)).unstored; }

void push_message_step(Steps& steps, std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return;
  if (!steps.empty() && steps.back().type() == kMessage) {
    std::string* content = steps.back().mutable_content();
    // An existing but empty message step gets no leading line feed.
    if (!content->empty()) content->push_back('\n');
    content->append(trimmed);
    return;
  }
  steps.push_back(make_step(kMessage, trimmed));
}

void flush_text_segment(Steps& steps, std::string& segment) {
  if (segment.empty()) return;
  // The buffer is emptied before the push, so a blank segment is discarded as well and not carried
  // into the next one.
  const std::string text = std::exchange(segment, std::string());
  push_message_step(steps, text);
}

void push_reasoning_step(Steps& steps, std::string_view text) {
  if (text.empty()) return;
  if (!steps.empty() && steps.back().type() == kThought) {
    steps.back().mutable_content()->append(text);
    return;
  }
  steps.push_back(make_step(kThought, text));
}

void set_tool_step_content(Steps& steps, std::optional<size_t> index, std::string_view result) {
  Step* target = nullptr;
  if (index) {
    // An index that is out of range or points at another type is ignored; there is no fallback to
    // the last call, which could give the result to the wrong tool.
    if (*index >= steps.size() || steps[*index].type() != kToolCall) return;
    target = &steps[*index];
  } else {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->type() == kToolCall) {
        target = &*it;
        break;
      }
    }
    if (target == nullptr) return;
  }
  target->set_content(std::string(result));
}

void push_final_message_step(Steps& steps, std::string_view final_text) {
  const std::string_view trimmed = base::trim(final_text);
  if (trimmed.empty()) return;
  if (!steps.empty() && steps.back().type() == kMessage) {
    const std::string_view last = base::trim(steps.back().content());
    // Streaming has usually delivered the answer already: "line one\nline two" ends with "line
    // two", so nothing is added.
    if (last.ends_with(trimmed)) return;  // also covers equality
  }
  steps.push_back(make_step(kMessage, trimmed));
}

void fill_last_empty_tool_content(Steps& steps, std::string_view text) {
  if (steps.empty() || is_blank(text)) return;
  Step& last = steps.back();
  // Blankness is judged on trimmed text, but the text itself is stored untrimmed.
  if (last.type() == kToolCall && is_blank(last.content())) last.set_content(std::string(text));
}

void mark_interrupted_tools(Steps& steps, std::unordered_map<std::string, size_t> pending) {
  for (const auto& [id, index] : pending) {
    if (index >= steps.size()) continue;
    Step& step = steps[index];
    // Tests for empty, not blank: a call that returned " " did return and keeps its result.
    if (step.type() == kToolCall && step.content().empty()) step.set_content(std::string(kInterruptedText));
  }
}

std::string cut_stored_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may fall short of the limit to keep a character whole, so the count uses the kept
  // size. With limit 4, "abcé" has 5 bytes, keeps "abc" and reports 2. The marker comes on top of
  // the limit.
  const std::string_view kept = base::truncate_utf8(text, limit);
  std::string out(kept);
  out += "\n...[truncated ";
  out += std::to_string(text.size() - kept.size());
  out += " chars]";
  return out;
}

Steps steps_for_persist(const Steps& steps, bool keep_pending) {
  Steps out;
  out.reserve(steps.size());
  for (const Step& step : steps) {
    // Filtering happens before the trailing check below, so that check sees the last step that
    // will really be stored.
    if (is_unstored(step)) continue;
    Step stored;
    stored.set_type(step.type());
    stored.set_name(step.name());
    stored.set_arguments(cut_stored_text(step.arguments()));
    stored.set_content(cut_stored_text(step.content()));
    out.push_back(std::move(stored));
  }
  // Only the last step can be dropped; a blank call with a later step behind it stays.
  if (!keep_pending && !out.empty() && out.back().type() == kToolCall && is_blank(out.back().content())) {
    out.pop_back();
  }
  return out;
}

Steps steps_from_agent_run(const proto::AgentRun& run) {
  Steps out;
  for (const proto::AgentRunStep& s : run.steps()) {
    if (is_unstored_tool(s.name())) continue;
    Step step;
    step.set_type(s.type());
    step.set_name(s.name());
    step.set_arguments(s.arguments());
    step.set_content(s.content());
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace runner::run_steps
