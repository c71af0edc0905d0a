// The `search_skills` tool: the model's keyword search of the workspace
// skill catalog, over the local index the runner refreshed at the start of
// the run (it never calls the manager). Holds the index path only; the scan
// runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/frame/agent_tool.h"

namespace agent::tools::skills {

inline constexpr uint64_t kDefaultSearchLimit = 8;

struct SearchSkillsArgs {
  std::string query;
  std::optional<int64_t> limit;
};

class SearchSkillsTool final : public AgentTool {
 public:
  explicit SearchSkillsTool(std::filesystem::path index) : index_(std::move(index)) {}

  std::string_view name() const override { return "search_skills"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  base::Json parameters() const override;
  // The same for every instance: made once per process.
  llm::SharedSchema shared_schema() const override;
  std::expected<std::any, std::string> read_record(const base::Json& arguments) const override;
  runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) override;

  runtime::Task<ToolResult> call(SearchSkillsArgs args);

 private:
  std::filesystem::path index_;
};

}  // namespace agent::tools::skills
