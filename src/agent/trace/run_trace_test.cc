/*
 * Checks the trace by comparing its whole JSON text, so key order and absent keys count as much as
 * the values. Clocks under the test's control make the times exact: one moves only when told to,
 * the other steps at every reading. The cases cover spans held by guards, a scripted agent run
 * with the trace as its hook, the span cap, and copies sharing one record.
 */
#include "agent/trace/run_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/agent_run.h"
#include "runtime/testing.h"
#include "tests/support/scripted_completion_model.h"

namespace agent::trace {
namespace {

using namespace std::chrono_literals;

// Sets only the wall time. Call it before building the trace, which reads the wall clock once, in
// its constructor.
void at_epoch_ms(base::ManualClock& clock, uint64_t ms) {
  clock.set_wall(base::WallTime(std::chrono::milliseconds(ms)));
}

TEST(RunTraceTest, ANewTraceHasNoSpans) {
  base::ManualClock clock;
  at_epoch_ms(clock, 1'700'000'123'456);
  RunTrace trace(&clock);
  EXPECT_EQ(trace.to_json(), R"({"started_at_ms":1700000123456,"spans":[]})");
}

TEST(RunTraceTest, GuardsRecordSetupPhasesMetaAndNext) {
  base::ManualClock clock;
  at_epoch_ms(clock, 5000);
  RunTrace trace(&clock);
  {
    SpanGuard phase = trace.span("setup", "prepare_scope");
    clock.advance(12ms);
    phase.meta("files", 3);
    phase.meta("bytes", 10);
    phase.meta("files", 4);  // keeps its place
    // Closes prepare_scope at 12 ms and opens resolve_tools at the same moment, since this clock
    // stands still between the two readings.
    phase.next("resolve_tools");
    clock.advance(7ms);
    SpanGuard open = trace.span("pii_reveal", "bash");
    // Taken while two spans are open: neither has a duration_ms yet.
    EXPECT_EQ(trace.to_json(),
              R"({"started_at_ms":5000,"spans":[)"
              R"({"kind":"setup","name":"prepare_scope","start_ms":0,"duration_ms":12,"meta":{"files":4,"bytes":10}},)"
              R"({"kind":"setup","name":"resolve_tools","start_ms":12},)"
              R"({"kind":"pii_reveal","name":"bash","start_ms":19}]})");
    // No time has passed since the span opened at 19, so its duration is 0. The guard is inert
    // afterwards, and only phase still closes a span at the brace: 19 - 12 = 7.
    open.fail("reveal failed");
  }
  EXPECT_EQ(trace.to_json(),
            R"({"started_at_ms":5000,"spans":[)"
            R"({"kind":"setup","name":"prepare_scope","start_ms":0,"duration_ms":12,"meta":{"files":4,"bytes":10}},)"
            R"({"kind":"setup","name":"resolve_tools","start_ms":12,"duration_ms":7},)"
            R"({"kind":"pii_reveal","name":"bash","start_ms":19,"duration_ms":0,"error":"reveal failed"}]})");
}

// A clock that moves on by a fixed step at every reading, so spans taken
// inside a run get distinct, predictable times.
class SteppingClock final : public base::Clock {
 public:
  // Reading n returns 10 * n ms. The trace's constructor takes reading 1 as its start, so reading
  // n lies (n - 1) * 10 ms into the trace.
  base::SteadyTime now() const override { return base::SteadyTime(std::chrono::milliseconds(step_ms * ++reads)); }
  base::WallTime wall_now() const override { return base::WallTime(std::chrono::milliseconds(42)); }
  int64_t step_ms = 10;
  mutable int64_t reads = 0;
};

// Its name has to match the scripted call, and its error text is what the tool span is expected to
// show.
class FailingTool final : public llm::Tool {
 public:
  FailingTool() : def_("bash", "", base::Json()) {}
  const llm::ToolDefinition& definition() const override { return def_; }
  bool parallel_safe() const override { return false; }
  runtime::Task<llm::ToolOutput> call(std::string, llm::ToolCallContext) override {
    co_return llm::ToolOutput::error("exit 1");
  }

 private:
  llm::ToolDefinition def_;
};

TEST(RunTraceTest, AsAHookItTimesModelTurnsAndToolCalls) {
  SteppingClock clock;
  auto trace = std::make_shared<RunTrace>(&clock);
  auto model = std::make_shared<test_support::ScriptedCompletionModel>();
  // The reasoning comes first and sets ttft_ms. The pieces after it must not read the clock, or
  // every later time in the expected text would move by 10.
  model->push(test_support::ScriptedReply()
                  .reasoning("hm")
                  .text("a")
                  .text("b")
                  .tool_call("c1", "bash", "{}")
                  .usage({18230, 411, 17920, 0, 0})
                  .finish("gpt-5-mini"));
  // Has no tool call, so the run ends here. It sets no usage either, so the expected meta holds no
  // token counts.
  model->push(test_support::ScriptedReply().text("done").finish(""));
  llm::AgentSpec spec;
  spec.model = model;
  spec.tools.push_back(std::make_shared<FailingTool>());
  spec.hooks.push_back(trace);
  llm::AgentRun run(spec, llm::user_text("go"), {});
  runtime::testing::run([&]() -> runtime::Task<void> {
    // Drains the run, so that both turns and the tool call have their outcomes before the JSON is
    // read.
    while (co_await run.next()) {
    }
  });
  // Readings: 1 start; 2 turn 1 opens; 3 first piece (the reasoning);
  // 4 outcome; 5 tool opens; 6 tool ends; 7 turn 2 opens; 8 first piece;
  // 9 outcome. A model without a reported name gives the request's (empty).
  EXPECT_EQ(
      trace->to_json(),
      R"({"started_at_ms":42,"spans":[)"
      R"({"kind":"model","name":"turn 1","start_ms":10,"duration_ms":20,"meta":{"ttft_ms":10,"model":"gpt-5-mini","input_tokens":18230,"output_tokens":411,"cached_input_tokens":17920}},)"
      R"({"kind":"tool","name":"bash","start_ms":40,"duration_ms":10,"error":"exit 1"},)"
      R"({"kind":"model","name":"turn 2","start_ms":60,"duration_ms":20,"meta":{"ttft_ms":10,"model":""}}]})");
}

// Every way of adding to a full record is tried, and the JSON must stay exactly as it was.
TEST(RunTraceTest, AfterTheCapNothingMoreIsRecorded) {
  base::ManualClock clock;
  at_epoch_ms(clock, 0);
  RunTrace trace(&clock);
  // Each returned guard is a temporary that dies at the end of its statement, so all the spans are
  // already closed when the text is taken.
  for (std::size_t i = 0; i < kMaxSpans; ++i) trace.span("setup", "x");
  const std::string full = trace.to_json();
  SpanGuard late = trace.span("setup", "late");
  EXPECT_FALSE(late.recorded());
  late.meta("k", 1);
  // Asks for a new span, is refused again, and has no old one to close.
  late.next("later");
  llm::Scratchpad pad;
  llm::RunContext ctx{pad};
  runtime::testing::run([&]() -> runtime::Task<void> {
    llm::ToolCallDispatch d{"c1", "bash", "{}"};
    co_await trace.on_tool_call(ctx, d);
    llm::ToolOutput out = llm::ToolOutput::error("x");
    llm::ToolCallOutcome o{d, out};
    // The refused dispatch stored no step key, so this outcome finds nothing to close.
    co_await trace.on_tool_outcome(ctx, o);
  });
  EXPECT_EQ(trace.to_json(), full);
}

TEST(RunTraceTest, CopiesShareOneRecord) {
  RunTrace a;
  RunTrace b = a;
  EXPECT_TRUE(a.same_record(b));
  EXPECT_FALSE(a.same_record(RunTrace()));
  { SpanGuard g = b.span("setup", "init_fs"); }
  // This trace runs on the system clock, so only the span's name is looked for, not its times.
  EXPECT_NE(a.to_json().find("init_fs"), std::string::npos);
}

}  // namespace
}  // namespace agent::trace
