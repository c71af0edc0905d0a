/*
 * Maps a run's kind and its session facts onto one record by plain assignments. Order matters in
 * one place: proposals must be set before save_project_instructions, which reads it.
 */
#include "runner/build_inputs.h"

namespace runner {

BuildInputs decide_build_inputs(const RunKind& kind, const BuildFacts& facts) {
  BuildInputs in;
  // The names cross here: the kind's unattended flag becomes restricted, while the record's
  // unattended flag means a schedule.
  in.restricted = kind.unattended;
  in.unattended = kind.schedule;
  // Flow is tested first, so a flow run on an onboarding session gets the flow prompt and 25
  // turns.
  if (kind.flow) {
    in.prompt = BuiltinPrompt::FlowExecution;
    in.turn_budget = kFlowTurnBudget;
  } else if (facts.onboarding) {
    in.prompt = BuiltinPrompt::Onboarding;
  }
  in.load_skill = !in.restricted;
  in.subagents = !in.restricted;
  in.proposals = kind.interactive && !kind.schedule && facts.has_message;
  in.save_project_instructions = facts.onboarding && in.proposals;
  in.steering = !in.restricted && !kind.schedule && facts.has_message;
  in.project_chat = !in.restricted && facts.has_project;
  in.channels = !in.restricted && !kind.slack;
  in.summary = !in.restricted && facts.has_compaction;
  in.instructions_in_context = !in.restricted;
  in.skills_for_model = !facts.onboarding;
  return in;
}

}  // namespace runner
