// The list_dir tool: the direct children of one directory of the run's root
// as the walker sees them (ignored entries, node_modules and target left
// out, hidden entries kept), one row each with its kind, name and size;
// directories and links first, then the rest, each by name. Parallel-safe.
// Lives on the loop; the listing is made on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"

namespace agent::tools::files {

struct ListDirArgs {
  std::optional<std::string> path;
  static const Fields<ListDirArgs>& fields();
};

class ScopedListDirTool final : public TypedTool<ListDirArgs> {
 public:
  explicit ScopedListDirTool(std::string root);

  std::string_view name() const override { return "list_dir"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(ListDirArgs args, llm::ToolCallContext context) override;

 private:
  std::string root_;
};

namespace list_dir {

// Entries directly inside the open directory (all of them, ignored ones
// too); 0 when it cannot be read, the count so far when reading fails.
uint64_t count_dir_entries(int dir_fd);

// "1023 B", "1.5 KB", "5120.0 GB".
std::string size_text(uint64_t size);

}  // namespace list_dir
}  // namespace agent::tools::files
