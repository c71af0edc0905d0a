/*
 * Tests the batching rules and the publisher task separately. The TextDelta tests use a manual
 * clock and read the queue themselves, so the size and age limits are hit exactly and without real
 * waiting. The publisher tests run the real task against a recording publish function and compare
 * the JSON strings it received. Each of those calls finish_publisher before checking, so that the
 * queue has been drained by then.
 */
#include "agent/stream/publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/testing.h"
#include "telemetry/capture_sink.h"

namespace agent::stream {
namespace {

using namespace std::chrono_literals;

// Works only for records whose data has a string "content", as delta records do; get would throw
// on another type.
std::string kind_and_content(const EventMap& e) {
  return e["type"].get<std::string>() + ":" + e["data"]["content"].get<std::string>();
}

// The delta rules against a queue the test reads directly.
TEST(TextDeltaTest, BatchingRules) {
  // One action on the delta: kChunk and kThought add text, kWait moves the clock, and the other
  // two flush. Only kWait reads the wait field.
  struct Step {
    enum What { kChunk, kThought, kWait, kFlush, kForce } what;
    std::string text;
    base::Nanos wait{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> sent;  // kind:content, in order
    std::string left;               // still buffered
    bool clock_running = false;     // the batch's start time is set
  };
  // One byte under the 256-byte limit, so a single further byte makes the batch due by size alone.
  const std::string b255(255, 'x');
  const Case cases[] = {
      {"255 bytes wait for the window", {{Step::kChunk, b255}}, {}, b255, true},
      {"the 256th byte sends at once",
       {{Step::kChunk, b255}, {Step::kChunk, "y"}},
       {"agent_message:" + b255 + "y"},
       ""},
      {"49.9 ms is not yet due",
       {{Step::kChunk, "ten bytes!"}, {Step::kWait, "", 49'900us}, {Step::kFlush}},
       {},
       "ten bytes!",
       true},
      {"50 ms exactly is due",
       {{Step::kChunk, "ten bytes!"}, {Step::kWait, "", 50ms}, {Step::kFlush}},
       {"agent_message:ten bytes!"},
       ""},
      {"a chunk of the other kind forces the text out",
       {{Step::kChunk, "Hel"}, {Step::kChunk, "lo"}, {Step::kThought, "hmm"}},
       {"agent_message:Hello"},
       "hmm",
       true},
      {"the other kind on an empty buffer sends nothing", {{Step::kThought, "a"}}, {}, "a", true},
      {"an empty chunk starts the clock but sends nothing",
       {{Step::kChunk, ""}, {Step::kWait, "", 60ms}, {Step::kFlush}},
       {},
       "",
       true},
      {"a forced flush sends whatever is there", {{Step::kChunk, "a"}, {Step::kForce}}, {"agent_message:a"}, ""},
      {"a forced flush of nothing sends nothing", {{Step::kForce}}, {}, ""},
  };
  // Each case gets its own clock, delta and queue, so no text or start time carries over.
  for (const Case& c : cases) {
    base::ManualClock clock;
    TextDelta delta(&clock);
    auto [tx, rx] = runtime::make_bounded_queue<EventMap>(kPublisherCapacity);
    runtime::testing::run([&]() -> runtime::Task<void> {
      for (const Step& s : c.steps) {
        switch (s.what) {
          case Step::kChunk: co_await delta.note(tx, "s", "m", "agent_message", s.text); break;
          case Step::kThought: co_await delta.note(tx, "s", "m", "agent_thought", s.text); break;
          case Step::kWait: clock.advance(s.wait); break;
          case Step::kFlush: co_await delta.flush(tx, "s", "m", false); break;
          case Step::kForce: co_await delta.flush(tx, "s", "m", true); break;
        }
      }
    });
    std::vector<std::string> sent;
    // The sender is still open here, so recv on an empty queue would wait; the size check keeps
    // the loop from reaching that point.
    while (rx.size() > 0) {
      auto e = runtime::testing::run([&]() { return rx.recv(); });
      sent.push_back(kind_and_content(*e));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(delta.text(), c.left) << c.name;
    // The start time is checked apart from the text because the two can differ: an empty chunk
    // sets the clock while the buffer stays empty.
    EXPECT_EQ(delta.started().has_value(), c.clock_running) << c.name;
  }
}

TEST(TextDeltaTest, AFullQueueKeepsTheTextForTheNextFlush) {
  base::ManualClock clock;
  TextDelta delta(&clock);
  auto [tx, rx] = runtime::make_bounded_queue<EventMap>(kPublisherCapacity);
  runtime::testing::run([&]() -> runtime::Task<void> {
    // Fills the queue exactly to its capacity of 512. One more send would wait for a reader, and
    // nothing is reading yet.
    for (std::size_t i = 0; i < kPublisherCapacity; ++i) co_await tx.send(base::Json::object());
    co_await delta.note(tx, "s", "m", "agent_message", "old ");
    clock.advance(60ms);
    // At 60 ms the batch is past its 50 ms limit, so the flush does try to send; the full queue
    // refuses it and the text stays.
    co_await delta.flush(tx, "s", "m", false);
    EXPECT_EQ(delta.text(), "old ");
    (void)co_await rx.recv();  // room for one
    // "new" joins the kept "old ", and the start time is still that of "old ". The 7 bytes are
    // therefore due by age at once, and the freed slot takes them as one record.
    co_await delta.note(tx, "s", "m", "agent_message", "new");
  });
  EXPECT_TRUE(delta.empty());
  EXPECT_FALSE(delta.started());
  // 512 records less the one read plus the merged batch make 512 again, with the batch last.
  ASSERT_EQ(rx.size(), kPublisherCapacity);
  std::optional<EventMap> last;
  while (rx.size() > 0) last = runtime::testing::run([&]() { return rx.recv(); });
  EXPECT_EQ(kind_and_content(*last), "agent_message:old new");
}

// What the fake publish function saw, and how many of its next calls are to fail. The test owns it
// and must keep it alive until the publisher has finished.
struct Recorded {
  std::vector<std::string> sent;
  int failures_left = 0;
};

PublishFn recording(Recorded* r) {
  return [r](std::string bytes) -> runtime::Task<base::Result<void>> {
    // The pointer and bytes are passed to an inner coroutine as parameters, which are kept in its
    // frame. Captures would live in the lambda object instead, and could be gone when the
    // coroutine resumes after the yield.
    return [](Recorded* rec, std::string b) -> runtime::Task<base::Result<void>> {
      co_await runtime::testing::yield();
      // Recorded before the failure is decided, so a failed send is still listed; this is how the
      // test can count attempts.
      rec->sent.push_back(b);
      if (rec->failures_left > 0) {
        --rec->failures_left;
        co_return base::fail("manager unavailable");
      }
      co_return base::Result<void>{};
    }(r, std::move(bytes));
  };
}

TEST(PublisherTest, SendsInOrderDropsFailuresWithAWarningAndDrainsOnClose) {
  telemetry::CaptureSink logs;
  Recorded rec;
  // Only the first record fails. A retry would make 101 entries, and stopping at the failure would
  // leave 1.
  rec.failures_left = 1;
  runtime::testing::run([&]() -> runtime::Task<void> {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    Publisher p = setup_publisher(ex, recording(&rec), "s", "m", std::nullopt);
    for (int i = 0; i < 100; ++i) {
      EventMap e = make_record("k", "s", "m", {{"n", i}});
      co_await p.sender.send(std::move(e));
    }
    co_await finish_publisher(std::move(p));
  });
  ASSERT_EQ(rec.sent.size(), 100u);  // every one attempted, the failed one not again
  EXPECT_EQ(rec.sent[0], R"({"type":"k","data":{"session_id":"s","message_id":"m","n":0}})");
  EXPECT_EQ(rec.sent[99], R"({"type":"k","data":{"session_id":"s","message_id":"m","n":99}})");
  auto warned = logs.with_message("publisher: failed to publish agent event");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_NE(telemetry::find_field(warned[0], "assistant_id"), nullptr);
  EXPECT_EQ(logs.count("publisher sub-task finished"), 1u);
}

TEST(PublisherTest, ASubAgentRunStartsWithSubagentStartedAndCarriesParentKeys) {
  Recorded rec;
  runtime::testing::run([&]() -> runtime::Task<void> {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // The empty title means that no "subagent_title" key may appear in the expected records.
    std::optional<ParentLink> parent = ParentLink{"ps", "pm", "researcher", ""};
    Publisher p = setup_publisher(ex, recording(&rec), "cs", "cm", std::move(parent));
    EventMap start = agent_start_record("cs", "cm", "");
    co_await p.sender.send(std::move(start));
    // A record without "data" has nowhere to put the parent keys, so it must pass through
    // unchanged.
    EventMap odd = base::Json::object({{"type", "x"}});
    co_await p.sender.send(std::move(odd));
    co_await finish_publisher(std::move(p));
  });
  // The first string was queued by setup_publisher itself. It already holds the parent keys, and
  // adding them again in the task neither repeats nor moves them.
  EXPECT_EQ(
      rec.sent,
      (std::vector<std::string>{
          R"({"type":"subagent_started","data":{"session_id":"cs","message_id":"cm","parent_session_id":"ps","parent_message_id":"pm","subagent_name":"researcher"}})",
          R"({"type":"agent_start","data":{"session_id":"cs","message_id":"cm","parent_session_id":"ps","parent_message_id":"pm","subagent_name":"researcher"}})",
          R"({"type":"x"})",
      }));
}

TEST(PublisherTest, TextThatIsNotUtf8GoesOutRepairedRatherThanLost) {
  Recorded rec;
  runtime::testing::run([&]() -> runtime::Task<void> {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    Publisher p = setup_publisher(ex, recording(&rec), "s", "m", std::nullopt);
    // The byte 0xff never occurs in valid UTF-8. The space after it ends the hex escape; a "b"
    // directly there would be read as a further hex digit.
    EventMap e = delta_record("agent_message", "s", "m", "bad \xff byte");
    co_await p.sender.send(std::move(e));
    co_await finish_publisher(std::move(p));
  });
  ASSERT_EQ(rec.sent.size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, which stands in for the single bad byte while the text
  // around it is kept.
  EXPECT_NE(rec.sent[0].find("bad \xef\xbf\xbd byte"), std::string::npos);
}

}  // namespace
}  // namespace agent::stream
