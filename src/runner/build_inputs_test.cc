// What a run's agent build gets, by run kind and session: one row per case.
#include "runner/build_inputs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace runner {
namespace {

TEST(BuildInputs, DecisionTable) {
  struct Case {
    // Printed with a failed expectation, as the rows share the same assertion lines.
    const char* name;
    std::optional<std::string> kind;
    BuildFacts facts;
    // restricted, prompt, budget, load_skill, proposals, save_instructions, steering, project_chat, channels,
    // summary, skills_for_model
    bool restricted;
    BuiltinPrompt prompt;
    uint64_t budget;
    bool proposals, save_instructions, steering, project_chat, channels, summary, skills_for_model;
  };
  // Fields go by position: onboarding, has_project, has_message, has_compaction. With only
  // onboarding off, a feature that a plain row expects to be off is off because of the kind.
  const BuildFacts plain{false, true, true, true};
  // has_compaction is false here, so these rows expect no summary whatever the kind.
  const BuildFacts onboarding{true, true, true, false};
  // Budgets are written as numbers rather than as the header's constants, so changing a constant
  // fails here until the rows are changed too.
  const std::vector<Case> cases = {
      {"chat", std::nullopt, plain, false, BuiltinPrompt::None, 100, true, false, true, true, true, true, true},
      {"flow (blanks around) on an onboarding session", " flow ", onboarding, true, BuiltinPrompt::FlowExecution, 25,
       false, false, false, false, false, false, false},
      {"slack guest", "slack_guest", plain, true, BuiltinPrompt::None, 100, false, false, false, false, false, false,
       true},
      {"slack channel", "slack_channel", plain, false, BuiltinPrompt::None, 100, true, false, true, true, false, true,
       true},
      {"a leading blank is no Slack run", " slack", plain, false, BuiltinPrompt::None, 100, true, false, true, true,
       true, true, true},
      {"schedule onboarding: prompt but no proposal, so no instructions tool", "schedule", onboarding, false,
       BuiltinPrompt::Onboarding, 100, false, false, false, true, true, false, false},
      {"onboarding chat", std::nullopt, onboarding, false, BuiltinPrompt::Onboarding, 100, true, true, true, true, true,
       false, false},
      {"no stored message: no proposal, no steering", std::nullopt, BuildFacts{false, false, false, false}, false,
       BuiltinPrompt::None, 100, false, false, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    // Going through RunKind::of puts the reading of the kind string under test as well: " flow "
    // still counts as a flow, while " slack" is treated as an ordinary chat and keeps its
    // channels.
    const BuildInputs in = decide_build_inputs(RunKind::of(c.kind), c.facts);
    EXPECT_EQ(in.restricted, c.restricted) << c.name;
    EXPECT_EQ(in.prompt, c.prompt) << c.name;
    EXPECT_EQ(in.turn_budget, c.budget) << c.name;
    // load_skill and subagents have no expected value of their own in a row; both must be the
    // opposite of restricted, so the Slack guest row expects them off.
    EXPECT_EQ(in.load_skill, !c.restricted) << c.name;
    EXPECT_EQ(in.subagents, !c.restricted) << c.name;
    EXPECT_EQ(in.proposals, c.proposals) << c.name;
    // Onboarding alone is not enough: the schedule row has the onboarding prompt, but its
    // proposals are off, so this is false too.
    EXPECT_EQ(in.save_project_instructions, c.save_instructions) << c.name;
    EXPECT_EQ(in.steering, c.steering) << c.name;
    EXPECT_EQ(in.project_chat, c.project_chat) << c.name;
    EXPECT_EQ(in.channels, c.channels) << c.name;
    EXPECT_EQ(in.summary, c.summary) << c.name;
    EXPECT_EQ(in.skills_for_model, c.skills_for_model) << c.name;
  }
}

}  // namespace
}  // namespace runner
