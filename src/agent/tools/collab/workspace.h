// workspace: the context of the workspace the run works in: the person it
// talks to, the company and the project (me), the project's members, every
// person (people), the secrets' names, the company's flows, one flow, the
// project's schedules, each a read of one manager RPC rendered as text; and
// request_secret, which asks the user for a secret through a private card
// (card-and-pause) whose value never passes through the agent.
//
// Holds the gate exclusively for every action; keeps no state.
#pragma once

#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"

namespace agent::tools::collab {

inline constexpr size_t kSecretNameMaxBytes = 255;
inline constexpr size_t kSecretReasonMaxChars = 200;

struct WorkspaceArgs {
  std::string action;
  std::optional<std::string> flow_id;
  std::optional<std::string> name;
  std::optional<std::string> reason;
  static const Fields<WorkspaceArgs>& fields();
};

// "- {name or email}[ <{email}>] | user_id: {id}[ | role: {role}] | timezone: {tz}"
std::string format_user(const proto::WorkspaceUser& user);
// A counted header that teaches the <<user:USER_ID>> tag, then one line per
// person; "No members found." for none.
std::string format_members(const google::protobuf::RepeatedPtrField<proto::WorkspaceUser>& users);
std::string format_secrets(const proto::WorkspaceInfo& info);
std::string format_me(const proto::WorkspaceInfo& info);

class WorkspaceTool final : public TypedTool<WorkspaceArgs> {
 public:
  // `project_id` is empty when the chat has no project; `interactive`: a
  // person is in the chat who can answer a secret card.
  WorkspaceTool(CardRun run, std::string project_id, bool interactive)
      : run_(std::move(run)), project_id_(std::move(project_id)), interactive_(interactive) {}
  std::string_view name() const override { return "workspace"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(WorkspaceArgs args, llm::ToolCallContext context) override;

 private:
  runtime::Task<ToolResult> info(std::string action) const;
  runtime::Task<ToolResult> list_flows() const;
  runtime::Task<ToolResult> get_flow(const std::optional<std::string>& flow_id) const;
  runtime::Task<ToolResult> list_schedules() const;
  runtime::Task<ToolResult> request_secret(const WorkspaceArgs& args) const;

  CardRun run_;
  std::string project_id_;
  bool interactive_;
};

}  // namespace agent::tools::collab
