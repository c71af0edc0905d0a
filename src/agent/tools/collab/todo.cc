#include "agent/tools/collab/todo.h"

#include "base/utf8.h"

namespace agent::tools::collab {
namespace {

constexpr std::string_view kTodoDescription =
    "Show the user your plan as a live checklist. Use it for work with three or more distinct steps; skip "
    "it for quick answers and single actions. Send the whole list on every call: each item has `content` "
    "(a short imperative phrase, e.g. \"Draft the Q3 summary\") and `status` (pending, in_progress, completed). "
    "Write the list before you start, keep exactly one item in_progress while you work, and mark an item "
    "completed as soon as it is done, not in a batch at the end. The checklist is not a reply: keep working "
    "after the call.";

// An exact match: "Pending" or a status with a space around it is refused. The same three words
// stand in the schema's enum and in the error text of summarize, so a new status must be added in
// all three places.
bool known_status(std::string_view status) {
  return status == "pending" || status == "in_progress" || status == "completed";
}

}  // namespace

const Fields<TodoItem>& TodoItem::fields() {
  static const Fields<TodoItem> table =
      Fields<TodoItem>()
          .field("content", &TodoItem::content, "Short imperative phrase for the step.")
          .field("status", &TodoItem::status, Prop().enumerate({"pending", "in_progress", "completed"}));
  return table;
}

const Fields<TodoArgs>& TodoArgs::fields() {
  static const Fields<TodoArgs> table =
      Fields<TodoArgs>().field("todos", &TodoArgs::todos,
                               Prop()
                                   .min_items(1)
                                   .max_items(kMaxTodoItems)
                                   .describe("The whole plan, in order. Replaces the previous list.")
                                   .items(TodoItem::fields().schema()),
                               kRequiredList);
  return table;
}

std::expected<std::string, ToolError> summarize(const std::vector<TodoItem>& items) {
  if (items.empty() || items.size() > kMaxTodoItems) {
    // The message spells out 20, so it has to change together with kMaxTodoItems.
    return std::unexpected(ToolError::msg("todos must hold 1 to 20 items"));
  }
  size_t in_progress = 0;
  size_t done = 0;
  // Both pointers lead into items, which is neither changed nor copied here, so they stay valid to
  // the end.
  const TodoItem* current = nullptr;
  const TodoItem* first_pending = nullptr;
  for (const TodoItem& item : items) {
    if (base::trim(item.content).empty()) return std::unexpected(ToolError::msg("every item needs content"));
    if (!known_status(item.status)) {
      return std::unexpected(ToolError::msg("invalid status " + base::quoted_literal(item.status) +
                                            ": use pending, in_progress, or completed"));
    }
    if (item.status == "in_progress") {
      ++in_progress;
      if (current == nullptr) current = &item;
    } else if (item.status == "completed") {
      ++done;
    } else if (first_pending == nullptr) {
      first_pending = &item;
    }
  }
  // Counted over the whole list first, so an item with no content or a bad status is reported
  // before this, wherever it stands.
  if (in_progress > 1) return std::unexpected(ToolError::msg("only one item can be in_progress at a time"));
  // With no step in progress, the first pending one is named as next. If that is missing too, the
  // list holds completed items only. Completed A, in_progress B and pending C give "Plan saved: 1
  // of 3 done. Now: B".
  if (current == nullptr) current = first_pending;
  const std::string n = std::to_string(items.size());
  if (current == nullptr) return "Plan saved: all " + n + " done.";
  return "Plan saved: " + std::to_string(done) + " of " + n +
         " done. Now: " + std::string(base::trim(current->content));
}

std::string_view TodoTool::description() const { return kTodoDescription; }

runtime::Task<ToolResult> TodoTool::call(TodoArgs args, llm::ToolCallContext) {
  auto summary = summarize(args.todos);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  co_return std::move(*summary);
}

}  // namespace agent::tools::collab
