#include "agent/turn_recovery/turn_recovery.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "llm/tool_arguments.h"
#include "telemetry/log.h"

namespace agent::turn_recovery {
namespace {

const telemetry::Logger log{"agent::turn_recovery"};

std::string_view reason_name(llm::InvalidToolCall::Reason reason) {
  switch (reason) {
    case llm::InvalidToolCall::Reason::UnknownTool: return "UnknownTool";
    case llm::InvalidToolCall::Reason::NotAllowedByToolChoice: return "NotAllowedByToolChoice";
    case llm::InvalidToolCall::Reason::UnparsableArguments: return "UnparsableArguments";
    case llm::InvalidToolCall::Reason::ArgumentsTooDeep: return "ArgumentsTooDeep";
  }
  // Reached only by a value outside the four cases; without it the function would run off its end,
  // which is undefined behaviour.
  return "UnknownTool";
}

// Same length and equal once ASCII A-Z are folded: "Read" finds "read", but
// nothing beyond ASCII folds and nothing is trimmed.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, so an empty list gives an empty string
    // and a single item stands alone.
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

bool has_substance(const llm::ModelTurnFinished& turn) {
  return !turn.tool_calls.empty() || !base::trim(turn.text).empty();
}

}  // namespace

std::vector<std::string> pending_items(const base::Json& arguments) {
  // Read with the tool's own field rules: every item needs a string content
  // and a string status, or the arguments are no checklist at all.
  const base::Json* todos = arguments.is_object() ? base::get_array(arguments, "todos") : nullptr;
  if (todos == nullptr) return {};
  std::vector<std::string> pending;
  for (const base::Json& item : *todos) {
    // One malformed item discards the steps gathered before it too: a valid pending "a" followed
    // by an item without a status gives an empty list, not {"a"}.
    if (!item.is_object()) return {};
    auto content = base::get_string(item, "content");
    auto status = base::get_string(item, "status");
    if (!content || !status) return {};
    // Blank content is kept as an empty string, so such a step still counts as pending in
    // decide_turn.
    if (*status == "pending") pending.emplace_back(base::trim(*content));
  }
  return pending;
}

std::string unknown_tool_answer(std::string_view name, const std::vector<std::string>& allowed) {
  std::string out = "There is no tool named `";
  out += name;
  out += "` in this run. Available tools: ";
  out += join(allowed, ", ");
  out += ".";
  return out;
}

std::string send_back_message(const std::vector<std::string>& pending) {
  return "That reply was held back and the user has not seen it, because your checklist still has steps you have "
         "not started: " +
         join(pending, "; ") +
         ". If the task is not finished, carry on with them now. If it is finished, or you stopped because you need "
         "something from the user, or the steps no longer apply, update the checklist and then give your reply "
         "again in full: the user sees only your next message, so do not refer to the one held back.";
}

bool TurnRecoveryHook::observes(llm::HookEventKind kind) const {
  return kind == llm::HookEventKind::InvalidToolCall || kind == llm::HookEventKind::ModelTurnFinished ||
         kind == llm::HookEventKind::ToolCall;
}

void TurnRecoveryHook::record_checklist(llm::Scratchpad& pad, const llm::ToolCallDispatch& call) {
  if (call.name != kTodoToolName) return;
  // Recorded at dispatch, before the tool runs, so the list holds even when
  // the todo call itself fails; unparsable text keeps the earlier list.
  auto parsed = llm::parse_bounded(call.arguments);
  if (!parsed) return;
  // Replaces the earlier list and merges nothing, so JSON that parses but is no checklist clears
  // the steps. The send-back marker is left alone: a new checklist does not earn a second
  // send-back.
  pad.insert(PendingTodos{pending_items(*parsed)});
}

llm::InvalidToolCallAnswer TurnRecoveryHook::answer_invalid_call(const llm::InvalidToolCall& call) {
  using Reason = llm::InvalidToolCall::Reason;
  // Arguments the loop cannot read get the loop's own answer.
  if (call.reason == Reason::UnparsableArguments || call.reason == Reason::ArgumentsTooDeep) return {};
  // Sorted in a copy, as the event is const. The order fixes both the listing and the match below:
  // with "Read" and "read" both present, a call of "READ" gets "Read", since capitals come first
  // in byte order.
  std::vector<std::string> allowed = call.tool_names;
  std::sort(allowed.begin(), allowed.end());
  log.warn("model called a tool this run does not have",
           {{"tool", call.name}, {"reason", telemetry::Bare{std::string(reason_name(call.reason))}}});
  for (const std::string& name : allowed) {
    if (same_name_ignoring_ascii_case(call.name, name)) {
      return {llm::InvalidToolCallAnswer::Kind::RunAs, name};
    }
  }
  return {llm::InvalidToolCallAnswer::Kind::Answer, unknown_tool_answer(call.name, allowed)};
}

// The order of the checks matters. Tool calls are accepted first, then blank text is handled, and
// only a reply with text reaches the checklist, so a blank turn cannot use up the single
// send-back. An answer built from {} accepts the turn.
llm::ModelTurnAnswer TurnRecoveryHook::decide_turn(llm::Scratchpad& pad, const llm::ModelTurnFinished& turn) {
  using Kind = llm::ModelTurnAnswer::Kind;
  if (!turn.tool_calls.empty()) return {};
  if (!has_substance(turn)) {
    // Counted over the whole run: after three empty turns anywhere, the next
    // empty one is accepted and the run ends on it.
    const EmptyTurnRetries* before = pad.get<EmptyTurnRetries>();
    // Attempts count from 1: the first three blank turns get 1, 2 and 3 and are retried, the
    // fourth gets 4, which exceeds the limit of 3. The old value is read before the insert below
    // replaces it.
    const uint32_t attempt = before == nullptr ? 1 : before->count + 1;
    pad.insert(EmptyTurnRetries{attempt});
    if (attempt > kMaxEmptyTurnRetries) return {};
    log.warn("final response was empty, retrying the turn", {{"attempt", attempt}, {"turn", turn.turn}});
    return {Kind::Retry, {}};
  }
  const PendingTodos* pending = pad.get<PendingTodos>();
  if (pending == nullptr || pending->items.empty()) return {};
  if (pad.get<SentBackToChecklist>() != nullptr) return {};
  pad.insert(SentBackToChecklist{});
  log.info("final answer left checklist steps unstarted, sending the model back once",
           {{"turn", turn.turn}, {"pending", pending->items.size()}});
  return {Kind::RetryWithMessage, send_back_message(pending->items)};
}

runtime::Task<llm::ToolCallAnswer> TurnRecoveryHook::on_tool_call(llm::RunContext& ctx,
                                                                  const llm::ToolCallDispatch& call) {
  record_checklist(ctx.scratchpad, call);
  // The hook only watches tool calls: the dispatch goes on whether or not a checklist was
  // recorded.
  co_return llm::ToolCallAnswer::go_on();
}

runtime::Task<llm::InvalidToolCallAnswer> TurnRecoveryHook::on_invalid_tool_call(llm::RunContext&,
                                                                                 const llm::InvalidToolCall& call) {
  co_return answer_invalid_call(call);
}

runtime::Task<llm::ModelTurnAnswer> TurnRecoveryHook::on_model_turn_finished(llm::RunContext& ctx,
                                                                             const llm::ModelTurnFinished& turn) {
  co_return decide_turn(ctx.scratchpad, turn);
}

}  // namespace agent::turn_recovery
