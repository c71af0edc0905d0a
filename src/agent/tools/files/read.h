// The read tool: a window of lines of one text file of the run's root, with
// a header naming the file, its line count and the lines shown. Refuses
// images, non-UTF-8 files, files over the size limit and a repeat of an
// identical read of an unchanged file. Parallel-safe. Lives on the loop; the
// file is opened beneath the root and read on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/tool_state.h"

namespace agent::tools::files {

inline constexpr uint64_t kDefaultMaxFileBytes = 1048576;

struct ReadArgs {
  std::string path;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  static const Fields<ReadArgs>& fields();
};

class ReadTool final : public TypedTool<ReadArgs> {
 public:
  ReadTool(std::string root, ToolState state, uint64_t max_file_bytes = kDefaultMaxFileBytes);

  std::string_view name() const override { return "read"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(ReadArgs args, llm::ToolCallContext context) override;

 private:
  std::string root_;
  ToolState state_;
  uint64_t max_file_bytes_;
};

// Whether the path's extension (ASCII case ignored) names an image type:
// jpg, jpeg, png, gif, webp, heic, heif, svg.
bool is_image_path(std::string_view path);

}  // namespace agent::tools::files
