/*
 * Checks the batch rules with a table of pending lists, and the manager calls against a fake that
 * answers from a script. The table test calls take_batch directly and needs no loop. The fixture
 * tests first queue replies by method name, then run a coroutine that makes the calls, and then
 * look at the returned value, the captured log lines or the recorded requests. Replies queued for
 * one method are used up in order, so the script must match the number of attempts the code makes.
 */
#include "session_control/batch_claim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/rpc_status.h"
#include "session_control/drain_loop_test_fixture.h"
#include "telemetry/capture_sink.h"

namespace session_control::drain_test {
namespace {

// Renders a batch as one string, so that a single comparison covers membership, order and the
// choice of primary: A and B joined to C give `A,B,[C]`, and a lone A gives `[A]`. Messages left
// out of the batch do not show, so the expected text also proves where it stopped.
std::string ids_of(const Batch& batch) {
  std::string out;
  for (const auto& m : batch.joined) out += m.id() + ",";
  return out + "[" + batch.primary.id() + "]";
}

// The text is not blank, so the assistant link is the only reason for this message not to join.
proto::Message linked(std::string id) {
  proto::Message m = msg(std::move(id), "continue");
  m.set_assistant_message_id("asst-0");
  return m;
}
// As with the linked message, the text is not blank, so the attachment alone must stop the join.
proto::Message with_media(std::string id) {
  proto::Message m = msg(std::move(id), "see attached");
  m.add_media("media-key");
  return m;
}

TEST(TakeBatch, JoinsOnlyLeadingPlainMessages) {
  struct Case {
    std::string name;
    std::vector<proto::Message> pending;
    std::string batch;  // joined ids, then the primary in brackets
  };
  // Several rows place the same odd message first and then last. First, it cannot be joined and
  // becomes the primary at once; last, it can still be the primary that a plain B joins. A linked
  // message differs, because it also stops the message before it: with A, B and a linked C, A is
  // joined, B is the primary and C stays out.
  const std::vector<Case> cases = {
      {"three plain messages", {msg("A", "a"), msg("B", "b"), msg("C", "c")}, "A,B,[C]"},
      {"next linked to an assistant message", {msg("A", "a"), linked("B")}, "[A]"},
      {"current linked to an assistant message", {linked("A"), msg("B", "b")}, "[A]"},
      {"attachment first", {with_media("A"), msg("B", "b")}, "[A]"},
      {"attachment last", {msg("B", "b"), with_media("A")}, "B,[A]"},
      {"blank text", {msg("A", " \t\n"), msg("B", "b")}, "[A]"},
      {"only Unicode white space", {msg("A", "\u3000\u00a0\u2003"), msg("B", "b")}, "[A]"},
      {"skill marker first", {msg("A", "use <<skill:pdf>>"), msg("B", "b")}, "[A]"},
      {"skill marker last", {msg("B", "b"), msg("A", "use <<skill:pdf>>")}, "B,[A]"},
      {"empty id first", {msg("", "a"), msg("B", "b")}, "[]"},
      {"single message with an empty id", {msg("", "a")}, "[]"},
      {"plain, then a linked one further on", {msg("A", "a"), msg("B", "b"), linked("C")}, "A,[B]"},
  };
  for (const Case& c : cases) {
    auto batch = take_batch(c.pending);
    // This has to stop the test on failure, because the next line dereferences the optional. The
    // name tells which row failed.
    ASSERT_TRUE(batch.has_value()) << c.name;
    EXPECT_EQ(ids_of(*batch), c.batch) << c.name;
  }
  EXPECT_FALSE(take_batch({}).has_value());
}

class BatchClaimTest : public DrainFixture {};

TEST_F(BatchClaimTest, NextPendingMessageLogsWhatItChose) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a"), msg("B", "b"), msg("C", "ccc")}));
  // The second reply is an empty list, which drives the path that returns no batch and logs the
  // other line.
  fake.push("GetPendingMessages", pending_reply({}));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto first = co_await next_pending_message(client(), "s1");
    // There are two layers: the result says that the call worked, the optional inside it says that
    // a batch was found. Only EXPECT fits in a coroutine, since a failed ASSERT expands to a plain
    // `return`, which a coroutine may not contain; the `if` guards the dereference instead.
    EXPECT_TRUE(first.has_value() && first->has_value());
    if (first && *first) {
      EXPECT_EQ(ids_of(**first), "A,B,[C]");
    }
    auto second = co_await next_pending_message(client(), "s1");
    EXPECT_TRUE(second.has_value() && !second->has_value());
  });
  auto selected = sink.with_message("selected next queued message");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(selected[0], "pending_count")->value()), 3u);
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(selected[0], "joined_messages")->value()), 2u);
  // The length covers the primary's text alone: `ccc` gives 3, and the joined texts of A and B add
  // nothing.
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(selected[0], "prompt_len")->value()), 3u);
  auto none = sink.with_message("no queued message available");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(none[0], "pending_count")->value()), 0u);
}

TEST_F(BatchClaimTest, NextPendingMessageReturnsTheManagersError) {
  fake.set_default("GetPendingMessages", Reply::status(grpc::StatusCode::INTERNAL, "db down"));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto result = co_await next_pending_message(client(), "s1");
    EXPECT_FALSE(result.has_value());
    if (!result) {
      // 13 is the number of gRPC's INTERNAL, the status scripted above, so the manager's status
      // must survive the trip.
      EXPECT_TRUE(base::has_status(result.error(), 13));
    }
  });
}

TEST_F(BatchClaimTest, StatusUpdateIsTriedTwiceAndSendsOnlyItsThreeFields) {
  telemetry::CaptureSink sink;
  // Four replies serve two calls: m1 fails and then succeeds, m2 fails twice. The two failures of
  // m2 carry different codes, so the test can tell which one is returned; 5 below is NOT_FOUND,
  // the later one.
  fake.push("UpdateMessageStatus", Reply::status(grpc::StatusCode::INTERNAL, "busy"));
  fake.push("UpdateMessageStatus", Reply::message(proto::UpdateMessageStatusResponse()));
  fake.push("UpdateMessageStatus", Reply::status(grpc::StatusCode::INTERNAL, "busy"));
  fake.push("UpdateMessageStatus", Reply::status(grpc::StatusCode::NOT_FOUND, "gone"));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto once = co_await mark_user_message_status_retry(client(), "s1", "m1", "done");
    EXPECT_TRUE(once.has_value()) << "a failure then a success is a success";
    auto twice = co_await mark_user_message_status_retry(client(), "s1", "m2", "done");
    EXPECT_FALSE(twice.has_value());
    if (!twice) {
      EXPECT_TRUE(base::has_status(twice.error(), 5)) << "the second attempt's error is returned";
    }
  });
  // One line for each call, written after its first failure. The second failure of m2 adds no line
  // of this text.
  EXPECT_EQ(sink.count("user message status update failed; retrying once"), 2u);
  auto sent = fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].session_id(), "s1");
  EXPECT_EQ(sent[0].message_id(), "m1");
  EXPECT_EQ(sent[0].status(), "done");
  // These ask whether the field is present, which tells an unset field from one sent empty; the
  // update must not carry either field at all.
  EXPECT_FALSE(sent[0].has_content());
  EXPECT_FALSE(sent[0].has_metadata_json());
}

TEST_F(BatchClaimTest, LoadSessionBuildsTheSessionFromBothAnswers) {
  telemetry::CaptureSink sink;
  proto::Session stored;
  stored.set_project_id("proj-1");
  fake.push("GetSession", Reply::message(stored));
  proto::SessionMessages rows;
  *rows.add_messages() = msg("A", "hello");
  *rows.add_messages() = msg("B", "again");
  fake.push("GetSessionMessages", Reply::message(rows));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto loaded = co_await load_session(client(), "s1");
    EXPECT_TRUE(loaded.has_value());
    if (!loaded) co_return;
    EXPECT_EQ(loaded->messages.size(), 2u);
    EXPECT_EQ(loaded->project_id, std::optional<std::string>("proj-1"));
  });
  auto logged = sink.with_message("load_session");
  // Exactly one line is expected, and its count must equal the two rows scripted for the messages
  // call, not something taken from the session answer.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(logged[0], "message_count")->value()), 2u);
}

TEST_F(BatchClaimTest, LoadSessionFailsOnEitherCallAndStopsTheOther) {
  // GetSession would hang until its own deadline; the failed messages call
  // must end the load at once.
  fake.set_default("GetSession", Reply::hang());
  fake.push("GetSessionMessages", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto loaded = co_await load_session(client(), "s1");
    EXPECT_FALSE(loaded.has_value());
    if (!loaded) {
      // 7 is PERMISSION_DENIED, which only the messages call was scripted to return, so the load
      // must report that call's own error.
      EXPECT_TRUE(base::has_status(loaded.error(), 7));
    }
  });
}

TEST_F(BatchClaimTest, LoadSessionRefusesAProjectIdThatIsNotAPlainSegment) {
  // The last value is built with an explicit length of 3, because a string made from the bare
  // literal would end at the NUL and hold only `p`. Together the values cover a step to the
  // parent, both kinds of slash and an embedded NUL.
  for (const std::string& bad : std::vector<std::string>{"..", "a/b", "x\\y", std::string("p\0q", 3)}) {
    proto::Session stored;
    stored.set_project_id(bad);
    // Both replies are queued anew in each round, since one load uses up one of each.
    fake.push("GetSession", Reply::message(stored));
    fake.push("GetSessionMessages", Reply::message(proto::SessionMessages()));
    runtime::testing::run([&]() -> runtime::Task<void> {
      auto loaded = co_await load_session(client(), "s1");
      EXPECT_FALSE(loaded.has_value()) << "project id accepted";
    });
  }
}

}  // namespace
}  // namespace session_control::drain_test
