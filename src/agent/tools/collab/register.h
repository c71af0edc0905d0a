// The collaboration tools of one run, made for the agent's build record: the
// todo checklist, ask, the proposal cards, search_memory, workspace,
// channels and project_chat. The assembly places each at its own position
// in the toolset (they stand between other families' tools), so the family
// offers one maker per tool rather than one register call. Made on the
// loop while the run is set up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"

namespace agent::tools::collab {

using CollabToolPtr = std::shared_ptr<AgentTool>;

// Questions one ask may carry: one in an onboarding session, else five.
inline constexpr uint32_t kMaxQuestions = 5;
inline constexpr uint32_t kOnboardingMaxQuestions = 1;

// What every collaboration tool of a run is made from.
struct CollabContext {
  manager::WorkspaceManagerClient client;
  RunIds ids;
  std::shared_ptr<PauseCheckpoints> checkpoints;
  std::string project_id;  // empty: the chat has no project
};

CollabToolPtr make_todo();
CollabToolPtr make_ask(const CollabContext& context, uint32_t max_questions);
// `interactive`: a person is in the chat to answer a secret card.
CollabToolPtr make_workspace(const CollabContext& context, bool interactive);
CollabToolPtr make_search_memory(const CollabContext& context);
CollabToolPtr make_channels(const CollabContext& context);
CollabToolPtr make_project_chat(const CollabContext& context);
CollabToolPtr make_save_project_instructions(const CollabContext& context);

// The three proposal tools, each with its own copy of the run's context.
struct ProposalToolSet {
  CollabToolPtr update_project_instructions;
  CollabToolPtr suggest_action;  // its actions follow whether the chat has a project
  CollabToolPtr save_skill;
};
ProposalToolSet make_proposals(const CollabContext& context, bool in_project);

}  // namespace agent::tools::collab
