// The find_files tool: every file below a directory of the run's root whose
// name matches a regular expression (RE2), as the walker sees them; at most
// 200 paths, sorted. Reads no file contents. Parallel-safe. Lives on the
// loop; the walk runs on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "agent/tools/frame/agent_tool.h"

namespace agent::tools::files {

struct FindFilesArgs {
  std::string pattern;
  std::optional<std::string> path;
  static const Fields<FindFilesArgs>& fields();
};

class ScopedFindFilesTool final : public TypedTool<FindFilesArgs> {
 public:
  explicit ScopedFindFilesTool(std::string root);

  std::string_view name() const override { return "find_files"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(FindFilesArgs args, llm::ToolCallContext context) override;

 private:
  std::string root_;
};

namespace find_files {

inline constexpr size_t kMaxPaths = 200;

std::string find_files_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                                const std::filesystem::path& start, const std::string& root);

}  // namespace find_files
}  // namespace agent::tools::files
