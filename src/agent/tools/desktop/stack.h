// Action stacks: the argument convention the desktop tools (computer,
// browser, chrome) share. A call names one `action` with its `args`, or an
// ordered stack of 1 to 20 `actions` ({action, args}); every other top-level
// member is a shared argument and a step's own values win. A stack runs its
// steps one after another, stops at the first failure and renders one
// `results` list, keeping at most the last two screenshots.
//
// Parsing and merging are pure. run_stack runs on the caller's task (the
// loop); its steps never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/media_port.h"
#include "base/json.h"
#include "runtime/task.h"

namespace agent::tools::desktop {

inline constexpr size_t kMaxStackSteps = 20;
// A stack returns at most this many images, the latest ones.
inline constexpr size_t kMaxStackImages = 2;
inline constexpr std::string_view kImageSuperseded = "superseded by a later screenshot in this stack";

struct StackStep {
  std::string action;  // trimmed, non-empty
  base::Json args;     // the step's own arguments (an object), not yet merged with the shared ones
  bool operator==(const StackStep&) const = default;
};

struct SingleAction {
  std::string action;
  base::Json args;
  bool operator==(const SingleAction&) const = default;
};

struct ActionStack {
  base::Json shared;
  std::vector<StackStep> steps;
  bool operator==(const ActionStack&) const = default;
};

using DispatchArgs = std::variant<SingleAction, ActionStack>;

// Every message begins with "{tool}: " except the "args must be an object"
// one, which goes back as normalize_args words it.
std::expected<DispatchArgs, std::string> parse_dispatch_args(std::string_view raw, std::string_view tool);
std::expected<DispatchArgs, std::string> parse_dispatch_value(const base::Json& value, std::string_view tool);

// The members other than "action", "actions" and "args", in order.
base::Json collect_flat_fields(const base::Json& object);
// null is {}, an object itself; anything else "args must be an object, got {compact JSON}".
std::expected<base::Json, std::string> normalize_args(const base::Json& value);
// `base`'s members, then `over`'s: a repeated name keeps its first place and takes `over`'s value.
base::Json merge_args(const base::Json& base, const base::Json& over);

// The `actions` member of a dispatch tool's schema: an array of 1 to
// kMaxStackSteps {action, args} steps, `action` one of `actions`.
base::Json stack_schema(const base::Json& actions, std::string_view step_description,
                        std::string_view stack_description);

struct StepResult {
  std::string action;
  std::optional<std::string> output;
  std::optional<std::string> error;
  uint64_t index = 0;
  bool ok = false;
  // What the failed step's error was: only a step that paused or was denied
  // (typed so by its tool, never guessed from the text) ends the call that way.
  llm::ToolResultClass error_class = llm::ToolResultClass::Normal;
};

struct StackOutcome {
  std::vector<StepResult> results;
  bool stopped = false;
  std::optional<uint64_t> failed_index;

  // The {"results", "stopped"?, "failed_index"?} text, with the images of
  // step outputs taken out and all but the last two dropped.
  std::string to_tool_text(const MediaPort& media) const;
};

using StepExecutor = std::function<runtime::Task<ToolResult>(std::string action, base::Json args)>;
using AfterStep = std::function<runtime::Task<void>(std::string action, base::Json args)>;

// Runs the steps in order, each with merge_args(shared, step.args); the
// hook (when given) runs after every successful step but the last.
runtime::Task<StackOutcome> run_stack(base::Json shared, std::vector<StackStep> steps, StepExecutor execute,
                                      AfterStep after_step);

// The call's result: the rendered outcome (without images when the model
// takes none); it fails with that text only when the failed step paused or
// was denied.
ToolResult finish_stack(const StackOutcome& outcome, bool vision, const MediaPort& media);

}  // namespace agent::tools::desktop
