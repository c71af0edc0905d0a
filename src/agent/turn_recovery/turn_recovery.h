// TurnRecoveryHook: keeps a run going when the model goes astray. It maps a
// miscased tool name onto the real tool, answers a call of a tool the run does
// not have with the list of those it has, retries empty model turns (three
// per run), and sends a final answer back once while the model's own
// checklist still has steps it never started.
//
// Pushed second on every run's hook stack. Stateless itself: what it
// remembers lives in the run's scratchpad. Lives on the loop; never waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "llm/hook.h"

namespace agent::turn_recovery {

// Scratchpad values of one run.
struct PendingTodos {
  std::vector<std::string> items;  // pending steps of the newest todo call
};
struct EmptyTurnRetries {
  uint32_t count = 0;
};
struct SentBackToChecklist {};

inline constexpr uint32_t kMaxEmptyTurnRetries = 3;
inline constexpr std::string_view kTodoToolName = "todo";

// The trimmed contents of the items whose status is exactly "pending", in
// order, from a todo call's arguments ({"todos":[{"content","status"}...]});
// empty when the value is not such a record.
std::vector<std::string> pending_items(const base::Json& arguments);

// "There is no tool named `{name}` in this run. Available tools: {a, b}."
std::string unknown_tool_answer(std::string_view name, const std::vector<std::string>& allowed);

// The message that sends a held-back final answer to the unstarted steps.
std::string send_back_message(const std::vector<std::string>& pending);

class TurnRecoveryHook final : public llm::RunHook {
 public:
  bool observes(llm::HookEventKind kind) const override;

  runtime::Task<llm::ToolCallAnswer> on_tool_call(llm::RunContext& ctx, const llm::ToolCallDispatch& call) override;
  runtime::Task<llm::InvalidToolCallAnswer> on_invalid_tool_call(llm::RunContext& ctx,
                                                                 const llm::InvalidToolCall& call) override;
  runtime::Task<llm::ModelTurnAnswer> on_model_turn_finished(llm::RunContext& ctx,
                                                             const llm::ModelTurnFinished& turn) override;

  // The synchronous decisions behind the callbacks, for callers and tests
  // that hold no loop.
  static void record_checklist(llm::Scratchpad& pad, const llm::ToolCallDispatch& call);
  static llm::InvalidToolCallAnswer answer_invalid_call(const llm::InvalidToolCall& call);
  static llm::ModelTurnAnswer decide_turn(llm::Scratchpad& pad, const llm::ModelTurnFinished& turn);
};

}  // namespace agent::turn_recovery
