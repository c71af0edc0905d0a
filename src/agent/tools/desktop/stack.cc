/*
 * Turns the raw arguments of a desktop tool call into one action or a stack of steps, runs a
 * stack, and renders what happened. Parsing refuses a bad call as a whole before anything runs. It
 * keeps a stack's shared arguments apart from each step's own, and run_stack merges them just
 * before each step. The outcome then goes to finish_stack, which renders it through the media port
 * and decides whether the call as a whole counts as failed.
 */
#include "agent/tools/desktop/stack.h"

#include "base/utf8.h"
#include "mcp/protocol.h"

namespace agent::tools::desktop {
namespace {

std::string prefixed(std::string_view tool, std::string_view message) {
  std::string text(tool);
  text += ": ";
  text += message;
  return text;
}

// The trimmed action, or none when the member is missing, not a string or blank.
std::optional<std::string> usable_action(const base::Json& object) {
  auto it = object.find("action");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // This view points into the JSON string, so the result is copied out before returning.
  const std::string_view trimmed = base::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The whole text as one JSON value, or the text itself as a JSON string.
// Nesting deeper than a message may have stays text: writing it back would
// recurse once per level.
base::Json result_value(std::string text) {
  // An output of {"ok":1} is embedded as an object, so the model does not get JSON escaped inside
  // a string; "plain words" becomes a JSON string.
  if (auto parsed = ::mcp::parse_message(text)) return std::move(*parsed);
  return base::Json(std::move(text));
}

// A missing member and an explicit null look the same to the callers. The reference is into the
// object passed in, or to the shared null, so the object must outlive it.
const base::Json& member_or_null(const base::Json& object, std::string_view key) {
  static const base::Json null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

base::Json collect_flat_fields(const base::Json& object) {
  base::Json flat = base::Json::object();
  if (!object.is_object()) return flat;
  for (const auto& [key, value] : object.items()) {
    // These three names carry the call's structure, so they must not leak into the arguments:
    // {"action":"click","x":1,"args":{}} leaves {"x":1}.
    if (key == "action" || key == "actions" || key == "args") continue;
    flat[key] = value;
  }
  return flat;
}

std::expected<base::Json, std::string> normalize_args(const base::Json& value) {
  if (value.is_null()) return base::Json::object();
  if (value.is_object()) return value;
  return std::unexpected("args must be an object, got " + base::to_compact(value));
}

// The merge is shallow: a nested object in the second argument replaces the first one's whole
// value. A side that is not an object counts as empty.
base::Json merge_args(const base::Json& base, const base::Json& over) {
  base::Json merged = base::Json::object();
  if (base.is_object()) {
    for (const auto& [key, value] : base.items()) merged[key] = value;
  }
  if (over.is_object()) {
    for (const auto& [key, value] : over.items()) merged[key] = value;
  }
  return merged;
}

base::Json stack_schema(const base::Json& actions, std::string_view step_description,
                        std::string_view stack_description) {
  base::Json step_action = base::Json::object();
  step_action["type"] = "string";
  step_action["enum"] = actions;
  step_action["description"] = step_description;
  base::Json step_args = base::Json::object();
  step_args["type"] = "object";
  step_args["description"] = "Action-specific arguments.";
  step_args["additionalProperties"] = true;
  base::Json item = base::Json::object();
  item["type"] = "object";
  item["properties"] = base::Json::object();
  item["properties"]["action"] = std::move(step_action);
  item["properties"]["args"] = std::move(step_args);
  item["required"] = base::Json::array({"action"});
  // The schema leads the model to put a step's arguments under "args". The parser is more lenient
  // and also accepts them directly beside "action".
  item["additionalProperties"] = false;

  base::Json stack = base::Json::object();
  stack["type"] = "array";
  stack["description"] = stack_description;
  stack["minItems"] = 1;
  stack["maxItems"] = kMaxStackSteps;
  stack["items"] = std::move(item);
  return stack;
}

std::expected<DispatchArgs, std::string> parse_dispatch_args(std::string_view raw, std::string_view tool) {
  // Blank input is caught before parsing, so the model is told what to supply instead of getting a
  // JSON syntax error.
  if (base::trim(raw).empty()) return std::unexpected(prefixed(tool, "action or actions is required"));
  auto value = base::parse_lenient(raw);
  if (!value) return std::unexpected(prefixed(tool, "invalid JSON: " + value.error().display()));
  return parse_dispatch_value(*value, tool);
}

std::expected<DispatchArgs, std::string> parse_dispatch_value(const base::Json& value, std::string_view tool) {
  if (!value.is_object()) return std::unexpected(prefixed(tool, "args must be a JSON object"));
  const std::optional<std::string> single = usable_action(value);
  const base::Json& stack = member_or_null(value, "actions");
  // This comes before the check of the stack's shape, so an action beside an empty array is
  // reported as a conflict. A blank action counts as absent and does not conflict.
  if (single && !stack.is_null()) {
    return std::unexpected(prefixed(tool, "provide either `action` or `actions`, not both"));
  }
  const base::Json flat = collect_flat_fields(value);
  auto top_args = normalize_args(member_or_null(value, "args"));
  if (!top_args) return std::unexpected(std::move(top_args.error()));

  if (stack.is_null()) {
    if (!single) return std::unexpected(prefixed(tool, "action or actions is required"));
    // Members under "args" win over flat ones: {"action":"click","pid":1,"args":{"pid":2}} runs
    // click with pid 2.
    return SingleAction{*single, merge_args(flat, *top_args)};
  }
  if (!stack.is_array()) return std::unexpected(prefixed(tool, "actions must be an array"));
  if (stack.empty()) return std::unexpected(prefixed(tool, "actions must be a non-empty array"));
  // A stack that is too long is refused whole, not cut short, so no part of it runs.
  if (stack.size() > kMaxStackSteps) {
    return std::unexpected(prefixed(
        tool, "actions length " + std::to_string(stack.size()) + " exceeds max " + std::to_string(kMaxStackSteps)));
  }
  ActionStack parsed;
  parsed.steps.reserve(stack.size());
  // Every step is checked before the stack is returned, so a malformed third step means that the
  // first two do not run either.
  for (size_t i = 0; i < stack.size(); ++i) {
    const base::Json& item = stack[i];
    const std::string at = "actions[" + std::to_string(i) + "]";
    if (!item.is_object()) return std::unexpected(prefixed(tool, at + " must be an object"));
    std::optional<std::string> action = usable_action(item);
    if (!action) return std::unexpected(prefixed(tool, at + ".action must be a non-empty string"));
    auto own = normalize_args(member_or_null(item, "args"));
    if (!own) return std::unexpected(std::move(own.error()));
    parsed.steps.push_back(StackStep{std::move(*action), merge_args(collect_flat_fields(item), *own)});
  }
  parsed.shared = merge_args(flat, *top_args);
  return parsed;
}

// The parameters are taken by value so that they live in the coroutine's frame; the reference to
// the current step stays valid across each await.
runtime::Task<StackOutcome> run_stack(base::Json shared, std::vector<StackStep> steps, StepExecutor execute,
                                      AfterStep after_step) {
  StackOutcome outcome;
  for (size_t i = 0; i < steps.size(); ++i) {
    const StackStep& step = steps[i];
    base::Json effective = merge_args(shared, step.args);
    // The step gets a copy of the merged arguments, because the hook below may still need them.
    ToolResult result = co_await execute(step.action, effective);
    StepResult entry;
    entry.action = step.action;
    entry.index = i;
    if (!result) {
      entry.error = "actions[" + std::to_string(i) + "] (" + step.action + "): " + result.error().display();
      entry.error_class = result.error().result_class();
      outcome.results.push_back(std::move(entry));
      // The failed step's entry is the last one recorded; finish_stack relies on that when it
      // reads the final result.
      outcome.stopped = true;
      outcome.failed_index = i;
      co_return outcome;
    }
    // The hook is awaited, so it has finished before the next step begins. In a stack of three it
    // runs after steps 0 and 1.
    if (i + 1 < steps.size() && after_step) co_await after_step(step.action, std::move(effective));
    entry.output = std::move(*result);
    entry.ok = true;
    outcome.results.push_back(std::move(entry));
  }
  co_return outcome;
}

std::string StackOutcome::to_tool_text(const MediaPort& media) const {
  struct Collected {
    MediaImage image;
    size_t entry;
  };
  std::vector<Collected> collected;
  base::Json entries = base::Json::array();
  for (const StepResult& step : results) {
    base::Json entry = base::Json::object();
    entry["index"] = step.index;
    entry["action"] = step.action;
    entry["ok"] = step.ok;
    if (step.ok) {
      MediaImages taken = media.take_images(step.output.value_or(""));
      // The entry is appended only after this, so the current size is the index it will get. That
      // ties each image to the step it came from.
      for (MediaImage& image : taken.images) collected.push_back(Collected{std::move(image), entries.size()});
      entry["result"] = result_value(std::move(taken.text));
    } else {
      entry["error"] = step.error.value_or("");
    }
    entries.push_back(std::move(entry));
  }

  std::vector<MediaImage> kept;
  // With five images, three are dropped: indexes 0 to 2 go, 3 and 4 stay. The comparison keeps the
  // unsigned subtraction from wrapping when there are fewer than the limit.
  const size_t dropped = collected.size() > kMaxStackImages ? collected.size() - kMaxStackImages : 0;
  for (size_t i = 0; i < collected.size(); ++i) {
    if (i >= dropped) {
      kept.push_back(std::move(collected[i].image));
      continue;
    }
    base::Json& result = entries[collected[i].entry]["result"];
    // A result that is plain text or an array has no place for the two notes, so its image is
    // dropped without one.
    if (!result.is_object()) continue;
    result["image_attached"] = false;
    result["image_omitted"] = kImageSuperseded;
  }

  base::Json top = base::Json::object();
  top["results"] = std::move(entries);
  if (stopped) {
    top["stopped"] = true;
    if (failed_index) top["failed_index"] = *failed_index;
  }
  return media.build_from_images(std::move(top), kept);
}

ToolResult finish_stack(const StackOutcome& outcome, bool vision, const MediaPort& media) {
  std::string text = outcome.to_tool_text(media);
  if (!vision) text = media.strip_images(text);
  // An ordinary failure falls through to the plain return: the call succeeds, and the model reads
  // the failure from the "stopped" and "error" members of the text.
  if (outcome.stopped && !outcome.results.empty()) {
    switch (outcome.results.back().error_class) {
      case llm::ToolResultClass::Paused: return std::unexpected(ToolError::pause(std::move(text)));
      case llm::ToolResultClass::Denied: return std::unexpected(ToolError::denial(std::move(text)));
      case llm::ToolResultClass::Normal: break;
    }
  }
  return text;
}

}  // namespace agent::tools::desktop
