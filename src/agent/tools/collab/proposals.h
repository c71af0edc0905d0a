// Proposal cards: suggestions the agent puts in front of the user instead of
// acting itself (save a skill, replace the project's instructions, add
// people, create a channel, start a project thread). The user accepts or
// skips the card; the agent only learns the outcome. Each tool checks its
// arguments, fills the card and hands it to ProposalCtx::propose, which
// shows it through the card-and-pause protocol. save_project_instructions,
// the onboarding run's tool, writes at once instead.
//
// Every tool here holds the gate exclusively and keeps no state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"

namespace agent::tools::collab {

inline constexpr size_t kSkillNameMaxBytes = 64;
inline constexpr size_t kSkillDescriptionMaxChars = 300;
inline constexpr size_t kSkillInstructionsMaxChars = 20000;
inline constexpr size_t kProjectInstructionsMaxChars = 10000;
inline constexpr size_t kChannelIdMaxChars = 64;
inline constexpr size_t kTitleMaxChars = 80;
inline constexpr size_t kActionDescriptionMaxChars = 300;
inline constexpr size_t kTaskMaxChars = 10000;
inline constexpr size_t kMaxPeople = 25;

// The run context the proposal tools share; each tool holds its own copy.
class ProposalCtx {
 public:
  explicit ProposalCtx(CardRun run) : run_(std::move(run)) {}

  // Shows `card` under `question` as a single-select "Saved" / "Skip" card
  // and returns the protocol's result unchanged.
  runtime::Task<ToolResult> propose(std::string tool_name, std::string question, proto::AskUserCard card) const;

 private:
  CardRun run_;
};

// A card to show and the question above it.
struct Proposal {
  std::string question;
  proto::AskUserCard card;
};

proto::AskUserCard make_card(std::string kind, std::string title, std::string description, std::string body);

struct SaveSkillArgs {
  std::string name;
  std::string description;
  std::string instructions;
  static const Fields<SaveSkillArgs>& fields();
};

std::expected<Proposal, ToolError> skill_proposal(const SaveSkillArgs& args);

class SaveSkillTool final : public TypedTool<SaveSkillArgs> {
 public:
  explicit SaveSkillTool(ProposalCtx ctx) : ctx_(std::move(ctx)) {}
  std::string_view name() const override { return "save_skill"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(SaveSkillArgs args, llm::ToolCallContext context) override;

 private:
  ProposalCtx ctx_;
};

struct ProjectInstructionsArgs {
  std::string instructions;
  static const Fields<ProjectInstructionsArgs>& fields();
};

// The trimmed text of 1 to 10000 characters, or the failure.
std::expected<std::string, ToolError> checked_instructions(std::string_view instructions);

// update_project_instructions: the new text as a card.
class ProjectInstructionsTool final : public TypedTool<ProjectInstructionsArgs> {
 public:
  explicit ProjectInstructionsTool(ProposalCtx ctx) : ctx_(std::move(ctx)) {}
  std::string_view name() const override { return "update_project_instructions"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(ProjectInstructionsArgs args, llm::ToolCallContext context) override;

 private:
  ProposalCtx ctx_;
};

// save_project_instructions: written at once, for the session's project.
class SaveProjectInstructionsTool final : public TypedTool<ProjectInstructionsArgs> {
 public:
  SaveProjectInstructionsTool(manager::WorkspaceManagerClient client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}
  std::string_view name() const override { return "save_project_instructions"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  llm::SharedSchema shared_schema() const override;
  runtime::Task<ToolResult> call(ProjectInstructionsArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
};

struct SuggestActionArgs {
  std::string action;
  std::optional<std::string> channel_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> user_ids;
  std::optional<std::string> task;
  static const Fields<SuggestActionArgs>& fields();
};

// The kept user ids (trimmed, blanks and repeats dropped), one per line, or
// the failure; `required`: at least one.
std::expected<std::string, ToolError> user_lines(const std::vector<std::string>& user_ids, bool required);
// "1 person", else "{n} people".
std::string people(std::string_view lines);
std::expected<Proposal, ToolError> action_proposal(const SuggestActionArgs& args, bool in_project);

class SuggestActionTool final : public TypedTool<SuggestActionArgs> {
 public:
  SuggestActionTool(ProposalCtx ctx, bool in_project) : ctx_(std::move(ctx)), in_project_(in_project) {}
  std::string_view name() const override { return "suggest_action"; }
  std::string_view description() const override { return description_; }
  bool parallel_safe() const override { return false; }
  // The actions this chat allows: start_thread only outside a project.
  llm::SharedSchema shared_schema() const override;
  runtime::Task<ToolResult> call(SuggestActionArgs args, llm::ToolCallContext context) override;

 private:
  ProposalCtx ctx_;
  bool in_project_;
  std::string description_ = description_for(in_project_);

  static std::string description_for(bool in_project);
};

}  // namespace agent::tools::collab
