// The edit tool: SEARCH/REPLACE blocks applied to one existing text file of
// the run's root, all or nothing. Each block is located by three passes
// (exact, whitespace-normalised, line-window similarity); only when every
// block has one clear place and no two overlap is the file rewritten, through
// a temporary file in its directory that keeps its mode and is renamed over
// it, so a failed call leaves the file as it was. Exclusive. Lives on the
// loop; the similarity pass and the file work run on the blocking pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/tool_state.h"

namespace agent::tools::files {

struct EditArgs {
  std::string path;
  std::optional<std::string> block;
  static const Fields<EditArgs>& fields();
};

struct EditBlock {
  std::string search;
  std::string replace;
  bool operator==(const EditBlock&) const = default;
};

class ScopedEditTool final : public TypedTool<EditArgs> {
 public:
  ScopedEditTool(std::string root, ToolState state);

  std::string_view name() const override { return "edit"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(EditArgs args, llm::ToolCallContext context) override;

 private:
  std::string root_;
  ToolState state_;
};

namespace edit {

struct Exact {
  size_t start;
};
struct Normalized {
  size_t start;
  size_t end;
};
struct Fuzzy {
  size_t start;
  size_t end;
  double similarity;
};
struct Closest {
  std::string preview;
  size_t line;
  double similarity;
};
struct Ambiguous {
  size_t count;
};
struct NotFound {};

using MatchResult = std::variant<Exact, Normalized, Fuzzy, Closest, Ambiguous, NotFound>;

std::expected<std::vector<EditBlock>, ToolError> parse_blocks(std::string_view text);

// Passes 1 and 2: Exact, Normalized or Ambiguous; nullopt when neither finds it.
std::optional<MatchResult> find_exact_or_normalized(std::string_view content, std::string_view search);
// Pass 3: Fuzzy, Ambiguous, Closest or NotFound.
MatchResult find_fuzzy(std::string_view content, std::string_view search);
// Passes 1 and 2 on the loop, pass 3 on the blocking pool.
runtime::Task<MatchResult> match_search(std::string content, std::string search);

// One located block: the byte range it replaces, its replacement and the
// note of a loose match (empty for an exact one).
struct ResolvedSim {
  size_t start;
  size_t end;
  std::string replacement;
  std::string note;
};

runtime::Task<std::expected<std::vector<ResolvedSim>, ToolError>> apply_similarity_edits(std::string content,
                                                                                         std::vector<EditBlock> blocks,
                                                                                         std::string path);

}  // namespace edit
}  // namespace agent::tools::files
