// The event drain against the in-process fake manager: which RPCs each road
// makes, in which order, what the steps, exchanges and session hold after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "config/test_env.h"
#include "runner/agent_runner.h"
#include "runner/runner_test_support.h"
#include "runner/scripted_run_events.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using test_support::Reply;
using testing::ScriptedRunEvents;
namespace ev = run_event;

RunEvent call(std::string id, std::string name, std::string args = "{}") {
  // The arguments are parsed and written back in compact form. The parse result is dereferenced
  // unchecked, so `args` has to be valid JSON.
  return ev::ToolCall{std::move(id), std::move(name), llm::SharedText(base::to_compact(*base::parse_strict(args)))};
}
RunEvent result(std::string id, std::string output) { return ev::ToolResult{std::move(id), std::move(output)}; }
RunEvent text(std::string t) { return ev::Text{std::move(t)}; }
// Leaves the transcript unset, so in these tests no overhead is measured and no model transcript
// reaches the session. The cached count of 4 and the last prompt of 9 are fixed.
RunEvent done(std::string final_text, uint64_t in = 10, uint64_t out = 5) {
  ev::Done d;
  d.final_text = std::move(final_text);
  d.usage.input_tokens = in;
  d.usage.output_tokens = out;
  d.usage.cached_input_tokens = 4;
  d.last_prompt_tokens = 9;
  return d;
}

class DrainTest : public test::RunnerTest {
 protected:
  DrainTest() {
    // A provider set in the developer's environment would otherwise show up in the billing request
    // in place of the default the tests expect.
    env_.unset("USAGE_PROVIDER");
    turn_.session_id = "sess-1";
    turn_.assistant_id = "asst-1";
    turn_.message_id = "user-1";
    turn_.prompt = "do it";
    turn_.user_id = "u-1";
    turn_.model = "gpt-5-mini";
  }

  RunDrain drain(ScriptedRunEvents& events, Resume resume = {}) {
    // Runs the coroutine to its end and returns its result. turn_, skills_ and compaction_ are
    // fixture members, so a test prepares them before this call and looks at the session in turn_
    // afterwards.
    return runtime::testing::run(
        [&]() { return runner_->drain_run_events(events, turn_, resume, compaction_, skills_); });
  }

  // Between two bursts the run takes longer than a snapshot's round trip:
  // each pause lasts until the manager has the snapshot of the burst before.
  void pause_for_each_snapshot(ScriptedRunEvents& events, test_support::FakeWorkspaceManager& fake) {
    // Shared because the callback is kept by `events` and runs after this function has returned; a
    // plain local would be gone by then.
    auto seen = std::make_shared<size_t>(0);
    events.pause_between_bursts([&fake, seen]() -> runtime::Task<void> {
      // The limit turns a snapshot that never comes into a failed expectation instead of a test
      // that hangs.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Waits until the manager has more runs than at the end of the previous pause. A burst that
      // requests no snapshot therefore costs the full five seconds.
      while (fake.requests("CreateAgentRun").size() <= *seen && std::chrono::steady_clock::now() < until) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      *seen = fake.requests("CreateAgentRun").size();
    });
  }

  // The role or status is appended to two of the methods, so one list comparison checks both which
  // requests were made and what they were for, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      std::string m = r.method;
      if (m == "CreateAssistantMessage") m += ":" + r.as<proto::CreateAssistantMessageRequest>().role();
      if (m == "UpdateMessageStatus") m += ":" + r.as<proto::UpdateMessageStatusRequest>().status();
      out.push_back(m);
    }
    return out;
  }

  std::vector<std::string> contents(std::string_view role) const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
      if (r.role() == role) out.push_back(r.content());
    }
    return out;
  }

  SessionTurn turn_;
  RunSkills skills_;
  config::ModelCompaction compaction_;
};

TEST_F(DrainTest, PlainAnswerStoresTheRunThenBillsItAndTakesItIntoTheSession) {
  // Text alone requests no snapshot, so the single CreateAgentRun expected below is the run's own
  // record.
  ScriptedRunEvents events({{text("Hel"), text("lo")}, {done("Hello")}});
  RunDrain d = drain(events);

  EXPECT_TRUE(d.completed);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.text, "Hello");
  // Compaction between runs marks the answered message done first.
  EXPECT_EQ(methods(), (std::vector<std::string>{"CreateAgentRun", "FinalizeMessage", "UpdateMessageStatus:done"}));
  EXPECT_TRUE(d.user_message_done) << "the drain loop must not mark it again";
  auto run = fake_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun").at(0);
  EXPECT_EQ(run.message_id(), "asst-1");
  EXPECT_EQ(run.content(), "Hello");
  // The streamed pieces are joined into one step, and the final message with the same text does
  // not add a second.
  ASSERT_EQ(run.steps_size(), 1);
  EXPECT_EQ(run.steps(0).content(), "Hello");
  // The session starts without usage, so its totals equal the counts of this one run.
  EXPECT_EQ(run.context_usage(), R"({"input_tokens":10,"output_tokens":5})");
  auto fin = fake_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.status(), "done");
  EXPECT_TRUE(fin.success());
  EXPECT_EQ(fin.provider(), "litellm");
  EXPECT_EQ(fin.user_id(), "u-1");
  EXPECT_EQ(fin.input_tokens(), 10u);
  EXPECT_EQ(fin.cache_read_tokens(), 4u);

  // The session held no message with the id "user-1", so the prompt is added ahead of the answer.
  ASSERT_EQ(turn_.session.messages.size(), 2u);
  EXPECT_EQ(turn_.session.messages[0].role, session::MessageRole::User);
  EXPECT_EQ(turn_.session.messages[0].content, "do it");
  EXPECT_EQ(turn_.session.messages[1].content, "Hello");
  EXPECT_EQ(turn_.session.context_usage.input_tokens, 10u);
}

TEST_F(DrainTest, ToolCallsAreSnapshottedWhenTheQueueIsQuietAndStoredAsExchangesAtTheEnd) {
  // The write call and its result arrive in one burst: one snapshot for both.
  ScriptedRunEvents events({{call("c1", "write", R"({"path":"a.txt"})"), result("c1", "wrote")},
                            {call("c2", "read", R"({"path":"a.txt"})")},
                            {result("c2", "hi")},
                            {text("It says hi."), done("It says hi.")}});
  pause_for_each_snapshot(events, fake_);
  RunDrain d = drain(events);
  ASSERT_TRUE(d.completed);
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"CreateAgentRun", "CreateAgentRun", "CreateAgentRun", "CreateAgentRun",
                                      "FinalizeMessage", "CreateAssistantMessage:tool_call",
                                      "CreateAssistantMessage:tool_result", "CreateAssistantMessage:tool_call",
                                      "CreateAssistantMessage:tool_result", "UpdateMessageStatus:done"}));
  // The first three are snapshots, one per burst that holds tool events; the fourth is the run's
  // own record, which adds the answer as third step.
  auto runs = fake_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  EXPECT_EQ(runs[0].steps_size(), 1);  // write with its result
  EXPECT_EQ(runs[1].steps_size(), 2);  // read still running, kept
  EXPECT_EQ(runs[1].steps(1).content(), "");
  EXPECT_EQ(runs[2].steps(1).content(), "hi");
  ASSERT_EQ(runs[3].steps_size(), 3);
  EXPECT_EQ(runs[3].steps(2).content(), "It says hi.");
  // The stored ids are not the model's "c1" and "c2" but are built from the step index and the
  // assistant id without its dash: step 1 of "asst-1" becomes "rf1-asst1".
  EXPECT_EQ(
      contents("tool_call"),
      (std::vector<std::string>{R"({"tool_call_id":"rf0-asst1","tool_name":"write","arguments":{"path":"a.txt"}})",
                                R"({"tool_call_id":"rf1-asst1","tool_name":"read","arguments":{"path":"a.txt"}})"}));
  EXPECT_EQ(contents("tool_result")[1], R"({"tool_call_id":"rf1-asst1","status":"complete","output":"hi"})");
  // user, call, result, call, result, assistant
  ASSERT_EQ(turn_.session.messages.size(), 6u);
  EXPECT_EQ(turn_.session.messages[2].role, session::MessageRole::ToolResult);
  EXPECT_EQ(turn_.session.messages[5].content, "It says hi.");
}

TEST_F(DrainTest, ToolOutputIsLoggedAsASizeAtInfoAndAsAPreviewOnlyAtDebug) {
  telemetry::CaptureSink sink;
  ScriptedRunEvents events({{call("c1", "read"), result("c1", "token=hunter2")}, {done("ok")}});
  ASSERT_TRUE(drain(events).completed);
  const std::vector<std::string> lines = sink.lines();
  const std::vector<telemetry::LogRecord> records = sink.records();
  // The loop below pairs line i with record i, which works only if both lists have the same
  // length.
  ASSERT_EQ(lines.size(), records.size());
  bool previewed = false;
  for (size_t i = 0; i < records.size(); ++i) {
    // Looks for the output in the whole rendered line, so a leak through any field of a record
    // above debug level is caught.
    if (lines[i].find("hunter2") == std::string::npos) continue;
    EXPECT_EQ(records[i].level, telemetry::Level::debug) << lines[i];
    previewed = true;
  }
  // Without this the test would also pass if the output were not logged at all, since the loop
  // would then check nothing.
  EXPECT_TRUE(previewed);
  auto info = sink.with_message("tool_result received (bookkeeping)");
  ASSERT_EQ(info.size(), 1u);
  // 13 is the byte length of "token=hunter2".
  EXPECT_EQ(*telemetry::find_field(info[0], "output_len"), telemetry::FieldValue(uint64_t{13}));
}

TEST_F(DrainTest, APauseStoresThePausedCallAndMarksTheMessageAndCheckpoint) {
  agent::checkpoint::PauseCheckpoint cp;
  cp.session_id = "sess-1";
  cp.tool_call_id = "c2";
  cp.kind = "ask";
  // The pause handler marks a checkpoint that is already on disk, so the test has to write one
  // before the drain runs.
  ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root_.path(), cp));

  ScriptedRunEvents events({{text("Let me ask."), call("c1", "read"), result("c1", "r")},
                            {call("c2", "ask", R"({"q":"ok?"})")},
                            {ev::Paused{"ask", "c2", "c2"}, text("late")}});
  pause_for_each_snapshot(events, fake_);
  RunDrain d = drain(events);
  EXPECT_TRUE(d.paused);
  EXPECT_TRUE(events.aborted());
  EXPECT_EQ(d.text, "Let me ask.");
  // Two snapshots come first, one for the finished read and one for the open ask. Then the order
  // of the pause handler shows: both exchanges, the steps, and the paused status last.
  EXPECT_EQ(methods(), (std::vector<std::string>{
                           "CreateAgentRun", "CreateAgentRun", "CreateAssistantMessage:tool_call",
                           "CreateAssistantMessage:tool_result", "CreateAssistantMessage:tool_call",
                           "CreateAssistantMessage:tool_result", "CreateAgentRun", "UpdateMessageStatus:paused"}));
  EXPECT_FALSE(d.user_message_done) << "a pause leaves the user message to the drain loop";
  // The finished read gets an id built from its step, while the paused call keeps its marker id
  // "c2" and a placeholder output.
  EXPECT_EQ(contents("tool_result"),
            (std::vector<std::string>{R"({"tool_call_id":"pf0-asst1","status":"complete","output":"r"})",
                                      R"({"tool_call_id":"c2","status":"paused","output":"awaiting approval"})"}));
  auto last = fake_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun").back();
  EXPECT_EQ(last.steps_size(), 3);  // message, read, the pending ask
  auto saved = agent::checkpoint::load_checkpoint_at(root_.path(), "sess-1");
  ASSERT_TRUE(saved && *saved);
  // Written as false by the test's own checkpoint, so a true value here comes from the drain.
  EXPECT_TRUE((*saved)->persisted);
  // A pause does not add the turn to the session; that happens on the road of a finished run.
  EXPECT_TRUE(turn_.session.messages.empty());
}

TEST_F(DrainTest, AResumedRunStoresOnlyItsOwnCallsAndKeepsThePausedResult) {
  proto::AgentRun prior;
  auto* s1 = prior.add_steps();
  s1->set_type("tool_call");
  s1->set_name("read");
  s1->set_arguments("{}");
  s1->set_content("r");
  // Left without content, as the call that was waiting for the user; this is the step the resume's
  // tool result has to fill.
  auto* s2 = prior.add_steps();
  s2->set_type("tool_call");
  s2->set_name("ask");
  s2->set_arguments("{}");
  fake_.push("GetAgentRun", Reply::message(prior));

  Resume resume;
  resume.is_resume = true;
  resume.tool_result = "yes";
  ScriptedRunEvents events({{call("c3", "write"), result("c3", "ok")}, {done("Done.")}});
  RunDrain d = drain(events, resume);
  ASSERT_TRUE(d.completed);
  auto get = fake_.requests_as<proto::GetAgentRunRequest>("GetAgentRun").at(0);
  EXPECT_EQ(get.session_id(), "");
  EXPECT_EQ(get.message_id(), "asst-1");
  auto runs = fake_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  // Two seeded steps, the new write and the final answer.
  ASSERT_EQ(runs.back().steps_size(), 4);
  // The user's "yes" went into the open ask, and the earlier read keeps its own result.
  EXPECT_EQ(runs.back().steps(1).content(), "yes");
  // The seeded calls are not stored a second time. The index in "rf2" shows that numbering goes on
  // after the two seeded steps.
  EXPECT_EQ(contents("tool_call"),
            (std::vector<std::string>{R"({"tool_call_id":"rf2-asst1","tool_name":"write","arguments":{}})"}));
}

TEST_F(DrainTest, AnErrorStoresTheStepsAndClosesTheMessageWithThePublicText) {
  // The bash call never gets a result, so it is still open when the error arrives.
  ScriptedRunEvents events({{text("partial"), call("c1", "bash")}, {ev::Error{"Stream ended without final response"}}});
  RunDrain d = drain(events);
  EXPECT_TRUE(d.model_error);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(*d.error, "Stream ended without final response");
  auto runs = fake_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  // The last record is the one made for the error, and it keeps the partial answer instead of the
  // public text.
  EXPECT_EQ(runs.back().content(), "partial");
  auto update = fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus").at(0);
  // The status comes from the mapping of the error message, while the raw message appears in the
  // drain's error.
  EXPECT_EQ(update.status(), "stopped");
  EXPECT_FALSE(update.content().empty());
  // The unreturned call is stored as interrupted at the end.
  EXPECT_EQ(contents("tool_result").at(0), R"({"tool_call_id":"rf0-asst1","status":"complete","output":")" +
                                               std::string(run_steps::kInterruptedText) + R"("})");
}

TEST_F(DrainTest, AQueueThatClosesEarlyMarksUnreturnedCallsOnlyInTheStoredExchanges) {
  ScriptedRunEvents events({{call("c1", "bash"), call("c2", "bash")}});
  RunDrain d = drain(events);
  // The source closed without any closing event, so none of the three outcomes is set and the
  // caller can tell a cut-off run from the others.
  EXPECT_FALSE(d.completed || d.paused || d.error);
  ASSERT_EQ(d.steps.size(), 2u);
  // The returned step stays empty although the stored exchange has the interruption text: the
  // marking is done on a copy.
  EXPECT_EQ(d.steps[0].content(), "");
  auto results = contents("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].find("[interrupted:"), std::string::npos);
}

TEST_F(DrainTest, AnUnstoredEndFailsTheRunWithTheBillingErrorButStillUpdatesTheSession) {
  // Both requests are refused, to show which of the two errors reaches the caller.
  fake_.push("CreateAgentRun", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no run"));
  fake_.push("FinalizeMessage", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no bill"));
  // The second burst must stay unread, because a Done that could not be stored ends the drain.
  ScriptedRunEvents events({{done("Hi")}, {text("never read")}});
  RunDrain d = drain(events);
  EXPECT_FALSE(d.completed);
  ASSERT_TRUE(d.error);
  // The text is built in layers: store_run_record adds the first prefix and finalize_with_usage
  // the second. The earlier create_agent_run error has been replaced.
  EXPECT_EQ(d.error->rfind("finalize_message failed: finalize_message rpc failed: ", 0), 0u) << *d.error;
  EXPECT_FALSE(d.model_error);
  EXPECT_TRUE(events.aborted());
  // The prompt and the answer are in the session even though the run failed.
  EXPECT_EQ(turn_.session.messages.size(), 2u);
}

TEST_F(DrainTest, SkillCallsLeaveNoStepButSnapshotAtOnce) {
  // The blanks around the tool name are deliberate: such a call must still be recognized as one
  // that leaves no step.
  ScriptedRunEvents events({{call("s1", " load_skill "), result("s1", "body"), done("ok")}});
  // No skill really runs here, so the marker it would leave is put into the shared set by hand.
  // skill_markers lacks it, so it counts as loaded by this run.
  skills_.shared_skill_markers->insert("team/deploy");
  RunDrain d = drain(events);
  ASSERT_TRUE(d.completed);
  ASSERT_EQ(d.steps.size(), 1u);  // only the answer
  // Skill markers are added after the answer, so this one is the last message.
  EXPECT_EQ(turn_.session.messages.back().role, session::MessageRole::Skill);
  EXPECT_EQ(turn_.session.messages.back().content, "team/deploy");
}

// The drain never waits for a snapshot: steps that arrive while one is in
// flight (or about to start) are sent together, as they stand then, in one
// snapshot after it; a run that ends with its own record sends none of them,
// and a run cut off still sends its last state.
TEST_F(DrainTest, AtMostOneSnapshotIsInFlightAndTheLatestStateFollows) {
  struct Case {
    const char* name;
    std::optional<RunEvent> last;
    std::vector<int> stored_steps;  // per CreateAgentRun, in order
  };
  std::vector<Case> cases;
  // The first snapshot holds one call. The other three calls arrive while it is on its way and are
  // sent together at the end, which gives 1 and then 4 steps.
  cases.push_back({"cut off: the latest state follows the first", std::nullopt, {1, 4}});
  // The run's own record takes the place of the second snapshot: four calls and the answer make 5
  // steps.
  cases.push_back({"answered: the run's own record holds it", done("ok"), {1, 5}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, with the runner rebuilt over it, so that requests of the case
    // before are not counted.
    test_support::FakeWorkspaceManager fake;
    runner_ = runner_over(fake);
    std::vector<std::vector<RunEvent>> bursts = {{call("c1", "read"), result("c1", "r1")},
                                                 {call("c2", "read"), result("c2", "r2")},
                                                 {call("c3", "read"), result("c3", "r3")},
                                                 {call("c4", "read"), result("c4", "r4")}};
    if (c.last) bursts.push_back({*c.last});
    ScriptedRunEvents events(std::move(bursts));
    // The first snapshot is out before the next bursts; those come faster
    // than the manager answers.
    auto first_out = std::make_shared<bool>(false);
    events.pause_between_bursts([&fake, first_out]() -> runtime::Task<void> {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Only the first pause waits. Once the flag is set, later pauses return at once, so the
      // remaining bursts come in quick succession.
      while (!*first_out && fake.requests("CreateAgentRun").empty() && std::chrono::steady_clock::now() < until) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      *first_out = true;
    });
    (void)drain(events);
    std::vector<int> stored;
    for (const auto& run : fake.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun")) {
      stored.push_back(run.steps_size());
    }
    // Comparing the whole list checks the number of requests as well as the steps in each.
    EXPECT_EQ(stored, c.stored_steps);
  }
}

// Every road that stores the run carries its trace as it stands then: the
// set-up spans recorded before the run are in each stored record.
TEST_F(DrainTest, EveryStoredRunCarriesTheTrace) {
  struct Case {
    const char* name;
    std::vector<std::vector<RunEvent>> bursts;
    size_t stored;  // CreateAgentRun requests the road makes
  };
  std::vector<Case> cases;
  // The call and its result share a burst and so make one snapshot; the final record is the
  // second.
  cases.push_back(
      {"tool-call snapshot, then the normal end", {{call("c1", "read"), result("c1", "r")}, {done("ok")}}, 2});
  // One snapshot for the open call, and a second record made by the error handler.
  cases.push_back({"error snapshot", {{text("partial"), call("c1", "bash")}, {ev::Error{"model down"}}}, 2});
  cases.push_back({"normal end alone", {{done("ok")}}, 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeWorkspaceManager fake;
    runner_ = runner_over(fake);
    // Starts each case with an empty trace, so the span opened in the block below is the first
    // one. It is closed at the end of that block, before the drain begins.
    turn_.trace = agent::RunTrace();
    { auto span = turn_.trace.span("setup", "init_fs"); }
    ScriptedRunEvents events(std::move(c.bursts));
    pause_for_each_snapshot(events, fake);
    (void)drain(events);
    auto runs = fake.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
    // Asserted before the loop, because a road that stored nothing would otherwise pass without a
    // check.
    ASSERT_EQ(runs.size(), c.stored);
    for (const auto& run : runs) {
      auto trace = base::parse_strict(run.trace_json());
      ASSERT_TRUE(trace) << run.trace_json();
      ASSERT_TRUE((*trace)["spans"].is_array());
      ASSERT_FALSE((*trace)["spans"].empty());
      EXPECT_EQ((*trace)["spans"][0]["name"], "init_fs");
    }
  }
}

TEST(UsageRules, CacheHitAndProvider) {
  // Each tuple holds cached tokens, input tokens and the expected percentage. The first covers the
  // division by zero, and 33 and 67 show rounding down and up.
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> hits = {
      {0, 0, 0}, {1, 2, 50}, {1, 3, 33}, {2, 3, 67}, {5, 5, 100}};
  for (auto [read, input, want] : hits) EXPECT_EQ(cache_hit_pct(read, input), want) << read << "/" << input;

  config::test::ScopedEnv env;
  // Unset and blank values both fall back to the default, while a real value keeps the blanks
  // around it.
  const std::vector<std::pair<std::optional<std::string>, std::string>> providers = {
      {std::nullopt, "litellm"}, {"   ", "litellm"}, {" openai ", " openai "}, {"anthropic", "anthropic"}};
  for (const auto& [value, want] : providers) {
    if (value)
      env.set("USAGE_PROVIDER", *value);
    else
      env.unset("USAGE_PROVIDER");
    EXPECT_EQ(usage_provider(), want);
  }
}

}  // namespace
}  // namespace runner
