#include "agent/turn_recovery/final_turn.h"

#include <string>

#include "telemetry/log.h"

namespace agent::turn_recovery {
namespace {

const telemetry::Logger log{"agent::turn_recovery::final_turn"};

// Limits below this leave no room for a closing turn worth forcing.
constexpr uint64_t kSmallestLimitWithFinalTurn = 4;

}  // namespace

uint64_t last_turn_for_limit(uint64_t turn_limit) {
  if (turn_limit < kSmallestLimitWithFinalTurn) return std::numeric_limits<uint64_t>::max();
  return turn_limit - 1;
}

bool FinalTurnHook::observes(llm::HookEventKind kind) const { return kind == llm::HookEventKind::ModelRequest; }

llm::ModelRequestAnswer FinalTurnHook::rewrite(const llm::ModelRequestDispatch& dispatch) const {
  // The largest index stands for "no final turn", which no turn reaches.
  if (last_turn_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  if (dispatch.turn < last_turn_) return std::nullopt;
  log.info("turn budget nearly spent, asking for a status report", {{"turn", dispatch.turn}});
  llm::CompletionRequest request = dispatch.request;
  // The definitions stay so the history's earlier calls still make sense.
  request.tool_choice = llm::ToolChoice{llm::ToolChoice::Kind::None, {}};
  request.messages.push_back(llm::user_text(std::string(kFinalTurnMessage)));
  return request;
}

runtime::Task<llm::ModelRequestAnswer> FinalTurnHook::on_model_request(llm::RunContext&,
                                                                       const llm::ModelRequestDispatch& dispatch) {
  co_return rewrite(dispatch);
}

}  // namespace agent::turn_recovery
