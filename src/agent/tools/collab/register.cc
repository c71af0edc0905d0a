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

}  // namespace agent::tools::collab
