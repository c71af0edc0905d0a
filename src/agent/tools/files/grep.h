// The grep tool: a regular expression (RE2: linear time, so no pattern the
// model writes can stall the pool) over every text file below a directory of
// the run's root, as the walker sees them; matching lines with optional
// context, at most 200 output lines. Files over 10 MiB and binary files are
// skipped. A literal that every match must contain is looked for before the
// expression runs. Parallel-safe. Lives on the loop; the search runs on the
// blocking pool, with the threads of the parallel walk, and gives what a walk
// in order would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "agent/tools/files/ignore.h"
#include "agent/tools/frame/agent_tool.h"

namespace agent::tools::files {

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> include;
  std::optional<uint64_t> context_lines;
  static const Fields<GrepArgs>& fields();
};

class ScopedGrepTool final : public TypedTool<GrepArgs> {
 public:
  explicit ScopedGrepTool(std::string root);

  std::string_view name() const override { return "grep"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(GrepArgs args, llm::ToolCallContext context) override;

 private:
  std::string root_;
};

namespace grep {

inline constexpr size_t kMaxOutputLines = 200;

// The search itself; `start` is the walk's start below `root_dir` (opened
// beneath it) and `root` its text, which every shown path begins with.
std::string grep_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                          const std::filesystem::path& start, const std::string& root,
                          std::optional<IgnoreRule> include, uint64_t context);

}  // namespace grep
}  // namespace agent::tools::files
