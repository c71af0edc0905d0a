/*
 * Turns a run's context and a set of yes/no choices into the list of collaboration tools for that
 * run. make_collab_tools packs the client, ids, checkpoints and project text into one
 * CollabContext and hands it to a maker per chosen tool. Ask, workspace and the proposals are
 * built on card_run, channels and project chat on chat_run, while the memory and save-instructions
 * tools take the client and session id directly. make_todo needs no context, and make_collab_tools
 * does not call it.
 */
#include "agent/tools/collab/register.h"

#include "agent/tools/collab/ask.h"
#include "agent/tools/collab/channels.h"
#include "agent/tools/collab/project_chat.h"
#include "agent/tools/collab/proposals.h"
#include "agent/tools/collab/search_memory.h"
#include "agent/tools/collab/todo.h"
#include "agent/tools/collab/workspace.h"

namespace agent::tools::collab {
namespace {

CardRun card_run(const CollabContext& context) { return CardRun{context.client, context.ids, context.checkpoints}; }

ChatRun chat_run(const CollabContext& context) {
  return ChatRun{context.client, context.ids.session_id, context.ids.assistant_message_id};
}

}  // namespace

CollabToolPtr make_todo() { return std::make_shared<TodoTool>(); }

CollabToolPtr make_ask(const CollabContext& context, uint32_t max_questions) {
  return std::make_shared<AskTool>(card_run(context), max_questions);
}

CollabToolPtr make_workspace(const CollabContext& context, bool interactive) {
  return std::make_shared<WorkspaceTool>(card_run(context), context.project_id, interactive);
}

CollabToolPtr make_search_memory(const CollabContext& context) {
  return std::make_shared<SearchFactsTool>(context.client, context.ids.session_id);
}

CollabToolPtr make_channels(const CollabContext& context) { return std::make_shared<ChannelsTool>(chat_run(context)); }

CollabToolPtr make_project_chat(const CollabContext& context) {
  return std::make_shared<ProjectChatTool>(chat_run(context));
}

CollabToolPtr make_save_project_instructions(const CollabContext& context) {
  return std::make_shared<SaveProjectInstructionsTool>(context.client, context.ids.session_id);
}

ProposalToolSet make_proposals(const CollabContext& context, bool in_project) {
  ProposalToolSet set;
  set.update_project_instructions = std::make_shared<ProjectInstructionsTool>(ProposalCtx(card_run(context)));
  set.suggest_action = std::make_shared<SuggestActionTool>(ProposalCtx(card_run(context)), in_project);
  set.save_skill = std::make_shared<SaveSkillTool>(ProposalCtx(card_run(context)));
  return set;
}

ToolList make_collab_tools(const RunContext& run, const CollabChoice& choice) {
  // The context lives only for this call, so a tool has to take out of it what it needs and must
  // not keep a reference to it.
  const CollabContext context{run.client, run.ids, run.checkpoints, run.project_text()};
  // Tools are appended in a fixed order whatever the choice: with ask and channels alone, the list
  // is ask, then channels.
  ToolList tools;
  if (choice.ask) tools.push_back(make_ask(context, run.onboarding ? kOnboardingMaxQuestions : kMaxQuestions));
  if (choice.search_memory) tools.push_back(make_search_memory(context));
  if (choice.workspace) tools.push_back(make_workspace(context, run.interactive));
  if (choice.project_chat) tools.push_back(make_project_chat(context));
  if (choice.channels) tools.push_back(make_channels(context));
  if (choice.proposals) {
    ProposalToolSet set = make_proposals(context, run.has_project());
    // make_proposals builds the instructions proposal either way; outside a project it stays in
    // the set and is released with it, so the list gains two tools instead of three.
    if (run.has_project()) tools.push_back(std::move(set.update_project_instructions));
    tools.push_back(std::move(set.suggest_action));
    tools.push_back(std::move(set.save_skill));
  }
  if (choice.save_project_instructions) tools.push_back(make_save_project_instructions(context));
  return tools;
}

}  // namespace agent::tools::collab
