// Which parts an agent build gets for a run: the decisions that follow from
// the run kind and the session (who can answer, whether there is a project,
// which built-in prompt), as one plain record the runner fills the build
// with. Pure; safe from any thread.
#pragma once

#include <cstdint>

#include "runner/run_kind.h"

namespace runner {

inline constexpr uint64_t kTurnBudget = 100;
inline constexpr uint64_t kFlowTurnBudget = 25;

enum class BuiltinPrompt { None, FlowExecution, Onboarding };

struct BuildInputs {
  bool restricted = false;  // a flow step or a Slack guest: file tools only
  bool unattended = false;  // a schedule started it: nobody watches the run
  BuiltinPrompt prompt = BuiltinPrompt::None;
  uint64_t turn_budget = kTurnBudget;
  bool load_skill = false;                 // the skill loader
  bool subagents = false;                  // the sub-agent tool
  bool proposals = false;                  // a person can answer proposal cards
  bool save_project_instructions = false;  // chooses the onboarding toolset
  bool steering = false;                   // messages sent during the run reach it
  bool project_chat = false;
  bool channels = false;
  bool summary = false;                  // the last compaction's summary in the prompt
  bool instructions_in_context = false;  // project instructions and learned skills
  bool skills_for_model = false;         // the run's skills reach the build (not for onboarding)

  bool operator==(const BuildInputs&) const = default;
};

struct BuildFacts {
  bool onboarding = false;   // the session is a project's setup thread
  bool has_project = false;  // the session names a project
  bool has_message = false;  // the turn answers a stored user message
  bool has_compaction = false;
};

BuildInputs decide_build_inputs(const RunKind& kind, const BuildFacts& facts);

}  // namespace runner
