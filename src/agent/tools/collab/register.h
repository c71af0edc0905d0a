// The collaboration tools of one run: the todo checklist, ask, the proposal
// cards, search_memory, workspace, channels and project_chat. The family's
// maker gives those the run asks for; the assembly places each at its own
// position in the toolset (they stand between other families' tools). Made
// on the loop while the run is set up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"
#include "agent/tools/frame/run_context.h"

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

// Which of the family's tools a run has (the checklist comes with the
// assembly's defaults). The run decides the rest: one question per ask in an
// onboarding session, secret cards only with a person in the chat, the
// project-instructions proposal only in a project.
struct CollabChoice {
  bool ask = false;
  bool search_memory = false;
  bool workspace = false;
  bool project_chat = false;
  bool channels = false;
  bool proposals = false;
  bool save_project_instructions = false;
};

ToolList make_collab_tools(const RunContext& run, const CollabChoice& choice);

}  // namespace agent::tools::collab
