/*
 * Checks how a coroutine run inside `in_transaction` is tracked, by comparing what it saw with
 * what a test Sentry server received. A test spawns a small driver coroutine on an `io_context`;
 * the driver passes its work to `in_transaction`, and the work reports log records through a
 * `TrackerLayer` and opens child spans. The hub in force at each step decides which tags,
 * breadcrumbs and trace a report gets, so many tests suspend the work or interleave two runs.
 * Tests that read from the server run the loop to its end and destroy the tracking guard first,
 * then look at the items.
 */
#include "tracker/tracker_transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "telemetry/capture_sink.h"
#include "tracker/sentry_test_server.h"
#include "tracker/tracker.h"
#include "tracker/tracker_layer.h"
#include "tracker/tracker_trace.h"

namespace tracker {
namespace {

using ::testing::ElementsAre;
using testing::SentryTestServer;
using testing::tracker_options;
using namespace std::chrono_literals;

const TransactionTags kRunTags = {{"session_id", "s-1"}, {"message_id", "m-1"}};

// Builds the record by hand so that a test can feed the layer directly and choose the exact
// moment, inside or outside a run, at which it is reported.
telemetry::LogRecord record(telemetry::Level level, std::string target, std::string message) {
  telemetry::LogRecord r;
  r.time = base::SystemClock::get().wall_now();
  r.level = level;
  r.target = std::move(target);
  r.message = std::move(message);
  return r;
}

// Gives the other tasks of the loop their turn.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Holds a run at one point until another task opens it.
class Gate {
 public:
  // The timer never expires by itself in practice, so a waiting `pass()` ends only when the timer
  // is cancelled.
  explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> pass() {
    // A cancel wakes only waits that are already pending. Without this flag a `pass()` that comes
    // after `open()` would wait for good.
    if (open_) co_return;
    // The cancel is the normal way to wake up here. Redirecting its error into a local keeps
    // `async_wait` from throwing `operation_aborted` into the run.
    asio::error_code cancelled;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// Starts tracking at sample rate 1 for each test, so transactions are sent unless a test or an
// incoming header says otherwise.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { start(1.0f); }

  void start(float sample_rate) {
    TrackerOptions options = tracker_options(server_.dsn(), sample_rate);
    options.release = "agent@0.1.0";
    options.environment = "production";
    guard_.emplace(start_tracking(std::move(options)));
  }
  // Destroys the guard, which ends tracking. Tests call it after the loop has run dry and before
  // they read the server's items.
  void stop() { guard_.reset(); }

  // The only transaction the server received.
  base::Json transaction() const {
    const auto items = server_.items("transaction");
    // `ASSERT_EQ` cannot be used in a function that returns a value, so a wrong count is recorded
    // and an empty object is returned when nothing arrived.
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? base::Json::object() : items[0];
  }

  telemetry::CaptureSink capture_;
  SentryTestServer server_;
  asio::io_context io_;
  // Declared last and so destroyed first: if a test returns early without `stop()`, tracking still
  // ends while the server it reports to exists.
  std::optional<TrackerGuard> guard_;
};

// What a run saw from the inside.
struct Seen {
  std::optional<TraceHeaders> headers;
  bool had_span = false;
};

// Waits at `gate` (or just yields without one) with its tool span open.
asio::awaitable<base::Result<int>> tool_run(TrackerLayer* layer, Seen* seen, std::string name, Gate* gate, bool fail) {
  // Read before the tool span is opened, so the headers name the transaction's own span as the
  // parent for calls made from the run.
  seen->headers = current_trace_headers();
  // An info record becomes a breadcrumb rather than an event. It shows up only attached to the
  // error reported further down.
  layer->on_event(record(telemetry::Level::info, "agent::runner", name + " started"));
  std::optional<TrackerSpan> span = child_span("gen_ai.execute_tool", name + "_tool");
  seen->had_span = span.has_value();
  if (span) span->set_data("gen_ai.tool.name", name + "_tool");
  // Other runs go on meanwhile.
  if (gate) {
    co_await gate->pass();
  } else {
    // Suspends even without a gate, so the reports below are made after a resume and show that the
    // run's hub was bound again.
    co_await yield();
  }
  // The span is finished before the run returns, since only finished spans go out with the
  // transaction.
  if (span) {
    span->set_status("ok");
    span->finish();
  }
  // Reported in the failing and the succeeding case alike, so each pass through here yields one
  // event with the run's tags and breadcrumbs.
  layer->on_event(record(telemetry::Level::error, "agent::runner", name + " hit an error"));
  if (fail) co_return base::fail("model error");
  co_return 7;
}

// One run as the drain loop makes it; opens `open_after` when it is over.
asio::awaitable<void> drive(base::Result<int>* out, TransactionTags tags, TraceHeaders headers, TrackerLayer* layer,
                            Seen* seen, std::string name, bool fail, Gate* gate = nullptr, Gate* open_after = nullptr) {
  // The callable is a local: g++ 12 mishandles closures with non-trivial
  // members as temporaries of a co_await expression.
  const auto work = [=] { return tool_run(layer, seen, name, gate, fail); };
  *out = co_await in_transaction("agent.run", "gen_ai.invoke_agent", std::move(tags), std::move(headers), work);
  // Back in the drain loop: reports no longer belong to the run.
  layer->on_event(record(telemetry::Level::error, "agent::manager", name + " after the run"));
  // Opened last, after the report above, so a run waiting at this gate cannot put its own events
  // in between.
  if (open_after) open_after->open();
}

TEST_F(TransactionTest, ARunWithoutTraceHeadersStartsANewTrace) {
  TrackerLayer layer(LogsLevel::none);
  Seen seen;
  // Starts as a failure, so the success checked below can only come from the run.
  base::Result<int> result = base::fail("not run");
  asio::co_spawn(io_, drive(&result, kRunTags, {}, &layer, &seen, "a", false), asio::detached);
  io_.run();
  stop();

  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7) << "the work's result comes back unchanged";
  const base::Json txn = transaction();
  EXPECT_EQ(txn["type"], "transaction");
  EXPECT_EQ(txn["transaction"], "agent.run");
  const base::Json& trace = txn["contexts"]["trace"];
  EXPECT_EQ(trace["op"], "gen_ai.invoke_agent");
  EXPECT_EQ(trace["status"], "ok");
  // No headers were passed in, so this transaction is the root of its trace.
  EXPECT_FALSE(trace.contains("parent_span_id"));
  const std::string trace_id = trace["trace_id"];
  const std::string span_id = trace["span_id"];
  // A trace id is 16 bytes, written as 32 hex digits.
  EXPECT_EQ(trace_id.size(), 32u);
  // Compares the whole object: the run's tags are added to `agent.variant`, and nothing else may
  // appear.
  EXPECT_EQ(txn["tags"], (base::Json{{"agent.variant", "local"}, {"session_id", "s-1"}, {"message_id", "m-1"}}));
  EXPECT_LE(txn["start_timestamp"].get<double>(), txn["timestamp"].get<double>());

  ASSERT_EQ(txn["spans"].size(), 1u);
  const base::Json& tool = txn["spans"][0];
  EXPECT_EQ(tool["op"], "gen_ai.execute_tool");
  EXPECT_EQ(tool["description"], "a_tool");
  EXPECT_EQ(tool["trace_id"], trace_id);
  EXPECT_EQ(tool["parent_span_id"], span_id);
  EXPECT_EQ(tool["status"], "ok");
  EXPECT_EQ(tool["data"]["gen_ai.tool.name"], "a_tool");

  // The header is trace id, span id and sampling flag joined by dashes; the final 1 says that the
  // trace is sampled.
  EXPECT_EQ(seen.headers, (TraceHeaders{{"sentry-trace", trace_id + "-" + span_id + "-1"}}));

  const auto events = server_.items("event");
  // One error comes from inside the run and one from the driver after it. The info record must not
  // count as an event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["logentry"]["formatted"], "a hit an error");
  EXPECT_EQ(events[0]["tags"]["session_id"], "s-1");
  EXPECT_EQ(events[0]["contexts"]["trace"]["trace_id"], trace_id);
  EXPECT_EQ(events[0]["breadcrumbs"]["values"].back()["message"], "a started");
  // From here on the event belongs to the driver: it has lost the session tag, the trace and the
  // breadcrumbs of the run.
  EXPECT_EQ(events[1]["logentry"]["formatted"], "a after the run");
  EXPECT_FALSE(events[1]["tags"].contains("session_id"));
  EXPECT_NE(events[1]["contexts"]["trace"]["trace_id"], trace_id);
  EXPECT_FALSE(events[1].contains("breadcrumbs")) << "the run's breadcrumbs stay with the run";
}

TEST_F(TransactionTest, ARunWithAPingsHeadersJoinsItsTrace) {
  const std::string ping_trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string ping_span = "b7ad6b7169203331";
  TrackerLayer layer(LogsLevel::none);
  Seen seen;
  base::Result<int> result = base::fail("not run");
  // The trace header comes second and in mixed case, so it has to be found by name, whatever its
  // position or case.
  const TraceHeaders headers = {{"baggage", "x=1"}, {"Sentry-Trace", ping_trace + "-" + ping_span + "-1"}};
  asio::co_spawn(io_, drive(&result, kRunTags, headers, &layer, &seen, "a", false), asio::detached);
  io_.run();
  stop();

  const base::Json trace = transaction()["contexts"]["trace"];
  EXPECT_EQ(trace["trace_id"], ping_trace);
  EXPECT_EQ(trace["parent_span_id"], ping_span);
  // The ping's span becomes the parent; the run still gets a span id of its own.
  EXPECT_NE(trace["span_id"], ping_span);
  ASSERT_TRUE(seen.headers);
  // Calls made from the run must carry the ping's trace on, not a new one.
  EXPECT_TRUE((*seen.headers)[0].second.starts_with(ping_trace + "-"));
}

// A flag in the ping's header beats the configured rate; the rate decides only when the header has
// no flag or cannot be parsed. For example, rate 0 with a header ending in `-1` is sent, while
// rate 1 with `-0` is not.
TEST_F(TransactionTest, SamplingFollowsThePingOrTheRate) {
  struct Case {
    std::string name;
    float rate;
    TraceHeaders headers;
    bool sent;
    std::string flag;
  };
  // Holds trace id and span id without a flag. The cases append `-0` or `-1`, or use it bare for
  // the undecided ping.
  const std::string ping = "0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331";
  const std::vector<Case> cases = {
      {"rate 1", 1.0f, {}, true, "-1"},
      {"rate 0", 0.0f, {}, false, "-0"},
      {"the ping said no", 1.0f, {{"sentry-trace", ping + "-0"}}, false, "-0"},
      {"the ping said yes", 0.0f, {{"sentry-trace", ping + "-1"}}, true, "-1"},
      {"the ping left it open", 0.0f, {{"sentry-trace", ping}}, false, "-0"},
      {"a malformed header starts a new trace", 1.0f, {{"sentry-trace", "zz-b7ad6b7169203331-1"}}, true, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentryTestServer server;
    // `start_tracking` is evaluated before `emplace` destroys the old value, so without this call
    // two guards would exist for a moment.
    stop();
    guard_.emplace(start_tracking(tracker_options(server.dsn(), c.rate)));
    TrackerLayer layer(LogsLevel::none);
    Seen seen;
    base::Result<int> result = base::fail("not run");
    // A new loop for each case, because an `io_context` whose `run()` has returned stays stopped
    // until it is restarted.
    asio::io_context io;
    asio::co_spawn(io, drive(&result, kRunTags, c.headers, &layer, &seen, "a", false), asio::detached);
    io.run();
    stop();
    EXPECT_EQ(server.items("transaction").size(), c.sent ? 1u : 0u);
    ASSERT_TRUE(seen.headers);
    // The flag handed on must match the decision, so that services further down sample the same
    // way.
    EXPECT_TRUE((*seen.headers)[0].second.ends_with(c.flag)) << (*seen.headers)[0].second;
    EXPECT_EQ(server.items("event").size(), 2u) << "errors are reported whether or not the trace is sampled";
  }
}

TEST_F(TransactionTest, AFailingRunFinishesWithInternalError) {
  TrackerLayer layer(LogsLevel::none);
  Seen seen;
  // Starts as a success, so the failure checked below must have been stored by the run.
  base::Result<int> result = 0;
  asio::co_spawn(io_, drive(&result, kRunTags, {}, &layer, &seen, "a", true), asio::detached);
  io_.run();
  stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "model error");
  EXPECT_EQ(transaction()["contexts"]["trace"]["status"], "internal_error");
}

asio::awaitable<int> throwing_run() {
  // Suspends first, so the exception is thrown from a resumed step and not from the call that
  // starts the work.
  co_await yield();
  throw std::runtime_error("boom");
}

// Catches the exception itself because `asio::detached` would drop it, and the test could not tell
// whether it came through `in_transaction`.
asio::awaitable<void> drive_throwing(std::string* what) {
  try {
    co_await in_transaction("agent.run", "gen_ai.invoke_agent", kRunTags, {}, [] { return throwing_run(); });
  } catch (const std::runtime_error& e) {
    *what = e.what();
  }
}

TEST_F(TransactionTest, AThrowingRunIsAFailureAndTheExceptionGoesOn) {
  std::string what;
  asio::co_spawn(io_, drive_throwing(&what), asio::detached);
  io_.run();
  stop();
  EXPECT_EQ(what, "boom");
  EXPECT_EQ(transaction()["contexts"]["trace"]["status"], "internal_error");
}

// The work waits on a long timer; the abort arrives from outside once it
// does (the posted emit runs only after this step has suspended on the timer).
asio::awaitable<void> wait_then_get_aborted(asio::cancellation_signal* signal) {
  const auto ex = co_await asio::this_coro::executor;
  // Far longer than any test run, so the wait can end only through the cancellation.
  asio::steady_timer timer(ex, 1h);
  // Uses `terminal` because a coroutine started by `co_spawn` reacts to no other cancellation type
  // by default.
  asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
  // Unlike in the gate, the error is not redirected: the abort has to leave the work as an
  // exception.
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> drive_aborted(asio::cancellation_signal* signal, bool* aborted) {
  try {
    co_await in_transaction("agent.run", "gen_ai.invoke_agent", kRunTags, {},
                            [signal] { return wait_then_get_aborted(signal); });
  } catch (const asio::system_error& e) {
    *aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST_F(TransactionTest, AnAbortedRunLeavesItsTransactionUnsent) {
  bool aborted = false;
  asio::cancellation_signal signal;
  // The slot ties the signal to the whole spawned coroutine, so the emit travels through
  // `in_transaction` down to the timer.
  asio::co_spawn(io_, drive_aborted(&signal, &aborted), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io_.run();
  stop();
  EXPECT_TRUE(aborted) << "the abort reaches the work and comes back out";
  // The sample rate is 1, so the abort alone keeps the transaction from being sent.
  EXPECT_TRUE(server_.items("transaction").empty());
}

TEST_F(TransactionTest, ConcurrentRunsKeepTheirOwnHubs) {
  TrackerLayer layer(LogsLevel::none);
  Seen seen_a;
  Seen seen_b;
  base::Result<int> a = base::fail("not run");
  base::Result<int> b = base::fail("not run");
  // a starts first and waits, with its span open, until b is over.
  Gate b_done(io_);
  // Run a gets the gate to wait at, while b gets it as the one to open. So b runs from start to
  // end while a is suspended with an open span.
  asio::co_spawn(io_, drive(&a, {{"session_id", "s-a"}}, {}, &layer, &seen_a, "a", false, &b_done), asio::detached);
  asio::co_spawn(io_, drive(&b, {{"session_id", "s-b"}}, {}, &layer, &seen_b, "b", false, nullptr, &b_done),
                 asio::detached);
  io_.run();
  stop();

  // Flattens each event to one line, such as `b hit an error @s-b [b started]`, so that order, tag
  // and breadcrumbs are compared together. A dash stands for a missing session tag.
  std::vector<std::string> events;
  for (const auto& event : server_.items("event")) {
    std::string line =
        event["logentry"]["formatted"].get<std::string>() + " @" + event["tags"].value("session_id", "-");
    for (const auto& crumb : event.value("breadcrumbs", base::Json::object()).value("values", base::Json::array())) {
      line += " [" + crumb["message"].get<std::string>() + "]";
    }
    events.push_back(line);
  }
  EXPECT_THAT(events, ElementsAre("b hit an error @s-b [b started]", "b after the run @-",
                                  "a hit an error @s-a [a started]", "a after the run @-"));

  std::vector<std::string> spans;
  for (const auto& txn : server_.items("transaction")) {
    for (const auto& span : txn["spans"]) {
      spans.push_back(txn["tags"]["session_id"].get<std::string>() + ":" + span["description"].get<std::string>());
      EXPECT_EQ(span["trace_id"], txn["contexts"]["trace"]["trace_id"]);
    }
  }
  // b ends first, so its transaction comes first, and each holds only the span its own run opened.
  EXPECT_THAT(spans, ElementsAre("s-b:b_tool", "s-a:a_tool"));
}

// A run that starts another session's drain task, whose first step co_spawn
// runs inline, inside this run's step; it waits until that run is over.
asio::awaitable<base::Result<int>> starting_run(asio::io_context* loop, TrackerLayer* layer, Seen* seen,
                                                base::Result<int>* other, Gate* other_done) {
  // Left on a's hub before b starts. If b inherited that hub, this breadcrumb would turn up in b's
  // error event.
  layer->on_event(record(telemetry::Level::info, "agent::runner", "a started"));
  asio::co_spawn(*loop, drive(other, {{"session_id", "s-b"}}, {}, layer, seen, "b", false, nullptr, other_done),
                 asio::detached);
  // Keeps run a alive until b is over, so a's hub is in use the whole time that b reports.
  co_await other_done->pass();
  co_return 1;
}

asio::awaitable<void> drive_starting(base::Result<int>* out, asio::io_context* loop, TrackerLayer* layer, Seen* seen,
                                     base::Result<int>* other, Gate* other_done) {
  const auto work = [=] { return starting_run(loop, layer, seen, other, other_done); };
  // The extra `message_id` is given to a only, so the exact tag comparisons for b would show a
  // leak from a.
  TransactionTags tags = {{"session_id", "s-a"}, {"message_id", "m-a"}};
  *out = co_await in_transaction("agent.run", "gen_ai.invoke_agent", std::move(tags), {}, work);
}

TEST_F(TransactionTest, ARunStartedFromInsideAnotherStartsFromTheMainHub) {
  TrackerLayer layer(LogsLevel::none);
  Seen seen_b;
  base::Result<int> a = base::fail("not run");
  base::Result<int> b = base::fail("not run");
  Gate b_done(io_);
  asio::co_spawn(io_, drive_starting(&a, &io_, &layer, &seen_b, &b, &b_done), asio::detached);
  io_.run();
  // Checked while tracking is still on, so a null hub here comes from the runs unbinding it and
  // not from the shutdown.
  EXPECT_EQ(detail::bound_hub(), nullptr) << "no run's hub stays bound to the loop thread";
  stop();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);

  const auto events = server_.items("event");
  // Run a reports nothing but an info record, so both events come from b's driver and work.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["logentry"]["formatted"], "b hit an error");
  EXPECT_EQ(events[0]["tags"], (base::Json{{"agent.variant", "local"}, {"session_id", "s-b"}}));
  EXPECT_EQ(events[0]["breadcrumbs"]["values"].size(), 1u) << "b's own breadcrumb, not a's";
  EXPECT_EQ(events[1]["logentry"]["formatted"], "b after the run");
  EXPECT_EQ(events[1]["tags"], (base::Json{{"agent.variant", "local"}})) << "back in b's drain task, not in run a";
  const auto transactions = server_.items("transaction");
  // b's transaction is first because a waits for b. The two must not share a trace although b was
  // started inside a.
  ASSERT_EQ(transactions.size(), 2u);
  EXPECT_EQ(transactions[0]["tags"], (base::Json{{"agent.variant", "local"}, {"session_id", "s-b"}}));
  EXPECT_NE(transactions[0]["contexts"]["trace"]["trace_id"], transactions[1]["contexts"]["trace"]["trace_id"]);
}

// A run's own tasks: bound to its context when spawned so, not otherwise.
asio::awaitable<void> record_span(bool* had_span) {
  // A step of its own, not the inline first step of co_spawn, which still
  // runs inside the spawner's.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::optional<TrackerSpan> span = child_span("gen_ai.execute_tool", "child_task");
  *had_span = span.has_value();
  if (span) span->finish();  // an unfinished span is never sent
}

asio::awaitable<int> spawning_run(asio::io_context* loop, bool* bound_had_span, bool* plain_had_span,
                                  PendingTrace* pending) {
  const auto ex = co_await asio::this_coro::executor;
  // Taken inside the run, so the test can compare the stored headers with the transaction after
  // the run has ended.
  pending->capture();
  // Awaited, so that both tasks have ended before the run does.
  co_await asio::co_spawn(bind_context(ex, TrackerContext::current()), record_span(bound_had_span),
                          asio::use_awaitable);
  // Spawned on the bare loop executor, so this task does not get the run's context, although the
  // run is the one awaiting it.
  co_await asio::co_spawn(*loop, record_span(plain_had_span), asio::use_awaitable);
  co_return 1;
}

asio::awaitable<void> drive_spawning(asio::io_context* loop, bool* bound_had_span, bool* plain_had_span,
                                     PendingTrace* pending) {
  co_await in_transaction("agent.run", "gen_ai.invoke_agent", kRunTags, {},
                          [=] { return spawning_run(loop, bound_had_span, plain_had_span, pending); });
}

TEST_F(TransactionTest, TasksSpawnedWithTheRunsContextBelongToIt) {
  // Both flags start as the opposite of what is expected, so a task that never ran would fail the
  // test.
  bool bound_had_span = false;
  bool plain_had_span = true;
  PendingTrace pending;
  pending.capture();  // outside any run: nothing to store
  EXPECT_TRUE(pending.take().empty());
  asio::co_spawn(io_, drive_spawning(&io_, &bound_had_span, &plain_had_span, &pending), asio::detached);
  io_.run();
  EXPECT_TRUE(bound_had_span);
  EXPECT_FALSE(plain_had_span);

  const TraceHeaders taken = pending.take();
  EXPECT_TRUE(pending.take().empty()) << "a take leaves nothing stored";
  pending.capture();  // outside the run again: the stored list stays as it is
  stop();
  const base::Json txn = transaction();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "sentry-trace");
  EXPECT_EQ(taken[0].second, txn["contexts"]["trace"]["trace_id"].get<std::string>() + "-" +
                                 txn["contexts"]["trace"]["span_id"].get<std::string>() + "-1");
  // Two tasks asked for a span, but only the bound one got it.
  ASSERT_EQ(txn["spans"].size(), 1u);
  EXPECT_EQ(txn["spans"][0]["description"], "child_task");
}

asio::awaitable<int> plain_run(bool* had_span) {
  *had_span = child_span("gen_ai.execute_tool", "x").has_value();
  co_return 3;
}

asio::awaitable<void> drive_plain(int* out, bool* had_span) {
  *out = co_await in_transaction("agent.run", "gen_ai.invoke_agent", kRunTags, {}, [=] { return plain_run(had_span); });
}

// Uses no fixture, so no guard exists. The work must still run once and hand back its value, while
// `child_span` yields nothing.
TEST(TransactionOffTest, WithoutTrackingTheWorkJustRuns) {
  asio::io_context io;
  int out = 0;
  bool had_span = true;
  asio::co_spawn(io, drive_plain(&out, &had_span), asio::detached);
  io.run();
  EXPECT_EQ(out, 3);
  EXPECT_FALSE(had_span);
}

}  // namespace
}  // namespace tracker
