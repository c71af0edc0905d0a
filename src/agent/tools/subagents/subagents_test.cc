// dispatch_subagents over a scripted ChildRuns: the batch checks, the order of
// the results, the working-tree lock under concurrent writers, the fallback
// of a child that fails, and the stop mark a dropped call leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "agent/tools/subagents/dispatch_subagents.h"
#include "base/json.h"
#include "runtime/testing.h"
#include "runtime/timer.h"

namespace agent::tools::subagents {
namespace {

using namespace std::chrono_literals;

// Records what each child was handed and when it ran; each child sleeps for
// the delay its prompt names ("sleep:30") and answers with its prompt.
class ScriptedChildRuns final : public ChildRuns {
 public:
  // Copies of what the child was handed, kept after the child is gone. The shared stop pointer
  // lets a test read the mark once the call has ended.
  struct Seen {
    std::string name, title, prompt;
    uint64_t max_turns = 0, wall_clock_secs = 0;
    std::shared_ptr<const BatchStop> stop;
  };
  // The child is taken by value, so it lives in the coroutine's frame and stays readable across
  // the sleep.
  runtime::Task<SubagentResult> run(ChildRun child) override {
    seen.push_back(
        {std::string(child.spec->name), child.title, child.prompt, child.max_turns, child.wall_clock_secs, child.stop});
    // Recorded before the first suspension, so the order of the start events is the order in which
    // the children were let run.
    events.push_back("start " + child.prompt);
    // A child that throws is already in seen and has a start event, but never gets an end event.
    if (child.prompt.starts_with("throw")) throw std::runtime_error("scripted fault");
    const std::string_view p = child.prompt;
    // For "one sleep:60" the tag is found at 4, the number begins at 4 + 6 = 10, and the child
    // sleeps 60 ms. A prompt without the tag finishes without suspending.
    if (auto at = p.find("sleep:"); at != std::string_view::npos) {
      co_await runtime::sleep_for(std::chrono::milliseconds(std::stoi(std::string(p.substr(at + 6)))));
    }
    events.push_back("end " + child.prompt);
    SubagentResult r;
    r.name = std::string(child.spec->name);
    r.title = child.title;
    // Counts the children started by now, not this child's place in the list; a lone child gets
    // "child-1", which the output test expects.
    r.session_id = "child-" + std::to_string(seen.size());
    r.status = "done";
    r.result = child.prompt;
    r.input_tokens = 7;
    r.output_tokens = 3;
    co_return r;
  }
  std::vector<Seen> seen;
  std::vector<std::string> events;
};

// What the model would see of one call: the joined text and whether it is an error.
struct Call {
  std::string text;
  bool error = false;
};

// Goes through Gated with a gate of its own, so the JSON text is parsed and checked as in a real
// call and no lock carries over between calls. The test keeps its own pointer to the runner to
// inspect it afterwards.
Call call_tool(std::shared_ptr<ChildRuns> runs, const std::string& arguments, SubagentLimits limits = {}) {
  auto tool = std::make_shared<DispatchSubagentsTool>(std::move(runs), "parent-1", "pam-1", limits);
  Gated gated(tool, ToolGate());
  llm::ToolOutput out = runtime::testing::run([&]() { return gated.call(arguments, {"call_1"}); });
  return {out.joined_text(), out.is_error};
}

// Builds the arguments from name and prompt pairs, giving every row the title "t". Starting from
// array() makes an empty list print as [] and not as null.
std::string agents(const std::vector<std::pair<std::string, std::string>>& rows) {
  base::Json list = base::Json::array();
  for (const auto& [name, prompt] : rows) list.push_back({{"name", name}, {"title", "t"}, {"prompt", prompt}});
  return base::to_compact(base::Json{{"agents", list}});
}

// Each case must fail with its message and leave the runner untouched, even where the batch also
// lists valid children.
TEST(DispatchSubagentsTest, RefusesABadBatchBeforeStartingAnyChild) {
  struct Case {
    const char* what;
    std::string arguments;
    SubagentLimits limits;
    std::string message;  // a part of the error text the model sees
  };
  // Five is the default cap, so one more row is the smallest batch that is refused.
  const std::vector<std::pair<std::string, std::string>> five(5, {"explore", "look"});
  auto six = five;
  six.push_back({"explore", "look"});
  // Two cases fix the order of the checks. A blank prompt under an unknown name is reported as an
  // empty prompt, so the prompt is tested first. In the three-row batch the second and third rows
  // are both bad and the second is named, so rows are checked in list order up to the first
  // failure.
  const Case cases[] = {
      {"empty list", R"({"agents":[]})", {}, "agents must be a non-empty list"},
      {"six over the default cap",
       agents(six),
       {},
       "dispatch_subagents: 6 agents requested but the cap is 5. Batch into fewer invocations or increase "
       "subagent_max_parallelism."},
      {"a configured cap", agents({{"explore", "a"}, {"plan", "b"}}), {2u - 1u, {}, {}}, "requested but the cap is 1"},
      {"name with another case",
       agents({{"Explore", "look"}}),
       {},
       "dispatch_subagents: unknown subagent `Explore`. Check the registered names in the tool description."},
      {"blank prompt tested before the name",
       agents({{"nobody", " \n "}}),
       {},
       "dispatch_subagents: invocation for `nobody` has an empty prompt"},
      {"the first invalid invocation is named",
       agents({{"explore", "ok"}, {"first", "x"}, {"plan", " "}}),
       {},
       "unknown subagent `first`"},
      {"prompt of the wrong type", R"({"agents":[{"name":"explore","prompt":3}]})", {}, "agents[0]"},
      {"missing agents", R"({})", {}, "agents"},
  };
  // A fresh runner for each case keeps the check on seen from picking up children of an earlier
  // one.
  for (const Case& c : cases) {
    auto runs = std::make_shared<ScriptedChildRuns>();
    const Call out = call_tool(runs, c.arguments, c.limits);
    EXPECT_TRUE(out.error) << c.what;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << c.what << ": " << out.text;
    EXPECT_TRUE(runs->seen.empty()) << c.what;
  }
}

// The cap is inclusive: 5 children run, while 6 are refused.
TEST(DispatchSubagentsTest, AcceptsABatchOfExactlyTheCap) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  const Call out = call_tool(runs, agents(std::vector<std::pair<std::string, std::string>>(5, {"explore", "a"})));
  EXPECT_FALSE(out.error) << out.text;
  EXPECT_EQ(runs->seen.size(), 5u);
}

// The second child uses the array form, whose places are name, title and prompt. Titles are
// trimmed and a null title arrives as an empty string, but the prompt keeps its surrounding
// spaces.
TEST(DispatchSubagentsTest, HandsEachChildItsKindTitleAndLimits) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  const std::string arguments =
      R"({"agents":[{"name":"coder","title":"  Fix it  ","prompt":"  do it  "},["review",null,"look"]]})";
  ASSERT_FALSE(call_tool(runs, arguments).error);
  ASSERT_EQ(runs->seen.size(), 2u);
  EXPECT_EQ(runs->seen[0].name, "coder");
  EXPECT_EQ(runs->seen[0].title, "Fix it");
  EXPECT_EQ(runs->seen[0].prompt, "  do it  ");
  // With no limits configured, the values come from the kind's own row in the table.
  EXPECT_EQ(runs->seen[0].max_turns, 30u);
  EXPECT_EQ(runs->seen[0].wall_clock_secs, 1800u);
  EXPECT_EQ(runs->seen[1].title, "");
  EXPECT_EQ(runs->seen[1].wall_clock_secs, 600u);

  // Configured limits replace the row's values for both kinds, so coder's 1800 seconds and
  // review's 600 both become 9. The unset first member leaves the cap at its default.
  auto limited = std::make_shared<ScriptedChildRuns>();
  ASSERT_FALSE(call_tool(limited, arguments, SubagentLimits{std::nullopt, 4u, 9u}).error);
  for (const auto& s : limited->seen) {
    EXPECT_EQ(s.max_turns, 4u);
    EXPECT_EQ(s.wall_clock_secs, 9u);
  }
}

// The sleeps make the children finish in the reverse of list order: three, two, one. The array
// must still follow the list.
TEST(DispatchSubagentsTest, ResultsComeInListOrderWhateverTheFinishingOrder) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  const Call out =
      call_tool(runs, agents({{"explore", "one sleep:60"}, {"plan", "two sleep:30"}, {"review", "three"}}));
  ASSERT_FALSE(out.error) << out.text;
  EXPECT_EQ(runs->events.back(), "end one sleep:60");  // it finished last
  const base::Json array = base::Json::parse(out.text);
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[0]["result"], "one sleep:60");
  EXPECT_EQ(array[1]["result"], "two sleep:30");
  EXPECT_EQ(array[2]["result"], "three");
}

TEST(DispatchSubagentsTest, WritersTakeTurnsInListOrderWhileReadersRunAlongside) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  ASSERT_FALSE(
      call_tool(
          runs,
          agents({{"coder", "c1 sleep:30"}, {"coder", "c2 sleep:10"}, {"explore", "e sleep:20"}, {"coder", "c3"}}))
          .error);
  // c1 takes the lock and sleeps 30 ms while e, a reader, starts at once and ends at about 20 ms.
  // c2 starts only when c1 has ended, and c3 waits for c2 although it has no sleep of its own. The
  // outcome relies on e's delay staying shorter than c1's.
  const std::vector<std::string> expected = {
      "start c1 sleep:30", "start e sleep:20", "end e sleep:20", "end c1 sleep:30",
      "start c2 sleep:10", "end c2 sleep:10",  "start c3",       "end c3"};
  EXPECT_EQ(runs->events, expected);
}

// Compares whole strings, since parsing the output would hide changes in key order or spacing.
TEST(DispatchSubagentsTest, OutputIsOneCompactArrayWithKeysInWireOrder) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  const Call out = call_tool(runs, R"({"agents":[{"name":"explore","prompt":"p"}]})");
  // No title was given and the runner set no assistant message id, so both keys are absent and not
  // empty.
  EXPECT_EQ(out.text, R"([{"name":"explore","session_id":"child-1","status":"done","result":"p","input_tokens":7,)"
                      R"("output_tokens":3}])");
  // The values are positional: name, title, session id, assistant message id, status, result,
  // input and output tokens. With all of them set, every key appears.
  SubagentResult full{"coder", "T", "s", "am", "timeout", "r", 1, 2};
  EXPECT_EQ(result_json(full),
            R"({"name":"coder","title":"T","session_id":"s","assistant_message_id":"am","status":"timeout",)"
            R"("result":"r","input_tokens":1,"output_tokens":2})");
}

// The middle child throws; its siblings still finish and the call as a whole is no error.
TEST(DispatchSubagentsTest, AChildThatFailsBecomesAnErrorEntryAtItsPlace) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  const Call out = call_tool(runs, agents({{"explore", "fine"}, {"plan", "throw"}, {"review", "fine too"}}));
  ASSERT_FALSE(out.error) << out.text;
  const base::Json array = base::Json::parse(out.text);
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[1]["name"], "plan");
  EXPECT_EQ(array[1]["status"], "error");
  // The fallback entry keeps session_id as an empty string but leaves out title, although agents()
  // supplied one.
  EXPECT_EQ(array[1]["session_id"], "");
  EXPECT_FALSE(array[1].contains("title"));
  EXPECT_FALSE(array[1].contains("assistant_message_id"));
  EXPECT_TRUE(array[1]["result"].get<std::string>().starts_with("child task failed: ")) << array[1];
  EXPECT_EQ(array[2]["status"], "done");
}

TEST(DispatchSubagentsTest, AnEndedCallMarksItsBatchStopped) {
  auto runs = std::make_shared<ScriptedChildRuns>();
  ASSERT_FALSE(call_tool(runs, agents({{"explore", "a"}})).error);
  ASSERT_EQ(runs->seen.size(), 1u);
  // The mark is set after a normal finish too, so it means that the call is over, not that it was
  // cut short.
  EXPECT_TRUE(runs->seen[0].stop->stopped);

  // Aborted mid-batch (a stop of the parent run): the children see the mark.
  auto slow = std::make_shared<ScriptedChildRuns>();
  // Calls the tool without Gated, so the test holds a handle to the running task and can abort it
  // midway.
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto tool = std::make_shared<DispatchSubagentsTool>(slow, "parent-1", "pam-1", SubagentLimits{});
    auto record = tool->read_record(base::Json::parse(agents({{"coder", "sleep:200"}, {"coder", "b"}})));
    const runtime::Executor ex = co_await asio::this_coro::executor;
    auto call = runtime::spawn(ex, tool->call_record(std::move(*record), {"call_1"}));
    co_await runtime::sleep_for(20ms);
    // After 20 ms the first coder is inside its 200 ms sleep and the second still waits for the
    // lock, so only one child has been seen.
    EXPECT_EQ(slow->seen.size(), 1u);
    EXPECT_FALSE(slow->seen[0].stop->stopped);
    // The abort is followed by a join, so the task has ended before the mark is read.
    call.abort();
    (void)co_await call.join();
    EXPECT_TRUE(slow->seen[0].stop->stopped);
  });
}

TEST(DispatchSubagentsTest, DescriptionSchemaAndKinds) {
  DispatchSubagentsTool tool(std::make_shared<ScriptedChildRuns>(), "p", "m", {});
  // Pins the length of the text the model reads; a change to a kind's description or to the
  // wording around it must update this number.
  EXPECT_EQ(tool.description().size(), 1487u);
  const base::Json schema = tool.parameters();
  EXPECT_EQ(base::to_compact(schema["required"]), R"(["agents"])");
  const base::Json& agents_prop = schema["properties"]["agents"];
  EXPECT_EQ(agents_prop["minItems"], 1);
  // The schema sets a minimum but no maximum; too large a batch is refused when the call is made.
  EXPECT_FALSE(agents_prop.contains("maxItems"));
  const base::Json& item = agents_prop["items"];
  // The schema asks for a title, yet the parser accepts a call without one, as the output test
  // shows.
  EXPECT_EQ(base::to_compact(item["required"]), R"(["name","title","prompt"])");
  base::Json names = base::Json::array();
  for (const SubagentSpec& spec : subagent_specs()) names.push_back(std::string(spec.name));
  // Array equality depends on order, so this also ties the enum to the row order of the table.
  EXPECT_EQ(item["properties"]["name"]["enum"], names);

  struct Kind {
    std::string_view name;
    size_t prompt_bytes;
    bool writer;
  };
  // The sizes are bytes of the unrendered templates, in which each long dash counts as three.
  const Kind kinds[] = {{"explore", 1071, false}, {"plan", 665, false}, {"coder", 916, true}, {"review", 623, false}};
  ASSERT_EQ(subagent_specs().size(), 4u);
  for (const Kind& k : kinds) {
    const SubagentSpec* spec = find_spec(k.name);
    ASSERT_NE(spec, nullptr) << k.name;
    EXPECT_EQ(spec->system_prompt.size(), k.prompt_bytes) << k.name;
    EXPECT_EQ(is_writer(*spec), k.writer) << k.name;
    EXPECT_NE(spec->system_prompt.find("- {% include \"partials/trust.j2\" %}\n"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace agent::tools::subagents
