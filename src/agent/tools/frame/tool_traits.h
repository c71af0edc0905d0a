// The traits table: what the system knows of a tool by its name, one row per
// name. The assembly, the run loop, the history budget, the vision expansion,
// the personal-data hook and the stored steps read their rules here instead
// of keeping lists of their own, so a new tool is its family folder, its row
// and its place in the assembly's order. A test ties every tool the families
// make to its row.
//
// Besides the tools, a few names that are not registered tools have rows:
// names older histories carry, and the desktop host's actions (also met as
// "computer_<action>"). Constant data; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools {

// How a call takes the run's gate lock (the tool's parallel_safe() agrees).
enum class CallLock { Shared, Exclusive };

// What a session that may not write keeps of the tool.
enum class FileUse {
  None,    // kept in every mode
  Writes,  // kept only where the session may write
  Runs,    // runs commands: kept read-only only inside a jail that cannot write
};

// Whether the personal-data hook reveals placeholders in the arguments.
enum class Placeholders {
  Revealed,
  Kept,                  // the tool passes them on as they are
  KeptUnlessMcpProvider  // kept, except for a call to an "mcp_" provider
};

enum class NameKind {
  Tool,        // a tool some family makes
  Retired,     // no longer made; its calls remain in stored histories
  HostAction,  // an action of the desktop host, not a tool of ours
};

struct ToolTraits {
  std::string_view name;
  NameKind kind = NameKind::Tool;
  CallLock lock = CallLock::Shared;
  FileUse files = FileUse::None;
  Placeholders placeholders = Placeholders::Revealed;
  bool hidden = false;               // its calls publish no running record
  std::string_view internal_prefix;  // a call whose "name" argument starts so is the run's own: not shown
  bool unstored = false;             // bookkeeping: its steps are never stored
  bool clearable = false;            // old results may be cleared when the context fills up
  bool visual = false;               // its results are pictures for the model
  bool needs_vision = false;         // dropped for a model without image input
  bool vision_only_action = false;   // a host action the computer tool offers only with image input
  bool always_kept = false;          // no allow-list removes it: without it the model cannot find its way
  bool code_arguments = false;       // its arguments are code: given environment references
  bool in_slack = true;              // offered in Slack conversations
  bool checklist = false;            // its arguments are the run's checklist, carried into summaries
  bool writes_tree = false;          // can change the session's working tree (canvas writes its own checkout)
  bool users_browser = false;        // reaches the user's own browser: a session that called it gets it again
  std::string_view paused_as;        // the tool name the manager knows a paused call of it by
};

// Every row, in no particular order.
std::span<const ToolTraits> tool_traits();

// The row of `name` (exact), or none.
const ToolTraits* find_tool_traits(std::string_view name);

// The row of `name`, or the row of a name the table does not know (every
// flag off, shared lock, placeholders revealed).
const ToolTraits& traits_of(std::string_view name);

// Whether a tool or host action (white space around it aside) needs image
// input; a host action may carry the "computer_" prefix.
bool needs_vision(std::string_view name);

// Whether the computer tool offers the host action `action` (white space
// around it aside) only to a model with image input: narrower than
// needs_vision ("screenshot" stays, its images stripped).
bool vision_only_action(std::string_view action);

// The names whose arguments are code.
std::vector<std::string> code_tool_names();

}  // namespace agent::tools
