// git_project: read-only questions about the GitHub side of the workspace's
// git-backed projects (PRs, commits, branches, checks, reviews), each one
// GitHubQuery RPC; the manager holds the GitHub access, so no credential
// reaches the agent. What comes back passes a local redaction of token
// shapes before the model, the stored steps or the events see it. No state
// between calls; lives on the loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"
#include "skills/skill.h"

namespace agent::tools::git_project {

struct GitProjectArgs {
  std::string action;
  std::optional<std::string> project_id;
  std::optional<int64_t> number;
  std::optional<std::string> state;
  std::optional<std::string> ref_name;
  std::optional<std::string> base;
  std::optional<std::string> head;
  static const Fields<GitProjectArgs>& fields();
};

// The text with every GitHub token shape (ghp_, gho_, ghu_, ghs_, ghr_ and
// github_pat_ tokens, the user-info of x-access-token:...@ clone URLs)
// replaced by "[REDACTED]"; `count` gets how many were replaced.
std::string redact_tokens(std::string_view text, size_t* count = nullptr);

class GitProjectTool final : public TypedTool<GitProjectArgs> {
 public:
  // `session_project_id` is the run's project, empty when none.
  GitProjectTool(manager::WorkspaceManagerClient client, std::string session_project_id)
      : client_(std::move(client)), session_project_id_(std::move(session_project_id)) {}
  std::string_view name() const override { return "git_project"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(GitProjectArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_project_id_;
};

std::shared_ptr<AgentTool> make_git_project(manager::WorkspaceManagerClient client, std::string session_project_id);

// The embedded skill "__internal_git_project" (path internal://git_project),
// added to the program's embedded skills on first use; a fresh copy each
// call. Safe from any thread.
::skills::Skill git_project_skill();
// Its SKILL.md text.
std::string_view git_project_skill_document();

}  // namespace agent::tools::git_project
