// FinalTurnHook: once the run reaches its last turns, every model request goes
// out with tool choice "none" and a closing user message asking the model to
// report where it stands, so a run that runs out of turns still ends with an
// answer instead of a dangling tool call.
//
// Pushed last on every run's hook stack. Holds only its turn index; lives on
// the loop; never waits.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "llm/hook.h"

namespace agent::turn_recovery {

inline constexpr std::string_view kFinalTurnMessage =
    "You have reached the step limit for this run and cannot call more tools. Reply now with what you finished, "
    "what is left, and anything the user needs to know to continue.";

// The index from which requests are changed, for a loop turn limit: limit - 1
// when the limit is at least 4, else a value no turn reaches.
uint64_t last_turn_for_limit(uint64_t turn_limit);

class FinalTurnHook final : public llm::RunHook {
 public:
  explicit FinalTurnHook(uint64_t last_turn) : last_turn_(last_turn) {}

  uint64_t last_turn() const { return last_turn_; }

  bool observes(llm::HookEventKind kind) const override;
  runtime::Task<llm::ModelRequestAnswer> on_model_request(llm::RunContext& ctx,
                                                          const llm::ModelRequestDispatch& dispatch) override;

  // The request as this hook would send it (nullopt: unchanged).
  llm::ModelRequestAnswer rewrite(const llm::ModelRequestDispatch& dispatch) const;

 private:
  uint64_t last_turn_ = std::numeric_limits<uint64_t>::max();
};

}  // namespace agent::turn_recovery
