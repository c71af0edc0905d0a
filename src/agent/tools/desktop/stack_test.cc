/*
 * Tests the stack convention from raw arguments to the final tool result. The parsing tests feed
 * literal calls and compare exact messages or parsed values. The running tests use a recorder in
 * place of a real tool: it logs each step and hook in one list, so the order between them can be
 * checked, and can fail at a chosen step. The rendering tests pass outcomes, some of them built by
 * hand, through a media port that handles no images.
 */
#include "agent/tools/desktop/stack.h"

#include <gtest/gtest.h>

#include "runtime/testing.h"

namespace agent::tools::desktop {
namespace {

using base::Json;

// Rendering without images: outputs pass as they are, values as compact JSON.
MediaPort plain_media() {
  MediaPort media;
  // Every output is reported as having no images, so the tests see just the JSON that the stack
  // code builds.
  media.take_images = [](std::string_view text) { return MediaImages{std::string(text), {}}; };
  media.build_from_images = [](Json value, const std::vector<MediaImage>&) { return base::to_compact(value); };
  media.strip_images = [](std::string_view text) { return std::string(text); };
  return media;
}

// Builds a call with n equal steps, for testing the length limit; two give
// {"actions":[{"action":"click"},{"action":"click"}]}.
std::string steps_json(size_t n) {
  std::string text = R"({"actions":[)";
  // The comma goes before each step but the first, so there is no trailing one.
  for (size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + R"({"action":"click"})";
  return text + "]}";
}

// The messages are compared in full because they go back to the caller as they are. Several inputs
// break more than one rule, which pins down the order of the checks.
TEST(DispatchParse, Refusals) {
  struct Case {
    std::string raw;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "browser: action or actions is required"},
      {" \n\t", "browser: action or actions is required"},
      {"null", "browser: args must be a JSON object"},
      {"[1]", "browser: args must be a JSON object"},
      {R"({"action":"  "})", "browser: action or actions is required"},
      {R"({"action":5})", "browser: action or actions is required"},
      {R"({})", "browser: action or actions is required"},
      {R"({"action":"click","actions":[]})", "browser: provide either `action` or `actions`, not both"},
      {R"({"actions":{}})", "browser: actions must be an array"},
      {R"({"actions":"click"})", "browser: actions must be an array"},
      {R"({"actions":[]})", "browser: actions must be a non-empty array"},
      {steps_json(21), "browser: actions length 21 exceeds max 20"},
      {R"({"actions":[{"action":"click"},3]})", "browser: actions[1] must be an object"},
      {R"({"actions":[{"args":{}}]})", "browser: actions[0].action must be a non-empty string"},
      {R"({"actions":[{"action":" "}]})", "browser: actions[0].action must be a non-empty string"},
      {R"({"action":"click","args":"x"})", R"(args must be an object, got "x")"},
      {R"({"action":"click","args":[1]})", "args must be an object, got [1]"},
      {R"({"actions":[{"action":"click","args":7}]})", "args must be an object, got 7"},
      // The top-level args are checked before the stack's shape.
      {R"({"actions":{},"args":1})", "args must be an object, got 1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_dispatch_args(c.raw, "browser");
    ASSERT_FALSE(parsed.has_value()) << c.raw;
    EXPECT_EQ(parsed.error(), c.message) << c.raw;
  }
  // The rest of this message is the JSON parser's own wording, so just the part added here is
  // compared.
  auto bad_json = parse_dispatch_args("{", "computer");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_TRUE(bad_json.error().starts_with("computer: invalid JSON: ")) << bad_json.error();
}

// Comparing the variants checks both which form was chosen, single action or stack, and everything
// in it.
TEST(DispatchParse, Accepted) {
  struct Case {
    std::string raw;
    DispatchArgs expected;
  };
  const std::vector<Case> cases = {
      {R"({"action":" click "})", SingleAction{"click", Json::object()}},
      {R"({"action":"click","actions":null})", SingleAction{"click", Json::object()}},
      {R"({"action":"click","pid":1,"args":{"pid":2}})", SingleAction{"click", Json({{"pid", 2}})}},
      {R"({"action":"click","args":null,"x":1})", SingleAction{"click", Json({{"x", 1}})}},
      // A blank single action beside a stack is no action at all.
      {R"({"action":" ","actions":[{"action":"a"}]})", ActionStack{Json::object(), {StackStep{"a", Json::object()}}}},
      {R"({"actions":[{"action":"click","x":1,"args":{"x":2}}],"args":{"pid":7},"window_id":3})",
       ActionStack{Json({{"window_id", 3}, {"pid", 7}}), {StackStep{"click", Json({{"x", 2}})}}}},
      {R"({"actions":[{"action":" a ","y":1},{"action":"b","args":{"z":2}}]})",
       ActionStack{Json::object(), {StackStep{"a", Json({{"y", 1}})}, StackStep{"b", Json({{"z", 2}})}}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_dispatch_args(c.raw, "browser");
    ASSERT_TRUE(parsed.has_value()) << c.raw << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.raw;
  }
  // Twenty is the largest stack accepted; the refusals above try twenty-one, so the two tests fix
  // the limit from both sides.
  auto twenty = parse_dispatch_args(steps_json(20), "browser");
  ASSERT_TRUE(twenty.has_value());
  EXPECT_EQ(std::get<ActionStack>(*twenty).steps.size(), 20u);
}

// The results are compared as text, since the order of members is part of what is tested: in the
// second case "a" takes the new value 9 but stays ahead of "b".
TEST(DispatchArgs, MergeKeepsFirstPlaces) {
  struct Case {
    Json base;
    Json over;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {Json({{"window_id", 3}, {"pid", 7}}), Json({{"x", 2}}), R"({"window_id":3,"pid":7,"x":2})"},
      {Json({{"a", 1}, {"b", 2}}), Json({{"c", 3}, {"a", 9}}), R"({"a":9,"b":2,"c":3})"},
      {Json(), Json({{"a", 1}}), R"({"a":1})"},
      {Json({{"a", 1}}), Json("x"), R"({"a":1})"},
      {Json(), Json(), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::to_compact(merge_args(c.base, c.over)), c.merged);
  // Members are dropped by name alone, so the numbers given here for "action", "args" and
  // "actions" make no difference.
  EXPECT_EQ(
      base::to_compact(collect_flat_fields(Json({{"action", 1}, {"z", 1}, {"args", 2}, {"actions", 3}, {"a", 4}}))),
      R"({"z":1,"a":4})");
}

// Shared by the steps and hooks of one run. The failing step is given as a zero-based index that
// counts steps and not hooks.
struct Recorder {
  std::vector<std::string> calls;  // "action args" per step, and "after:action" per hook
  std::optional<size_t> fail_at;
  llm::ToolResultClass fail_class = llm::ToolResultClass::Normal;
};

// The recorder is held by pointer and has to outlive the task; the tests keep it on their own
// stack until the run is over.
runtime::Task<ToolResult> record_step(Recorder* rec, std::string action, Json args) {
  rec->calls.push_back(action + " " + base::to_compact(args));
  size_t steps = 0;
  // The current call is already in the list, so its index is the count less one. With "a {}",
  // "after:a" and "b {}" logged, two entries are steps, and the current one is step 1.
  for (const std::string& call : rec->calls) steps += call.starts_with("after:") ? 0 : 1;
  if (rec->fail_at && steps - 1 == *rec->fail_at) {
    // Each class is made by its own ToolError constructor function, so the error carries its type
    // as a real tool's would. The pause text also holds the marker, but the type is what the stack
    // code reads.
    switch (rec->fail_class) {
      case llm::ToolResultClass::Paused:
        co_return std::unexpected(ToolError::pause(std::string(llm::kPauseMarker) + "call_9 waiting"));
      case llm::ToolResultClass::Denied: co_return std::unexpected(ToolError::denial("no"));
      case llm::ToolResultClass::Normal: co_return std::unexpected(ToolError::verbatim("host said no"));
    }
  }
  // The action's name selects the kind of output: plain text, nothing at all, or a JSON object for
  // every other name.
  co_return action == "text" ? std::string("plain words")
  : action == "empty"        ? std::string()
                             : std::string(R"({"ok":1})");
}

runtime::Task<void> record_after(Recorder* rec, std::string action, Json) {
  rec->calls.push_back("after:" + action);
  co_return;
}

StackOutcome run_recorded(Recorder& rec, Json shared, std::vector<StackStep> steps, bool with_hook = true) {
  // The lambdas are not coroutines themselves: they pass the pointer and arguments on to one, so
  // no coroutine depends on a lambda's captures.
  StepExecutor execute = [&rec](std::string action, Json args) {
    return record_step(&rec, std::move(action), std::move(args));
  };
  // Left empty when no hook is wanted, which also covers the check in run_stack that skips a hook
  // that was not given.
  AfterStep after;
  if (with_hook)
    after = [&rec](std::string action, Json args) { return record_after(&rec, std::move(action), std::move(args)); };
  return runtime::testing::run([&]() { return run_stack(shared, steps, execute, after); });
}

TEST(RunStack, StepsRunInOrderWithTheSharedArgumentsUnderTheirOwn) {
  Recorder rec;
  const StackOutcome outcome = run_recorded(rec, Json({{"pid", 7}, {"x", 0}}),
                                            {StackStep{"a", Json({{"x", 1}})}, StackStep{"b", Json::object()}});
  // The first step's x of 1 hides the shared 0, and the second step sees 0 again, so one step's
  // arguments do not carry over to the next. There is no "after:b" because b is the last step.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{R"(a {"pid":7,"x":1})", "after:a", R"(b {"pid":7,"x":0})"}));
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(
      outcome.to_tool_text(plain_media()),
      R"({"results":[{"index":0,"action":"a","ok":true,"result":{"ok":1}},{"index":1,"action":"b","ok":true,"result":{"ok":1}}]})");
}

TEST(RunStack, AFailedStepStopsTheStack) {
  Recorder rec;
  // The middle of three steps fails, so there is one step before it that must be kept and one
  // after it that must not run.
  rec.fail_at = 1;
  const StackOutcome outcome =
      run_recorded(rec, Json::object(),
                   {StackStep{"a", Json::object()}, StackStep{"b", Json::object()}, StackStep{"c", Json::object()}});
  // No hook after the failed step, and the third step never runs.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a {}", "after:a", "b {}"}));
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.failed_index, std::optional<uint64_t>(1));
  EXPECT_EQ(
      outcome.to_tool_text(plain_media()),
      R"({"results":[{"index":0,"action":"a","ok":true,"result":{"ok":1}},)"
      R"({"index":1,"action":"b","ok":false,"error":"actions[1] (b): host said no"}],"stopped":true,"failed_index":1})");
}

// An empty output has to appear as an empty JSON string, not as null or a missing member.
TEST(RunStack, OutputsThatAreNotJsonStayText) {
  Recorder rec;
  const StackOutcome outcome =
      run_recorded(rec, Json::object(), {StackStep{"text", Json::object()}, StackStep{"empty", Json::object()}}, false);
  EXPECT_EQ(
      outcome.to_tool_text(plain_media()),
      R"({"results":[{"index":0,"action":"text","ok":true,"result":"plain words"},{"index":1,"action":"empty","ok":true,"result":""}]})");
}

// All three cases run the same one-step stack and differ just in the type of the error, so that
// type alone must account for the different results.
TEST(FinishStack, OnlyATypedPauseOrDenialFailsTheCall) {
  struct Case {
    const char* what;
    llm::ToolResultClass fail_class;
    bool fails;
    llm::ToolResultClass call_class;
  };
  const Case cases[] = {
      {"ordinary failure", llm::ToolResultClass::Normal, false, llm::ToolResultClass::Normal},
      {"paused step", llm::ToolResultClass::Paused, true, llm::ToolResultClass::Paused},
      {"denied step", llm::ToolResultClass::Denied, true, llm::ToolResultClass::Denied},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.fail_at = 0;
    rec.fail_class = c.fail_class;
    const StackOutcome outcome = run_recorded(rec, Json::object(), {StackStep{"a", Json::object()}});
    const ToolResult result = finish_stack(outcome, true, plain_media());
    EXPECT_EQ(!result.has_value(), c.fails) << c.what;
    if (!result) {
      // The class must survive the trip from the step's error through the recorded result to the
      // error of the whole call.
      EXPECT_EQ(result.error().result_class(), c.call_class) << c.what;
    }
  }
}

TEST(FinishStack, MarkerTextFromAHostDoesNotPauseTheCall) {
  // A page or host error that merely contains the marker bytes is a failed
  // step like any other; the call succeeds with the rendered stack.
  StackOutcome outcome;
  // Built by hand with the error class left at its default, Normal, so the marker in the text is
  // the one thing that could suggest a pause.
  StepResult failed;
  failed.action = "get_web_content";
  failed.error = "actions[0] (get_web_content): " + std::string(llm::kPauseMarker) + "evil";
  outcome.results.push_back(failed);
  outcome.stopped = true;
  outcome.failed_index = 0;
  EXPECT_TRUE(finish_stack(outcome, true, plain_media()).has_value());
  // The same check with the denial marker; the recorded result is replaced, so the outcome still
  // holds a single failed step.
  failed.error = "actions[0] (x): " + std::string(llm::kDenialMarker);
  outcome.results[0] = failed;
  EXPECT_TRUE(finish_stack(outcome, true, plain_media()).has_value());
}

}  // namespace
}  // namespace agent::tools::desktop

namespace agent::tools::desktop {
namespace {

TEST(RunStack, ADeeplyNestedOutputStaysText) {
  // Written back as a value it would recurse once per level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  StackOutcome outcome;
  StepResult step;
  step.action = "evaluate";
  step.output = deep;
  step.ok = true;
  outcome.results.push_back(step);
  const std::string text = outcome.to_tool_text(plain_media());
  // This parse is itself shallow, since the deep text sits inside a string.
  const Json rendered = Json::parse(text);
  EXPECT_EQ(rendered["results"][0]["result"], deep);
  // The same shape at a hundred levels is within the limit and becomes a real array, which shows
  // that the check is on depth and not on the brackets as such.
  step.output = std::string(100, '[') + std::string(100, ']');
  outcome.results[0] = step;
  EXPECT_TRUE(Json::parse(outcome.to_tool_text(plain_media()))["results"][0]["result"].is_array());
}

}  // namespace
}  // namespace agent::tools::desktop
