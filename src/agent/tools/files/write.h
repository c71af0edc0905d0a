// The write tool: creates a new file in the run's root with the given
// content, making missing parent directories. The content goes to a
// temporary sibling name first and is renamed into place whole, never over
// anything, so a file that appeared after the check is refused too and a
// process killed part-way leaves no torn file. Exclusive (not parallel-safe).
// Lives on the loop; the directories and the file are made on the blocking
// pool.
#pragma once

#include <cstdint>
#include <string>

#include "agent/tools/files/read.h"
#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/tool_state.h"

namespace agent::tools::files {

struct WriteArgs {
  std::string path;
  std::string content;
  static const Fields<WriteArgs>& fields();
};

class WriteTool final : public TypedTool<WriteArgs> {
 public:
  WriteTool(std::string root, ToolState state, uint64_t max_file_bytes = kDefaultMaxFileBytes);

  std::string_view name() const override { return "write"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(WriteArgs args, llm::ToolCallContext context) override;

 private:
  std::string root_;
  ToolState state_;
  uint64_t max_file_bytes_;
};

}  // namespace agent::tools::files
