// The `load_skill` tool: a skill's body inside its wrapper (once per
// session, with the skill's set-up note and a skill-load marker stored with
// the manager), a window of lines of one of its files, or one of its scripts
// run in the command jail. It serves the run's listed skills, embedded ones
// (body only), catalog skills by slug (cached on demand) and MCP-served
// skills (files fetched and verified; scripts never run).
//
// One tool per run or sub-agent session; lives on the loop, and may be
// called again while an earlier call still runs. The loaded-name set is
// shared with the runner and safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"
#include "sandbox/sandbox.h"
#include "skills/mcp_skills.h"
#include "skills/skill.h"

namespace agent::tools::skills {

using SkillList = std::shared_ptr<const std::vector<::skills::Skill>>;

// Names whose body was loaded in the session; shared by the runner and the
// tools built for it.
class LoadedSkills {
 public:
  LoadedSkills() = default;
  explicit LoadedSkills(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  bool contains(std::string_view name) const;
  void insert(std::string name);
  std::set<std::string, std::less<>> names() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

struct SkillPersistence {
  manager::client::WorkspaceManagerClient client;
  std::string session_id;
  std::string assistant_message_id;
};

struct LoadSkillArgs {
  std::string name;
  std::optional<std::string> path;
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
  std::optional<std::vector<std::string>> args;  // an empty list counts as given
};

class LoadSkillTool final : public AgentTool {
 public:
  // The plain tool over the run's skills: no markers, no catalog, no ids.
  explicit LoadSkillTool(SkillList skills);
  // The tool that stores skill-load markers and can download catalog skills.
  static LoadSkillTool with_persistence(SkillList skills, std::shared_ptr<LoadedSkills> loaded,
                                        manager::client::WorkspaceManagerClient client, std::string session_id,
                                        std::string assistant_message_id);
  // Each given value replaces the field; an absent one leaves it.
  LoadSkillTool& with_project_context(std::optional<std::string> project_id, std::optional<std::string> session_id);
  LoadSkillTool& with_catalog_versions(std::map<std::string, std::string> versions);

  // Set directly after construction.
  std::optional<std::filesystem::path> builtin_skills_dir;
  std::shared_ptr<const ::skills::mcp::McpSkillSources> mcp_skills;
  sandbox::Sandbox sandbox;

  std::string_view name() const override { return "load_skill"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  base::Json parameters() const override;
  // The same for every instance: made once per process.
  llm::SharedSchema shared_schema() const override;
  std::expected<std::any, std::string> read_record(const base::Json& arguments) const override;
  runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) override;

  runtime::Task<ToolResult> call(LoadSkillArgs args);
  // The directory of a skill's files: a catalog skill's cached copy (made
  // present first), a listed skill's directory; an error for the others.
  runtime::Task<std::expected<std::filesystem::path, ToolError>> resolve_skill_root(std::string name);
  ToolError unknown_skill_error(std::string_view name) const;

  const std::shared_ptr<LoadedSkills>& loaded() const { return loaded_; }
  const std::optional<std::string>& project_id() const { return project_id_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  runtime::Task<ToolResult> load_body(std::string name);
  runtime::Task<ToolResult> read_mcp_file(std::string name, std::string rel, const LoadSkillArgs& args);
  const ::skills::Skill* listed(std::string_view name) const;

  SkillList skills_;
  std::shared_ptr<LoadedSkills> loaded_;
  std::optional<SkillPersistence> persistence_;
  std::optional<manager::client::WorkspaceManagerClient> client_;
  std::optional<std::string> project_id_;
  std::optional<std::string> session_id_;
  std::map<std::string, std::string> catalog_versions_;
};

// A disk file of a skill: beneath the skill directory, a regular file,
// UTF-8; its window of lines.
runtime::Task<ToolResult> read_skill_file(std::filesystem::path root, std::string rel, int64_t offset,
                                          std::optional<int64_t> limit);

}  // namespace agent::tools::skills
