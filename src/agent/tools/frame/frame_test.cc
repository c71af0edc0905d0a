// The tool frame: error texts, argument reading, the gate's order and pause,
// read tracking and the paused-tool event.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/paused_event.h"
#include "agent/tools/frame/tool_state.h"
#include "agent/tools/frame/tool_traits.h"
#include "agent/tools/frame/toolset.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace agent::tools {
namespace {

namespace fs = std::filesystem;

std::string text_of(const llm::ToolOutput& out) { return out.joined_text(); }

TEST(ToolErrorDisplay, Table) {
  const std::string marker = std::string("\x01") + "nivra.paused:call_7";
  struct Case {
    ToolError error;
    std::string shown;
  };
  const Case cases[] = {
      {ToolError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "File not found."},
      {ToolError::io(std::make_error_code(std::errc::is_a_directory)), "Couldn't complete this action. Try again."},
      {ToolError::io(std::make_error_code(std::errc::permission_denied)), "Permission denied."},
      {ToolError::io(std::string("background task failed")), "background task failed"},
      {ToolError::internal(base::Error("grpc: deadline timed out").context("publishing")),
       "The request timed out. It may still have completed: check its effect before retrying."},
      {ToolError::json("expected value at 3"), "Invalid JSON in tool arguments."},
      // Texts the tools word themselves are not reworded, even where they
      // name files like these.
      {ToolError::msg("  File `timeout.png` is an image.  "), "File `timeout.png` is an image."},
      {ToolError::msg("No matches in permission_denied_test.py"), "No matches in permission_denied_test.py"},
      {ToolError::msg(std::string(2000, 'a')), std::string(2000, 'a')},
      {ToolError::msg(std::string(2001, 'a')), std::string(2000, 'a') + "…"},
      {ToolError::msg("   "), "Couldn't complete this action. Try again."},
      {ToolError::msg("clone https://user:hunter2@example.com/r.git failed"),
       "clone https://***@example.com/r.git failed"},
      {ToolError::pause(marker), marker},
      {ToolError::verbatim("  kept as is  "), "  kept as is  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.shown) << c.error.debug();
}

TEST(ToolErrorDisplay, VerbatimIsCutAtTheToolResultLimit) {
  const std::string shown = ToolError::verbatim(std::string(70000, 'x')).display();
  EXPECT_EQ(shown,
            std::string(65536, 'x') + "\n…[tool result truncated 70000 → 65536 chars; re-run the tool for the rest]");
  EXPECT_EQ(ToolError::verbatim(std::string(65536, 'x')).display(), std::string(65536, 'x'));
  // The cut backs off to a character boundary; the note still names the limit.
  EXPECT_EQ(truncate_tool_result("aé", 2), "a\n…[tool result truncated 3 → 2 chars; re-run the tool for the rest]");
  EXPECT_EQ(truncate_tool_result("abc", 0), "\n…[tool result truncated 3 → 0 chars; re-run the tool for the rest]");
}

TEST(ToolErrorDisplay, DebugFormAndFrameworkError) {
  EXPECT_EQ(ToolError::msg("say \"hi\"").debug(), "Msg(\"say \\\"hi\\\"\")");
  EXPECT_EQ(ToolError::verbatim("v").debug(), "Verbatim(\"v\")");
  const llm::ToolOutput out = ToolError::msg("nope").into_framework_error();
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "nope");
  EXPECT_EQ(out.result_class, llm::ToolResultClass::Normal);
  EXPECT_EQ(ToolError::pause("p").into_framework_error().result_class, llm::ToolResultClass::Paused);
  EXPECT_TRUE(ToolError::pause("p").into_framework_error().is_error);
  // A denial is what the call came to, not a failure of it.
  const llm::ToolOutput denied = ToolError::denial("Ask denied (x): y").into_framework_error();
  EXPECT_EQ(denied.result_class, llm::ToolResultClass::Denied);
  EXPECT_FALSE(denied.is_error);
  EXPECT_EQ(text_of(denied), "Ask denied (x): y");
}

// A tool whose record has one required text and optional numbers; it can be
// told to pause, and it records when it ran.
struct ProbeArgs {
  std::string name;
  std::optional<uint64_t> count;
  std::optional<bool> flag;
  static ProbeArgs read(ArgReader& r) {
    ProbeArgs a;
    a.name = r.required_string("name");
    a.count = r.optional_uint("count");
    a.flag = r.optional_bool("flag");
    return a;
  }
};

struct OptionalArgs {
  std::optional<uint64_t> limit;
  static OptionalArgs read(ArgReader& r) { return {r.optional_uint("limit")}; }
};

struct Journal {
  std::vector<std::string> events;
  int running = 0;
  int most_at_once = 0;
};

class ProbeTool final : public TypedTool<ProbeArgs> {
 public:
  ProbeTool(std::string name, bool shared, Journal* journal)
      : name_(std::move(name)), shared_(shared), journal_(journal) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "probe"; }
  bool parallel_safe() const override { return shared_; }
  base::Json parameters() const override { return {{"type", "object"}}; }
  runtime::Task<ToolResult> call(ProbeArgs args, llm::ToolCallContext context) override {
    journal_->events.push_back(name_ + ":" + args.name + " start");
    journal_->most_at_once = std::max(journal_->most_at_once, ++journal_->running);
    // Let every other queued call try to get in while this one holds the lock.
    for (int i = 0; i < 5; ++i) co_await runtime::testing::yield();
    --journal_->running;
    journal_->events.push_back(name_ + ":" + args.name + " end");
    if (args.name == "pause") co_return std::unexpected(ToolError::pause("\x01nivra.paused:" + context.call_id));
    if (args.name == "fake-marker") co_return std::unexpected(ToolError::msg("see \x01nivra.paused:x in a file"));
    co_return "ran " + args.name + " " + std::to_string(args.count.value_or(0));
  }

 private:
  std::string name_;
  bool shared_;
  Journal* journal_;
};

class DefaultsTool final : public TypedTool<OptionalArgs> {
 public:
  std::string_view name() const override { return "defaults"; }
  std::string_view description() const override { return "d"; }
  bool parallel_safe() const override { return true; }
  base::Json parameters() const override { return {{"type", "object"}}; }
  runtime::Task<ToolResult> call(OptionalArgs args, llm::ToolCallContext) override {
    co_return "limit " + std::to_string(args.limit.value_or(2000));
  }
};

llm::ToolOutput call_once(llm::Tool& tool, std::string arguments) {
  return runtime::testing::run([&]() { return tool.call(arguments, {"c1"}); });
}

TEST(GatedArguments, ReadingTable) {
  Journal journal;
  ToolGate gate;
  Gated probe(std::make_shared<ProbeTool>("probe", true, &journal), gate);
  Gated defaults(std::make_shared<DefaultsTool>(), gate);
  struct Case {
    Gated* tool;
    std::string arguments;
    std::string shown;
    bool error;
  };
  const Case cases[] = {
      {&probe, R"({"name":"a","count":3,"extra":[1]})", "ran a 3", false},
      {&probe, R"({"name":"a","count":null,"flag":null})", "ran a 0", false},
      {&probe, R"({"count":3})", "failed to parse tool arguments: missing field `name`", true},
      {&probe, "null", "failed to parse tool arguments: missing field `name`", true},
      {&probe, R"({"name":5})",
       "failed to parse tool arguments: invalid type: integer `5`, expected a string for `name`", true},
      {&probe, R"({"name":"a","count":-1})",
       "failed to parse tool arguments: invalid value: integer `-1`, expected an unsigned integer for `count`", true},
      {&probe, R"({"name":"a","count":1.5})",
       "failed to parse tool arguments: invalid type: floating point `1.5`, expected an unsigned integer for `count`",
       true},
      {&probe, R"({"name":"a","flag":"yes"})",
       "failed to parse tool arguments: invalid type: string \"yes\", expected a boolean for `flag`", true},
      {&probe, "[1]", "failed to parse tool arguments: invalid type: sequence, expected an object", true},
      {&defaults, " null ", "limit 2000", false},
      {&defaults, "{}", "limit 2000", false},
      {&defaults, R"({"limit":7})", "limit 7", false},
  };
  for (const auto& c : cases) {
    const llm::ToolOutput out = call_once(*c.tool, c.arguments);
    EXPECT_EQ(text_of(out), c.shown) << c.arguments;
    EXPECT_EQ(out.is_error, c.error) << c.arguments;
  }
  // A key given twice and text that is not JSON are both unreadable.
  for (const std::string bad : {R"({"name":"a","name":"b"})", "{not json"}) {
    const llm::ToolOutput out = call_once(probe, bad);
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(text_of(out).starts_with("failed to parse tool arguments: ")) << text_of(out);
  }
  EXPECT_FALSE(gate.paused());
}

// Text nested deeper than 512 levels is refused before any tree is built,
// for a typed tool and a dynamic one alike (whose handler never sees it);
// 512 levels are still read.
TEST(GatedArguments, TextNestedTooDeepIsRefusedBeforeParsing) {
  Journal journal;
  ToolGate gate;
  Gated probe(std::make_shared<ProbeTool>("probe", true, &journal), gate);
  int handled = 0;
  DynamicTool dynamic;
  dynamic.definition = {"dyn", "d", {{"type", "object"}}};
  dynamic.handler = [&handled](base::Json, llm::ToolCallContext) -> runtime::Task<llm::ToolOutput> {
    ++handled;
    co_return llm::ToolOutput::text("handled");
  };
  llm::ToolPtr dyn = gate.register_dynamic(std::move(dynamic));
  auto within = [](std::size_t arrays) {
    return R"({"name":"a","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(text_of(call_once(probe, within(511))), "ran a 0");
  const std::string refusal = "failed to parse tool arguments: arguments nested deeper than 512 levels";
  for (const std::string& deep : {within(512), std::string(100'000, '[') + std::string(100'000, ']'),
                                  std::string(1'000'000, '[') + std::string(1'000'000, ']'), [] {
                                    std::string objects;
                                    for (int i = 0; i < 1'000'000; ++i) objects += R"({"a":)";
                                    return objects + "1" + std::string(1'000'000, '}');
                                  }()}) {
    SCOPED_TRACE(deep.size());
    const llm::ToolOutput typed = call_once(probe, deep);
    EXPECT_TRUE(typed.is_error);
    EXPECT_EQ(text_of(typed), refusal);
    const llm::ToolOutput out = call_once(*dyn, deep);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out), refusal);
  }
  EXPECT_EQ(handled, 0);
  EXPECT_FALSE(gate.paused());
}

TEST(GatedDefinition, PresentsTheToolUnchanged) {
  Journal journal;
  Gated probe(std::make_shared<ProbeTool>("probe", false, &journal), ToolGate());
  EXPECT_EQ(probe.definition().name(), "probe");
  EXPECT_EQ(probe.definition().description(), "probe");
  EXPECT_EQ(probe.definition().parameters(), base::Json({{"type", "object"}}));
  EXPECT_FALSE(probe.parallel_safe());
}

// Starts every call at once, in order, the way the loop dispatches one reply.
std::vector<llm::ToolOutput> run_together(std::vector<std::pair<llm::Tool*, std::string>> calls) {
  return runtime::testing::run([&]() -> runtime::Task<std::vector<llm::ToolOutput>> {
    auto exec = co_await asio::this_coro::executor;
    std::vector<llm::ToolOutput> outs(calls.size());
    std::vector<runtime::JoinHandle<void>> handles;
    for (size_t i = 0; i < calls.size(); ++i) {
      auto one = [](llm::Tool* tool, std::string args, std::string id, llm::ToolOutput* out) -> runtime::Task<void> {
        llm::ToolCallContext context{std::move(id)};
        auto calling = tool->call(std::move(args), std::move(context));
        *out = co_await std::move(calling);
      };
      handles.push_back(
          runtime::spawn(exec, one(calls[i].first, calls[i].second, "call_" + std::to_string(i), &outs[i])));
    }
    for (auto& h : handles) co_await h.join();
    co_return outs;
  });
}

TEST(ToolGateOrder, SharedCallsOverlapAndExclusiveCallsRunAlone) {
  Journal journal;
  ToolGate gate;
  Gated reader(std::make_shared<ProbeTool>("read", true, &journal), gate);
  Gated writer(std::make_shared<ProbeTool>("write", false, &journal), gate);
  const auto outs = run_together({{&reader, R"({"name":"1"})"},
                                  {&reader, R"({"name":"2"})"},
                                  {&writer, R"({"name":"3"})"},
                                  {&reader, R"({"name":"4"})"}});
  for (const auto& out : outs) EXPECT_FALSE(out.is_error) << text_of(out);
  // Readers 1 and 2 ran side by side; the writer waited for both; reader 4,
  // asked after the writer, waited for it although readers held the lock.
  const std::vector<std::string> expected = {"read:1 start",  "read:2 start", "read:1 end",   "read:2 end",
                                             "write:3 start", "write:3 end",  "read:4 start", "read:4 end"};
  EXPECT_EQ(journal.events, expected);
  EXPECT_EQ(journal.most_at_once, 2);
}

TEST(ToolGatePause, APausingCallRefusesEveryLaterCall) {
  Journal journal;
  ToolGate gate;
  Gated reader(std::make_shared<ProbeTool>("read", true, &journal), gate);
  Gated asker(std::make_shared<ProbeTool>("ask", false, &journal), gate);
  const auto outs = run_together({{&reader, R"({"name":"1"})"},
                                  {&asker, R"({"name":"pause"})"},
                                  {&reader, R"({"name":"2"})"},
                                  {&asker, R"({"name":"3"})"}});
  EXPECT_FALSE(outs[0].is_error);
  EXPECT_EQ(text_of(outs[1]), "\x01nivra.paused:call_1");
  EXPECT_EQ(outs[1].result_class, llm::ToolResultClass::Paused);
  for (size_t i : {2u, 3u}) {
    EXPECT_TRUE(outs[i].is_error);
    EXPECT_EQ(text_of(outs[i]), kGateRefusal);
    EXPECT_EQ(outs[i].result_class, llm::ToolResultClass::Normal);
  }
  EXPECT_TRUE(gate.paused());
  // The refused calls never ran; the flag stays for calls after the reply.
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"read:1 start", "read:1 end", "ask:pause start", "ask:pause end"}));
  EXPECT_EQ(text_of(call_once(reader, R"({"name":"5"})")), kGateRefusal);
}

TEST(ToolGatePause, MarkerTextWithoutThePauseTypeDoesNotPause) {
  Journal journal;
  ToolGate gate;
  Gated writer(std::make_shared<ProbeTool>("write", false, &journal), gate);
  const llm::ToolOutput out = call_once(writer, R"({"name":"fake-marker"})");
  EXPECT_TRUE(out.is_error);
  EXPECT_FALSE(gate.paused());
  EXPECT_EQ(text_of(call_once(writer, R"({"name":"x"})")), "ran x 0");
}

// A dynamic tool behind the gate, registered directly or taken from a run's
// one list as its entry: the handler gets the model's value whole (text that
// is not JSON as the string it is), and its pause closes the gate.
TEST(ToolGateDynamic, RunsExclusivelyAndPausesTheGate) {
  struct Road {
    const char* name;
    std::function<llm::ToolPtr(DynamicTool, const ToolGate&)> put;
  };
  const Road roads[] = {
      {"registered", [](DynamicTool tool, const ToolGate& gate) { return gate.register_dynamic(std::move(tool)); }},
      {"from the one list",
       [](DynamicTool tool, const ToolGate& gate) {
         Toolset toolset(gate);
         toolset.add(std::make_shared<DynamicToolEntry>(std::move(tool)));
         std::vector<llm::ToolPtr> tools = toolset.take_tools();
         EXPECT_EQ(toolset.names(), std::vector<std::string>{"browser"});
         return tools.at(0);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ToolGate gate;
    std::vector<std::string> seen;
    DynamicTool browser;
    browser.definition = {"browser", "drives a browser", {{"type", "object"}}};
    browser.handler = [&seen](base::Json arguments, llm::ToolCallContext context) -> runtime::Task<llm::ToolOutput> {
      seen.push_back(arguments.dump());
      if (arguments.is_object() && arguments.contains("ask"))
        co_return llm::ToolOutput::paused("\x01nivra.paused:" + context.call_id);
      co_return llm::ToolOutput::text("ok");
    };
    llm::ToolPtr tool = road.put(std::move(browser), gate);
    EXPECT_EQ(tool->name(), "browser");
    EXPECT_EQ(tool->definition().description(), "drives a browser");
    EXPECT_FALSE(tool->parallel_safe());
    EXPECT_EQ(text_of(call_once(*tool, "null")), "ok");
    EXPECT_EQ(text_of(call_once(*tool, "not json")), "ok");
    EXPECT_EQ(text_of(call_once(*tool, R"({"ask":1})")), "\x01nivra.paused:c1");
    EXPECT_TRUE(gate.paused());
    EXPECT_EQ(text_of(call_once(*tool, "{}")), kGateRefusal);
    EXPECT_EQ(seen, (std::vector<std::string>{"null", R"("not json")", R"({"ask":1})"}));
  }
}

TEST(ToolStateTracking, RepeatsAreRefusedOnlyWhileTheFileIsUnchanged) {
  ToolState state(true);
  const FileStamp v1{1, 10, 5, 100};
  const FileStamp v2{1, 10, 6, 200};
  EXPECT_TRUE(state.track_read("a.txt", 0, 2000, v1));
  auto again = state.track_read("a.txt", 0, 2000, v1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "read blocked: a.txt (lines 1-2000) was already read and has not been modified since. Use the previous "
            "result or read a different section.");
  EXPECT_TRUE(state.track_read("a.txt", 10, 5, v1));    // another window
  EXPECT_TRUE(state.track_read("a.txt", 0, 2000, v2));  // changed by someone else
  EXPECT_FALSE(state.track_read("a.txt", 0, 2000, v2));
  // A first read of a missing file, then the file appears.
  EXPECT_TRUE(state.track_read("new.txt", 0, 10, std::nullopt));
  EXPECT_FALSE(state.track_read("new.txt", 0, 10, std::nullopt));
  EXPECT_TRUE(state.track_read("new.txt", 0, 10, v1));
  state.untrack_read_path("a.txt");
  EXPECT_TRUE(state.track_read("a.txt", 0, 2000, v2));
  EXPECT_EQ(state.reads().size(), 2u);
  // The last line saturates.
  auto huge = state.track_read("b", 5, UINT64_MAX, v1);
  EXPECT_TRUE(huge);
  EXPECT_EQ(
      state.track_read("b", 5, UINT64_MAX, v1).error().find("(lines 6-18446744073709551615)") != std::string::npos,
      true);

  ToolState off(false);
  EXPECT_TRUE(off.track_read("a", 0, 1, v1));
  EXPECT_TRUE(off.track_read("a", 0, 1, v1));
  EXPECT_TRUE(off.reads().empty());
}

TEST(PausedToolEvent, IsPublishedCompactAndAFailureIsOnlyLogged) {
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  test_support::FakeWorkspaceManager fake;
  auto client = *manager::WorkspaceManagerClient::connect_lazy_with_token(fake.address(), "tok");
  runtime::testing::run(
      [&]() { return publish_paused_tool_event(client, "s1", "m1", "call_1", "ask", R"({"q":"why?"})", "paused"); });
  const auto sent = fake.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event(),
            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"m1","tool_call_id":"call_1",)"
            R"("tool_name":"ask","tool_arguments":"{\"q\":\"why?\"}","tool_status":"paused"}})");

  fake.set_default("PublishAgentEvent", test_support::Reply::status(grpc::StatusCode::INTERNAL, "boom"));
  telemetry::CaptureSink sink;
  runtime::testing::run(
      [&]() { return publish_paused_tool_event(client, "s1", "m1", "call_2", "run_tool", "{}", "waiting_approval"); });
  const auto warned = sink.with_message("failed to publish paused tool event");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::find_field(warned[0], "tool_call_id")->value(), telemetry::FieldValue("call_2").value());
  EXPECT_EQ(telemetry::find_field(warned[0], "tool_name")->value(), telemetry::FieldValue("run_tool").value());
  EXPECT_NE(telemetry::find_field(warned[0], "error"), nullptr);
}

// The agent build drops the tools and actions that need image input for a
// model without it; the computer tool's own action list is narrower, so a
// model without image input still has "screenshot" (its images stripped).
TEST(ToolTraitsVision, TheBuildsFilterAndTheComputerToolsNarrowerOne) {
  struct Case {
    std::string name;
    bool needs_vision, vision_only_action;
  };
  const std::vector<Case> cases = {
      {"zoom", true, true},
      {"get_desktop_state", true, true},
      {"screenshot", true, false},
      {"computer_zoom", true, false},
      {"computer_screenshot", true, false},
      {"computer_get_desktop_state", true, false},
      {" zoom ", true, true},
      {"\tget_desktop_state\n", true, true},
      {" computer_screenshot ", true, false},
      {"computer_ zoom", false, false},
      {"Zoom", false, false},
      {"get_window_state", false, false},
      {"click", false, false},
      {"computer", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_vision(c.name), c.needs_vision) << "'" << c.name << "'";
    EXPECT_EQ(vision_only_action(c.name), c.vision_only_action) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace agent::tools
