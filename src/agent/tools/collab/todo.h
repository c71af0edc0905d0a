// todo: the agent's plan as a live checklist. The model sends the whole list
// on every call; the tool checks it and answers with a one-line summary.
// Nothing is stored: the checklist of a run is the arguments of its last
// todo call. Holds the gate shared; no state.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"

namespace agent::tools::collab {

inline constexpr size_t kMaxTodoItems = 20;

struct TodoItem {
  std::string content;
  std::string status;
  static const Fields<TodoItem>& fields();
};

struct TodoArgs {
  std::vector<TodoItem> todos;
  static const Fields<TodoArgs>& fields();
};

// "Plan saved: {done} of {n} done. Now: {content}", "Plan saved: all {n}
// done.", or the first failure of the list's checks.
std::expected<std::string, ToolError> summarize(const std::vector<TodoItem>& items);

class TodoTool final : public TypedTool<TodoArgs> {
 public:
  std::string_view name() const override { return "todo"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(TodoArgs args, llm::ToolCallContext context) override;
};

}  // namespace agent::tools::collab
