/*
 * Plays whole agent runs against a scripted model and checks three sides of each: the items the
 * run yields, the requests the model received, and what the tools and hooks saw. A Fixture holds
 * the model, the tool log, the hook trail and the spec, and its fake tools and hooks write into
 * that log and trail through raw pointers, so it has to outlive the run. A test registers tools
 * and hooks and queues one scripted reply per expected model request, then builds the AgentRun
 * from a copy of the spec. Pulling the run to its end turns the items into comparable lines, after
 * which the recorded requests, log and trail are compared.
 */
#include "llm/agent_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/nested_json_test_support.h"
#include "runtime/notify.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "tests/support/scripted_completion_model.h"

namespace llm {
namespace {

using test_support::ScriptedCompletionModel;
using test_support::ScriptedReply;

// What the tools of one test saw, shared by them.
struct ToolLog {
  std::vector<std::string> started;  // "name(args)" in start order
  // Holds call ids, unlike started, because several calls can share one tool name and the tests
  // check which call ended when.
  std::vector<std::string> finished;
  int running = 0;
  // High-water mark of running: 2 means that two calls were inside call() at the same moment, 1
  // that nothing overlapped.
  int most_running = 0;
  // Calls whose coroutine was destroyed before it reached its answer, counted by the Leave guard
  // in FakeTool::call.
  int cancelled = 0;
};

class FakeTool final : public Tool {
 public:
  FakeTool(std::string name, bool parallel, ToolLog* log)
      : def_(std::move(name), "a test tool", base::Json::object()), parallel_(parallel), log_(log) {}

  // Calls wait here until the gate is notified (once per waiting call).
  std::shared_ptr<runtime::Notify> gate;
  // How many calls must be running at once before any may finish: proves
  // that calls overlap (the test's bound catches a loop that serialises).
  int wait_for_peers = 0;
  ToolOutput reply = ToolOutput::text("");  // empty: "<name> got <args>"
  // Decides the answer: while true, call() returns the tool name and its arguments and ignores
  // reply. A test that sets reply must also clear this.
  bool echo = true;

  const ToolDefinition& definition() const override { return def_; }
  bool parallel_safe() const override { return parallel_; }

  // Logs the start, holds the call back by wait_for_peers and then by the gate, and logs the
  // finish just before answering. The suspension points in between are where a dropped run
  // destroys the coroutine.
  runtime::Task<ToolOutput> call(std::string arguments, ToolCallContext context) override {
    ToolLog* log = log_;
    log->started.push_back(def_.name() + arguments);
    ++log->running;
    log->most_running = std::max(log->most_running, log->running);
    // Its destructor runs both on a normal return and when the suspended coroutine is destroyed,
    // so running goes down either way. Only a call that got as far as setting done escapes being
    // counted as cancelled.
    struct Leave {
      ToolLog* log;
      bool done = false;
      ~Leave() {
        --log->running;
        if (!done) ++log->cancelled;
      }
    } leave{log};
    while (log->running < wait_for_peers && log->finished.empty()) co_await runtime::testing::yield();
    // With wait_for_peers at 2 the first call spins at running 1 until the second brings it to 2.
    // The test of finished in that loop is for the slower of the two: once its peer has left,
    // running is back at 1 and would otherwise hold it forever.
    if (gate) co_await gate->wait();
    // Even an ungated call suspends once here, so calls started together get the chance to overlap
    // before one of them finishes.
    co_await runtime::testing::yield();
    log->finished.push_back(context.call_id);
    leave.done = true;
    if (echo) co_return ToolOutput::text(def_.name() + " got " + arguments);
    co_return reply;
  }

 private:
  ToolDefinition def_;
  bool parallel_;
  ToolLog* log_;
};

// A hook scripted per test: records what it saw into a shared trail.
class ScriptHook final : public RunHook {
 public:
  ScriptHook(std::string name, std::vector<HookEventKind> kinds, std::vector<std::string>* trail)
      : name_(std::move(name)), kinds_(std::move(kinds)), trail_(trail) {}

  // Each of these may stay unset: an empty std::function tests false and the matching method then
  // gives the neutral answer, which leaves the request, the call or the outcome as it was.
  std::function<ModelRequestAnswer(const ModelRequestDispatch&)> request;
  std::function<ToolCallAnswer(const ToolCallDispatch&)> tool_call;
  std::function<ToolOutcomeAnswer(const ToolCallOutcome&)> outcome;
  std::function<ModelTurnAnswer(const ModelTurnFinished&)> turn;
  std::function<InvalidToolCallAnswer(const InvalidToolCall&)> invalid;

  // Filters by the kinds given at construction. The outcome events have no kind of their own in
  // these tests: a hook listed for ModelRequest also gets on_model_request_outcome, and one listed
  // for ToolCall also gets on_tool_outcome, as the expected trails show.
  bool observes(HookEventKind kind) const override {
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }
  runtime::Task<ModelRequestAnswer> on_model_request(RunContext&, const ModelRequestDispatch& d) override {
    trail_->push_back(name_ + ":request " + std::to_string(d.turn));
    co_return request ? request(d) : std::nullopt;
  }
  runtime::Task<void> on_model_request_outcome(RunContext&, const ModelRequestOutcome& o) override {
    // A result without a value means the model request failed, which the trail marks with "
    // failed".
    trail_->push_back(name_ + ":reply " + std::to_string(o.turn) + (o.result.has_value() ? "" : " failed"));
    co_return;
  }
  runtime::Task<ToolCallAnswer> on_tool_call(RunContext&, const ToolCallDispatch& d) override {
    trail_->push_back(name_ + ":call " + d.name + d.arguments);
    co_return tool_call ? tool_call(d) : ToolCallAnswer::go_on();
  }
  runtime::Task<ToolOutcomeAnswer> on_tool_outcome(RunContext&, const ToolCallOutcome& o) override {
    trail_->push_back(name_ + ":result " + o.output.joined_text());
    co_return outcome ? outcome(o) : std::nullopt;
  }
  runtime::Task<ModelTurnAnswer> on_model_turn_finished(RunContext& ctx, const ModelTurnFinished& t) override {
    trail_->push_back(name_ + ":turn " + std::to_string(t.turn) + " " + t.text);
    // A null pointer means that no int has been stored yet, so the count of finished turns starts
    // at 1. The new value is worked out from the old one before insert is called.
    int* seen = ctx.scratchpad.get<int>();
    ctx.scratchpad.insert(seen ? *seen + 1 : 1);
    co_return turn ? turn(t) : ModelTurnAnswer{};
  }
  // The number in the trail is the reason's enum value. The tests below expect 0 for an unknown
  // name, 1 for a tool ruled out by the tool choice, 2 for arguments that are not JSON and 3 for
  // arguments nested too deep. Each tool name gets a trailing comma, so an empty list leaves the
  // line ending in a space.
  runtime::Task<InvalidToolCallAnswer> on_invalid_tool_call(RunContext&, const InvalidToolCall& c) override {
    std::string names;
    for (const auto& n : c.tool_names) names += n + ",";
    trail_->push_back(name_ + ":invalid " + c.name + " " + std::to_string(static_cast<int>(c.reason)) + " " + names);
    co_return invalid ? invalid(c) : InvalidToolCallAnswer{};
  }
  void on_text_delta(RunContext&, std::string_view t) override { trail_->push_back(name_ + ":text " + std::string(t)); }

 private:
  std::string name_;
  std::vector<HookEventKind> kinds_;
  std::vector<std::string>* trail_;
};

// One line per item, so a whole run compares as a list.
std::string describe(const RunItem& item) {
  // One overload per alternative of RunItem: std::visit does not compile if one is missing, so a
  // new item type has to be given its line here. Statuses, output tokens and the final message
  // list are not in the lines and need checks of their own.
  struct {
    std::string operator()(const RunTextChunk& t) { return "text " + t.text; }
    std::string operator()(const RunReasoningChunk& r) { return "reasoning " + r.text; }
    std::string operator()(const RunReasoningBlock& r) { return "reasoning block " + r.text; }
    std::string operator()(const RunToolCall& c) { return "call " + c.call.id + " " + c.call.name; }
    std::string operator()(const RunToolCallNotice& c) {
      return "notice " + c.call.id + " " + c.call.name + " " + c.call.arguments_text();
    }
    std::string operator()(const RunToolResult& r) { return "result " + r.call_id + " " + r.output.joined_text(); }
    std::string operator()(const RunModelCallFinished& m) {
      return "model call " + std::to_string(m.turn) + " in " + std::to_string(m.usage.input_tokens);
    }
    std::string operator()(const RunTurnRetried& t) { return "retried " + std::to_string(t.turn); }
    std::string operator()(const RunFinalResponse& f) { return "final " + f.text; }
    std::string operator()(const RunError& e) { return "error " + e.message; }
  } v;
  return std::visit(v, item);
}

struct Collected {
  std::vector<std::string> lines;
  std::optional<RunFinalResponse> final_response;
};

// Pulls until next() gives nullopt, so the lines include the closing final or error item. The
// lambda may capture by reference because the test runner returns its result only after the
// coroutine is done.
Collected drain(AgentRun& run) {
  return runtime::testing::run([&]() -> runtime::Task<Collected> {
    Collected out;
    while (auto item = co_await run.next()) {
      // The final item is kept whole, since its line has the text but not the usage or the new
      // messages.
      if (auto* f = std::get_if<RunFinalResponse>(&*item)) out.final_response = *f;
      out.lines.push_back(describe(*item));
    }
    co_return out;
  });
}

// The log and trail are declared before the spec and so are destroyed after it, which keeps the
// pointers held by the spec's tools and hooks valid. A test's AgentRun is declared later than its
// fixture and goes first.
struct Fixture {
  std::shared_ptr<ScriptedCompletionModel> model = std::make_shared<ScriptedCompletionModel>();
  ToolLog log;
  std::vector<std::string> trail;
  AgentSpec spec;

  Fixture() { spec.model = model; }
  // Registers the tool in the spec and also returns it, so a test can still set its gate, reply or
  // peer count. Register before building the AgentRun, which takes the spec by value.
  std::shared_ptr<FakeTool> tool(std::string name, bool parallel) {
    auto t = std::make_shared<FakeTool>(std::move(name), parallel, &log);
    spec.tools.push_back(t);
    return t;
  }
  std::shared_ptr<ScriptHook> hook(std::string name, std::vector<HookEventKind> kinds) {
    auto h = std::make_shared<ScriptHook>(std::move(name), std::move(kinds), &trail);
    spec.hooks.push_back(h);
    return h;
  }
};

// Expects the request to end in a user message, the form in which tool results go back to the
// model; std::get throws if it ends in another kind.
const UserMessage& last_user(const CompletionRequest& req) { return std::get<UserMessage>(req.messages.back()); }

// Wraps the part's content in a ToolOutput so that the text is joined by the same joined_text()
// that the hooks' trail uses. Throws if the part is not a tool result.
std::string result_text(const UserPart& part) {
  ToolOutput o;
  o.content = std::get<ToolResultPart>(part).content;
  return o.joined_text();
}

TEST(AgentRunTest, ParallelCallsOverlapSerialCallsRunAloneAndResultsKeepCallOrder) {
  Fixture f;
  auto read = f.tool("read", true);
  auto grep = f.tool("grep", true);
  // A serial call splits the turn: grep is parallel-safe, but as it comes after bash it has to
  // wait for bash to finish.
  f.tool("bash", false);
  read->wait_for_peers = 2;  // the two reads must be running together
  grep->gate = std::make_shared<runtime::Notify>();
  // Notified before the run exists, so grep's later wait must find the notification already
  // stored.
  grep->gate->notify_one();
  f.model->push(ScriptedReply()
                    .text("Looking.")
                    .tool_call("c1", "read", R"({"p":1})")
                    .tool_call("c2", "read", R"({"p":2})")
                    .tool_call("c3", "bash", R"({"cmd":"ls"})")
                    .tool_call("c4", "grep", R"({"q":"x"})")
                    .usage({10, 2, 0, 0, 0})
                    .finish());
  f.model->push(ScriptedReply().text("Done.").usage({30, 5, 4, 0, 1}).finish());
  AgentRun run(f.spec, user_text("go"), {user_text("earlier"), assistant_text("ok")});
  Collected got = drain(run);

  // The order is fixed in blocks: the reply's text and calls, then its model call item, then all
  // four notices, then the four results in call order, whatever order the tools finished in.
  EXPECT_EQ(got.lines, (std::vector<std::string>{
                           "text Looking.",
                           "call c1 read",
                           "call c2 read",
                           "call c3 bash",
                           "call c4 grep",
                           "model call 1 in 10",
                           R"(notice c1 read {"p":1})",
                           R"(notice c2 read {"p":2})",
                           R"(notice c3 bash {"cmd":"ls"})",
                           R"(notice c4 grep {"q":"x"})",
                           R"(result c1 read got {"p":1})",
                           R"(result c2 read got {"p":2})",
                           R"(result c3 bash got {"cmd":"ls"})",
                           R"(result c4 grep got {"q":"x"})",
                           "text Done.",
                           "model call 2 in 30",
                           "final Done.",
                       }));
  // The reads overlapped; bash ran alone, after them and before grep.
  EXPECT_EQ(f.log.most_running, 2);
  // The two reads overlap and may finish in either order, so just the last two places are checked.
  EXPECT_EQ(f.log.finished.size(), 4u);
  EXPECT_EQ(f.log.finished[2], "c3");
  EXPECT_EQ(f.log.finished[3], "c4");

  ASSERT_EQ(f.model->requests().size(), 2u);
  const CompletionRequest& second = f.model->requests()[1];
  ASSERT_EQ(second.messages.size(), 5u);  // earlier, ok, go, the reply, the results
  const UserMessage& results = last_user(second);
  ASSERT_EQ(results.content.size(), 4u);
  EXPECT_EQ(std::get<ToolResultPart>(results.content[0]).call_id, "c1");
  EXPECT_EQ(std::get<ToolResultPart>(results.content[3]).call_id, "c4");

  ASSERT_TRUE(got.final_response);
  // The sum of both replies, field by field: 10 + 30, 2 + 5, 0 + 4, 0 + 0 and 0 + 1.
  EXPECT_EQ(got.final_response->usage, (Usage{40, 7, 4, 0, 1}));
  // The prompt and what the run added after it.
  ASSERT_EQ(got.final_response->new_messages.size(), 4u);
  // The four are the prompt, the reply with the calls, the results and the last answer. The two
  // history messages passed to the constructor are not among them.
  EXPECT_EQ(got.final_response->new_messages[0], user_text("go"));
  EXPECT_EQ(got.final_response->new_messages[3], assistant_text("Done."));
}

// The spec's settings and tool definitions have to arrive in the model request unchanged when no
// hook touches it.
TEST(AgentRunTest, RequestSettingsComeFromTheSpec) {
  Fixture f;
  f.tool("read", true);
  f.spec.settings.preamble = "be brief";
  f.spec.settings.max_tokens = 99;
  f.spec.settings.temperature = 0.5;
  f.spec.settings.additional_params = base::Json::parse(R"({"reasoning_effort":"high"})");
  f.model->push(ScriptedReply().text("hi").finish());
  AgentRun run(f.spec, user_text("go"), {});
  drain(run);
  ASSERT_EQ(f.model->requests().size(), 1u);
  const CompletionRequest& req = f.model->requests()[0];
  EXPECT_EQ(req.preamble, "be brief");
  EXPECT_EQ(req.max_tokens, 99u);
  EXPECT_EQ(req.temperature, 0.5);
  EXPECT_EQ(*req.additional_params, base::Json::parse(R"({"reasoning_effort":"high"})"));
  ASSERT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.tools[0].name(), "read");
}

// Covers a chain of two hooks at three points: the request, the call's arguments and the call's
// outcome. At each, what the first hook returns is what the second is given.
TEST(AgentRunTest, HooksRunInStackOrderAndEachSeesWhatTheOneBeforeLeft) {
  Fixture f;
  f.tool("read", true);
  f.tool("write", false);
  auto first = f.hook("first", {HookEventKind::ModelRequest, HookEventKind::ToolCall});
  auto second = f.hook("second", {HookEventKind::ModelRequest, HookEventKind::ToolCall, HookEventKind::TextDelta});
  // The first rewrites the request, the second must see (and the model get) the rewrite.
  first->request = [](const ModelRequestDispatch& d) -> ModelRequestAnswer {
    CompletionRequest r = d.request;
    r.messages.push_back(user_text("rewritten by first"));
    return r;
  };
  second->request = [&](const ModelRequestDispatch& d) -> ModelRequestAnswer {
    f.trail.push_back("second saw " + std::to_string(d.request.messages.size()) + " messages");
    return std::nullopt;
  };
  // Arguments rewritten by the first reach the second and the tool.
  first->tool_call = [](const ToolCallDispatch& d) {
    return d.name == "read" ? ToolCallAnswer::rewrite(R"({"p":"new"})") : ToolCallAnswer::go_on();
  };
  // The second skips the write: it never runs, the model gets the text.
  second->tool_call = [](const ToolCallDispatch& d) {
    return d.name == "write" ? ToolCallAnswer::skip("write skipped") : ToolCallAnswer::go_on();
  };
  // Outcomes: the first replaces the read's result, the second sees the replacement.
  first->outcome = [](const ToolCallOutcome& o) -> ToolOutcomeAnswer {
    if (o.call.name != "read") return std::nullopt;
    return std::vector<ToolResultContent>{TextPart{"replaced"}};
  };
  f.model->push(
      ScriptedReply().text("a").tool_call("c1", "read", R"({"p":"old"})").tool_call("c2", "write", R"({})").finish());
  f.model->push(ScriptedReply().text("b").finish());
  AgentRun run(f.spec, user_text("go"), {});
  Collected got = drain(run);

  // Both calls pass the dispatch hooks before the first outcome is reported. The skipped write
  // still gets an outcome, which both hooks see. The message counts show that a rewrite lasts for
  // one request: 2 is the prompt plus the rewrite, and 4 is prompt, reply, results and a fresh
  // rewrite, where a kept one would make 5.
  EXPECT_EQ(f.trail, (std::vector<std::string>{
                         "first:request 1",
                         "second:request 1",
                         "second saw 2 messages",
                         "second:text a",
                         "first:reply 1",
                         "second:reply 1",
                         R"(first:call read{"p":"old"})",
                         R"(second:call read{"p":"new"})",
                         "first:call write{}",
                         "second:call write{}",
                         R"(first:result read got {"p":"new"})",
                         "second:result replaced",
                         "first:result write skipped",
                         "second:result write skipped",
                         "first:request 2",
                         "second:request 2",
                         "second saw 4 messages",
                         "second:text b",
                         "first:reply 2",
                         "second:reply 2",
                     }));
  // The write is absent because a skipped call never enters the tool.
  EXPECT_EQ(f.log.started, (std::vector<std::string>{R"(read{"p":"new"})"}));

  ASSERT_EQ(f.model->requests().size(), 2u);
  // The model got the rewrite; the loop's own history did not keep it.
  EXPECT_EQ(f.model->requests()[0].messages.back(), user_text("rewritten by first"));
  const CompletionRequest& second_request = f.model->requests()[1];
  ASSERT_EQ(second_request.messages.size(), 4u);  // go, reply, results, rewrite
  const UserMessage& results = std::get<UserMessage>(second_request.messages[2]);
  EXPECT_EQ(result_text(results.content[0]), "replaced");
  EXPECT_EQ(result_text(results.content[1]), "write skipped");
  EXPECT_EQ(got.lines.back(), "final b");
}

// A plain retry drops the rejected reply from the history, while a retry with a message keeps it
// and adds that message as a user turn.
TEST(AgentRunTest, AFinishedTurnCanBeRetriedWithOrWithoutAMessage) {
  Fixture f;
  auto hook = f.hook("recovery", {HookEventKind::ModelTurnFinished});
  int answers = 0;
  // The empty first reply is caught by its text, the second by the count of answers, and the third
  // passes with the default answer. Retried turns use up turn numbers, so the answer comes from
  // model call 3.
  hook->turn = [&](const ModelTurnFinished& t) {
    ++answers;
    if (t.text.empty()) return ModelTurnAnswer{ModelTurnAnswer::Kind::Retry, ""};
    if (answers == 2) return ModelTurnAnswer{ModelTurnAnswer::Kind::RetryWithMessage, "carry on"};
    return ModelTurnAnswer{};
  };
  f.model->push(ScriptedReply().finish());                // empty: retried, forgotten
  f.model->push(ScriptedReply().text("draft").finish());  // held back with a message
  f.model->push(ScriptedReply().text("final").finish());
  AgentRun run(f.spec, user_text("go"), {});
  Collected got = drain(run);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"model call 1 in 0", "retried 1", "text draft", "model call 2 in 0",
                                                 "retried 2", "text final", "model call 3 in 0", "final final"}));
  ASSERT_EQ(f.model->requests().size(), 3u);
  // Just the prompt: the empty reply left no trace in the second request.
  EXPECT_EQ(f.model->requests()[1].messages.size(), 1u);
  const auto& third = f.model->requests()[2].messages;
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[1], assistant_text("draft"));
  EXPECT_EQ(third[2], user_text("carry on"));
  ASSERT_TRUE(got.final_response);
  // Prompt, draft, "carry on" and the final answer; the empty reply is not counted.
  EXPECT_EQ(got.final_response->new_messages.size(), 4u);
}

TEST(AgentRunTest, TheTurnLimitEndsARunThatKeepsCallingTools) {
  Fixture f;
  f.tool("read", true);
  f.spec.settings.turn_limit = 2;
  // One reply more than the limit allows, so that the limit ends the run and not a script that ran
  // out.
  for (int i = 0; i < 3; ++i) f.model->push(ScriptedReply().tool_call("c" + std::to_string(i), "read", "{}").finish());
  AgentRun run(f.spec, user_text("go"), {});
  Collected got = drain(run);
  EXPECT_EQ(f.model->requests().size(), 2u);
  EXPECT_EQ(got.lines.back(), "error " + turn_limit_message(2));
}

// One reply carries four bad calls, each settled in its own way: c1 runs under another name, c2
// gets the hook's text, and c3 and c4 fall back to the loop's own error because the hook gives the
// default answer. None of them stops the run.
TEST(AgentRunTest, InvalidCallsGoToTheHooksOrAnswerWithAnError) {
  Fixture f;
  f.tool("read", true);
  f.tool("bash", false);
  auto hook = f.hook("recovery", {HookEventKind::InvalidToolCall});
  hook->invalid = [](const InvalidToolCall& c) {
    if (c.name == "Read") return InvalidToolCallAnswer{InvalidToolCallAnswer::Kind::RunAs, "read"};
    if (c.name == "nope") return InvalidToolCallAnswer{InvalidToolCallAnswer::Kind::Answer, "no such tool"};
    return InvalidToolCallAnswer{};
  };
  f.model->push(ScriptedReply()
                    .tool_call("c1", "Read", "{}")
                    .tool_call("c2", "nope", "{}")
                    .tool_call("c3", "bash", "{not json")
                    .tool_call("c4", "ghost", "{}")
                    .finish());
  f.model->push(ScriptedReply().text("ok").finish());
  AgentRun run(f.spec, user_text("go"), {});
  Collected got = drain(run);
  EXPECT_EQ(f.log.started, (std::vector<std::string>{"read{}"}));
  // The hook receives the tool names in alphabetical order, although read was registered before
  // bash.
  EXPECT_EQ(f.trail,
            (std::vector<std::string>{"recovery:invalid Read 0 bash,read,", "recovery:invalid nope 0 bash,read,",
                                      "recovery:invalid bash 2 bash,read,", "recovery:invalid ghost 0 bash,read,"}));
  const UserMessage& results = last_user(f.model->requests()[1]);
  ASSERT_EQ(results.content.size(), 4u);
  EXPECT_EQ(result_text(results.content[0]), "read got {}");
  EXPECT_EQ(result_text(results.content[1]), "no such tool");
  EXPECT_EQ(result_text(results.content[2]), "the arguments of tool bash are not valid JSON");
  EXPECT_EQ(result_text(results.content[3]), "tool not found: ghost");
}

// Arguments nested deeper than 512 levels, whether the model sent them or a
// hook rewrote them so, never reach a tool: the call is answered with the
// error, the run goes on, and the reply keeps the model's text as it came.
TEST(AgentRunTest, ArgumentsNestedTooDeepAreAnsweredAndTheRunGoesOn) {
  Fixture f;
  f.tool("write", false);
  auto hook = f.hook("h", {HookEventKind::InvalidToolCall, HookEventKind::ToolCall});
  // The model's arguments for c3 are fine and pass the first check; the rewrite makes them one
  // level too deep, so depth must be checked again after the hooks.
  hook->tool_call = [](const ToolCallDispatch& d) {
    return d.call_id == "c3" ? ToolCallAnswer::rewrite(testing::nested_json(513, false)) : ToolCallAnswer::go_on();
  };
  const std::string deep_arrays = testing::nested_json(100'000, false);
  f.model->push(ScriptedReply()
                    .tool_call("c1", "write", deep_arrays)
                    .tool_call("c2", "write", testing::nested_json(1'000'000, true))
                    .tool_call("c3", "write", R"({"x":1})")
                    .tool_call("c4", "write", testing::nested_json(512, true))
                    .finish());
  f.model->push(ScriptedReply().text("ok").finish());
  AgentRun run(f.spec, user_text("go"), {});
  Collected got = drain(run);

  EXPECT_EQ(got.lines.back(), "final ok");
  // Just c4 runs: 512 levels is the deepest nesting still accepted, and 513 is refused.
  ASSERT_EQ(f.log.started.size(), 1u);
  EXPECT_EQ(f.log.started[0], "write" + testing::nested_json(512, true));
  const std::string refusal = "the arguments of tool write are nested deeper than 512 levels";
  // The rewritten call went through the dispatch hooks, so they see its outcome.
  EXPECT_EQ(f.trail,
            (std::vector<std::string>{"h:invalid write 3 write,", "h:invalid write 3 write,", R"(h:call write{"x":1})",
                                      "h:call write" + testing::nested_json(512, true), "h:result " + refusal,
                                      "h:result write got " + testing::nested_json(512, true)}));
  const UserMessage& results = last_user(f.model->requests()[1]);
  ASSERT_EQ(results.content.size(), 4u);
  EXPECT_EQ(result_text(results.content[0]), refusal);
  EXPECT_EQ(result_text(results.content[1]), refusal);
  EXPECT_EQ(result_text(results.content[2]), refusal);
  const auto& reply = std::get<AssistantMessage>(f.model->requests()[1].messages[1]);
  EXPECT_EQ(std::get<ToolCallPart>(reply.content[0]).arguments_text(), deep_arrays);
}

TEST(AgentRunTest, ACallThatTheToolChoiceExcludesIsInvalid) {
  Fixture f;
  f.tool("read", true);
  auto last_turn = f.hook("final", {HookEventKind::ModelRequest, HookEventKind::InvalidToolCall});
  // The choice is set on the request by a hook and not in the spec, so the loop has to judge calls
  // by the request as the hooks left it.
  last_turn->request = [](const ModelRequestDispatch& d) -> ModelRequestAnswer {
    CompletionRequest r = d.request;
    r.tool_choice = ToolChoice{ToolChoice::Kind::None, ""};
    return r;
  };
  f.model->push(ScriptedReply().tool_call("c1", "read", "{}").finish());
  f.model->push(ScriptedReply().text("ok").finish());
  AgentRun run(f.spec, user_text("go"), {});
  drain(run);
  EXPECT_TRUE(f.log.started.empty());
  // The third entry, after the request and its reply. No tool may be called in this turn, so the
  // list of names after the reason is empty.
  EXPECT_EQ(f.trail[2], "final:invalid read 1 ");
  EXPECT_EQ(result_text(last_user(f.model->requests()[1]).content[0]), "tool read may not be called in this turn");
}

TEST(AgentRunTest, MarkersInOrdinaryOutputAreEscapedTypedOnesPass) {
  Fixture f;
  auto page = f.tool("webfetch", true);
  auto ask = f.tool("ask", false);
  page->echo = false;
  // The letter n ends the hex escape. Text starting with a digit or a letter from a to f right
  // after \x01 would be read as part of the escape.
  page->reply = ToolOutput::text("quoted \x01nivra.paused:c9 and \x01nivra.denied here");
  ask->echo = false;
  // Typed as paused, so its marker must reach the model unescaped, unlike the same marker in plain
  // text.
  ask->reply = ToolOutput::paused(std::string(kPauseMarker) + "c2");
  f.model->push(ScriptedReply().tool_call("c1", "webfetch", "{}").tool_call("c2", "ask", "{}").finish());
  f.model->push(ScriptedReply().text("ok").finish());
  AgentRun run(f.spec, user_text("go"), {});
  Collected got = drain(run);
  const UserMessage& results = last_user(f.model->requests()[1]);
  EXPECT_EQ(result_text(results.content[0]), "quoted \\x01nivra.paused:c9 and \\x01nivra.denied here");
  EXPECT_EQ(result_text(results.content[1]), "\x01nivra.paused:c2");
  // The control byte is spelled out as four visible characters where "nivra." follows it; before
  // other text or at the end it stays as it is.
  EXPECT_EQ(escape_in_band_markers("\x01nivra.x \x01other \x01"), "\\x01nivra.x \x01other \x01");
}

TEST(AgentRunTest, AModelFailureEndsTheRunWithItsTextAndStatus) {
  Fixture f;
  f.model->push(ScriptedReply().text("par").fail("http 401: invalid api key", 401));
  auto hook = f.hook("trace", {HookEventKind::ModelRequest});
  AgentRun run(f.spec, user_text("go"), {});
  // Pulled by hand instead of through drain(), because the line for an error leaves out the
  // status.
  std::optional<RunError> error;
  runtime::testing::run([&]() -> runtime::Task<void> {
    while (auto item = co_await run.next()) {
      if (auto* e = std::get_if<RunError>(&*item)) error = *e;
    }
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "http 401: invalid api key");
  EXPECT_EQ(error->status, 401);
  // The hook is told of the outcome even when the request fails partway through its text.
  EXPECT_EQ(f.trail, (std::vector<std::string>{"trace:request 1", "trace:reply 1 failed"}));
}

// The two runs share one scripted model: the first takes the reply with the tool call and is
// dropped before it asks again, which leaves the stalling reply for the second.
TEST(AgentRunTest, DroppingTheRunMidToolOrMidStreamEndsItAtOnce) {
  Fixture f;
  auto slow = f.tool("bash", false);
  slow->gate = std::make_shared<runtime::Notify>();  // never opened
  f.model->push(ScriptedReply().tool_call("c1", "bash", "{}").finish());
  f.model->push(ScriptedReply().text("par").stall());
  runtime::testing::run([&]() -> runtime::Task<void> {
    {
      AgentRun run(f.spec, user_text("go"), {});
      while (auto item = co_await run.next()) {
        if (std::holds_alternative<RunToolCallNotice>(*item)) break;
      }
      // Let the tool start, then drop the run while the tool waits.
      co_await runtime::first_of(run.ready(), runtime::testing::yield_until([&] { return f.log.running == 1; }));
      // The notice comes before the tool starts, and the run moves on only while someone waits on
      // it. Racing ready() against the condition drives it into the tool without taking an item;
      // the gate never opens, so it is the condition that ends the race.
      EXPECT_EQ(f.log.running, 1);
    }
    co_await runtime::testing::yield();
    // Destroying the run destroyed the waiting call: the guard in FakeTool::call brought running
    // back to 0 and, with done still false, counted one cancellation.
    EXPECT_EQ(f.log.running, 0);
    EXPECT_EQ(f.log.cancelled, 1);
    {
      AgentRun run(f.spec, user_text("go"), {});
      auto item = co_await run.next();
      EXPECT_EQ(describe(*item), "text par");
      co_await runtime::first_of(run.ready(),
                                 runtime::testing::yield_until([&] { return f.model->live_streams() == 1; }));
      // The stream has given its text and now stalls, so it is still open at the moment the run
      // goes out of scope.
      EXPECT_EQ(f.model->live_streams(), 1);
    }
    co_await runtime::testing::yield();
    EXPECT_EQ(f.model->live_streams(), 0);
  });
}

}  // namespace
}  // namespace llm
