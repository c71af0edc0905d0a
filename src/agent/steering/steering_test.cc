/*
 * Runs SteeringHook against a scripted workspace manager and a clock that is moved by hand. The
 * fixture wires the hook to both, and its helpers push one tool outcome through and read back the
 * status updates the fake received. Tests then compare the rewritten output, those updates and the
 * claims still unread. Time stands still unless a test advances it, so a second outcome in the
 * same test falls within the read spacing.
 */
#include "agent/steering/steering.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/test_env.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace agent::steering {
namespace {

using test_support::FakeWorkspaceManager;
using test_support::Reply;

// The defaults give a message that qualifies for claiming, provided it has an id and text; a test
// overrides just the part it is about.
proto::Message queued(std::string id, std::string content, std::string role = "user", std::string user_id = "",
                      std::string sent_at = "") {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role(std::move(role));
  m.set_content(std::move(content));
  m.set_user_id(std::move(user_id));
  m.set_sent_at(std::move(sent_at));
  return m;
}

proto::SessionMessages queue_of(std::vector<proto::Message> messages) {
  proto::SessionMessages q;
  q.set_session_id("sess-1");
  for (auto& m : messages) *q.add_messages() = std::move(m);
  return q;
}

// Members are destroyed in reverse order, so hook_ must stay last: it holds a pointer to clock_
// and a client made from fake_.
class SteeringTest : public ::testing::Test {
 protected:
  SteeringTest() {
    env_.set("SECURE", "0");
    auto client = test_support::fake_manager_client(fake_);
    SteeringHook::Options hook_options;
    hook_options.session_id = "sess-1";
    hook_options.in_reply_to = "user-1";
    hook_options.assistant_id = "asst-1";
    // Only u-ann has a token, which lets a test compare a sender with one and a sender without.
    hook_options.person_tokens = {{"u-ann", "<<person::1>>"}};
    hook_options.clock = &clock_;
    hook_ = std::make_unique<SteeringHook>(std::move(client), std::move(hook_options));
  }

  // One tool outcome through the hook, as the loop would deliver it.
  llm::ToolOutcomeAnswer outcome(llm::ToolOutput output, std::string tool = "bash") {
    llm::ToolCallDispatch call{"call-1", std::move(tool), "{}"};
    // The call and the output are captured by reference, which holds because run returns the
    // finished answer before they go out of scope.
    return runtime::testing::run([&]() -> runtime::Task<llm::ToolOutcomeAnswer> {
      llm::Scratchpad pad;
      llm::RunContext ctx{pad};
      const llm::ToolCallOutcome seen{call, output};
      co_return co_await hook_->on_tool_outcome(ctx, seen);
    });
  }

  // Updates come back in the order they were sent, claims and requeues alike, so tests index into
  // the list.
  std::vector<proto::UpdateMessageStatusRequest> updates() const {
    return fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
  }

  config::test::ScopedEnv env_;
  FakeWorkspaceManager fake_;
  base::ManualClock clock_;
  std::unique_ptr<SteeringHook> hook_;
};

// Six of the eight messages each break one condition: wrong role, the message being answered,
// blank text, media, a skill reference, no id. The last two qualify and must appear in queue
// order.
TEST_F(SteeringTest, ClaimsOnlyPlainUserMessagesAndAppendsThemBehindTheNotice) {
  proto::Message with_file = queued("m-file", "see attached");
  with_file.add_media("media-1");
  fake_.push("GetPendingMessages",
             Reply::message(queue_of(
                 {queued("m-asst", "reply", "assistant"), queued("user-1", "the asked one"), queued("m-blank", " \n "),
                  with_file, queued("m-skill", "use <<skill:pdf>>"), queued("", "no id"),
                  queued("m-ann", "  also check the totals \n", "user", "u-ann", "2026-01-02T03:04:05Z"),
                  queued("m-bob", "stop after this", "user", "u-bob")})));
  telemetry::CaptureSink sink;

  const llm::ToolOutcomeAnswer answer = outcome(llm::ToolOutput::text("exit 0"), "bash");

  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 1u);
  // Shows both prefix forms: u-ann has a token and a send time, u-bob has neither. The blanks
  // around the first text are trimmed away.
  EXPECT_EQ(std::get<llm::TextPart>(answer->front()).text,
            "exit 0\n\n" + std::string(kSteeringNotice) +
                "\n@u-ann (<<person::1>>) [2026-01-02T03:04:05Z]: also check the totals"
                "\n@u-bob: stop after this");
  const auto claims = updates();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].message_id(), "m-ann");
  EXPECT_EQ(claims[1].message_id(), "m-bob");
  for (const auto& claim : claims) {
    EXPECT_EQ(claim.session_id(), "sess-1");
    EXPECT_EQ(claim.status(), "done");
    // Claiming changes the status and metadata only; the message text must not be sent along.
    EXPECT_FALSE(claim.has_content());
    EXPECT_EQ(claim.metadata_json(), R"({"steered_into":"asst-1"})");
  }
  const auto infos = sink.with_message("steering: queued user message handed to the running agent");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(infos[0], "messages"), telemetry::FieldValue(size_t{2}));
  EXPECT_EQ(*telemetry::find_field(infos[0], "tool"), telemetry::FieldValue("bash"));
  // The claims stay unread because no model request has been reported yet.
  EXPECT_EQ(hook_->unread_claims(), (std::vector<std::string>{"m-ann", "m-bob"}));
}

// Covers two images of unsuitable content, text plus image and JSON alone, and two result classes
// other than Normal.
TEST_F(SteeringTest, OutputsThatAreNotOnePlainTextNeverReadTheQueue) {
  llm::ToolOutput with_image = llm::ToolOutput::text("shot");
  with_image.content.push_back(llm::ImagePart{"image/png", "aGk=", ""});
  llm::ToolOutput json_only;
  json_only.content.push_back(llm::JsonPart{base::Json::object()});
  const llm::ToolOutput outputs[] = {with_image, json_only, llm::ToolOutput::paused("\x01nivra.paused:c1"),
                                     llm::ToolOutput::denied("\x01nivra.denied")};
  for (const llm::ToolOutput& output : outputs) EXPECT_FALSE(outcome(output).has_value());
  // Zero reads also means that none of the four stamped the spacing, as those checks come before
  // it.
  EXPECT_EQ(fake_.attempts("GetPendingMessages"), 0u);
}

TEST_F(SteeringTest, ReadsTheQueueAtMostOnceEveryThreeSeconds) {
  fake_.set_default("GetPendingMessages", Reply::message(queue_of({})));
  EXPECT_FALSE(outcome(llm::ToolOutput::text("a")).has_value());
  EXPECT_EQ(fake_.attempts("GetPendingMessages"), 1u);

  // At 2.9 seconds the whole-second count is 2, still below the spacing.
  clock_.advance(std::chrono::milliseconds(2900));
  EXPECT_FALSE(outcome(llm::ToolOutput::text("b")).has_value());
  EXPECT_EQ(fake_.attempts("GetPendingMessages"), 1u);

  // The skipped outcome did not move the stamp, so 2900 + 100 ms is measured from the first read
  // and reaches exactly 3 seconds.
  clock_.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(outcome(llm::ToolOutput::text("c")).has_value());
  EXPECT_EQ(fake_.attempts("GetPendingMessages"), 2u);
}

TEST_F(SteeringTest, AFailedQueueReadStillCountsForTheSpacing) {
  fake_.set_default("GetPendingMessages", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "nope"));
  telemetry::CaptureSink sink;
  EXPECT_FALSE(outcome(llm::ToolOutput::text("a")).has_value());
  EXPECT_EQ(sink.count("steering: could not read the queue"), 1u);
  // Taken as a baseline, so the test does not depend on how many attempts a single failed read
  // makes.
  const size_t reads = fake_.attempts("GetPendingMessages");
  // One second is within the spacing, which the failed read started because the stamp is set
  // before the read.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(outcome(llm::ToolOutput::text("b")).has_value());
  EXPECT_EQ(fake_.attempts("GetPendingMessages"), reads);
}

TEST_F(SteeringTest, AFailedClaimLeavesThatMessageQueuedAndTakesTheNext) {
  fake_.push("GetPendingMessages", Reply::message(queue_of({queued("m-1", "first"), queued("m-2", "second")})));
  // One failure is scripted, and it meets the first update, the one for m-1; the update for m-2
  // goes through.
  fake_.push("UpdateMessageStatus", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad"));
  telemetry::CaptureSink sink;

  const auto answer = outcome(llm::ToolOutput::text("out"));

  ASSERT_TRUE(answer.has_value());
  // Neither message has a sender or a time, so no prefix comes before the text.
  EXPECT_EQ(std::get<llm::TextPart>(answer->front()).text, "out\n\n" + std::string(kSteeringNotice) + "\nsecond");
  const auto warnings = sink.with_message("steering: could not claim a queued message; it will run after this one");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(warnings[0], "message_id"), telemetry::FieldValue("m-1"));
  // m-1 was never claimed, so requeueing it later would be wrong; only m-2 is remembered.
  EXPECT_EQ(hook_->unread_claims(), std::vector<std::string>{"m-2"});
}

// The queue holds only the message the run is already answering, so the read succeeds but nothing
// qualifies.
TEST_F(SteeringTest, NothingToClaimKeepsTheOutputAndLogsNoInfo) {
  fake_.push("GetPendingMessages", Reply::message(queue_of({queued("user-1", "the asked one")})));
  telemetry::CaptureSink sink;
  EXPECT_FALSE(outcome(llm::ToolOutput::text("out")).has_value());
  EXPECT_EQ(sink.count("steering: queued user message handed to the running agent"), 0u);
  EXPECT_TRUE(updates().empty());
}

// The default reply offers m-1 on every read, so a second read would show up as a second claim.
TEST_F(SteeringTest, ConcurrentOutcomesReadTheQueueOnce) {
  fake_.set_default("GetPendingMessages", Reply::message(queue_of({queued("m-1", "hello")})));
  const auto answers = runtime::testing::run([&]() -> runtime::Task<std::vector<bool>> {
    auto ex = co_await asio::this_coro::executor;
    // The lambda captures by reference and must outlive its coroutines; both are joined before it
    // goes out of scope. The text is passed by value, so each coroutine keeps its own.
    auto one = [&](std::string text) -> runtime::Task<bool> {
      llm::Scratchpad pad;
      llm::RunContext ctx{pad};
      llm::ToolCallDispatch call{"c", "read", "{}"};
      llm::ToolOutput output = llm::ToolOutput::text(std::move(text));
      const llm::ToolCallOutcome seen{call, output};
      co_return (co_await hook_->on_tool_outcome(ctx, seen)).has_value();
    };
    auto a = runtime::spawn(ex, one("a"));
    auto b = runtime::spawn(ex, one("b"));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::vector<bool>{*ra.value, *rb.value};
  });
  // The outcome started first takes the lock and the message. The other is turned away by the held
  // lock or, if it runs later, by the spacing, as the clock does not move.
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(fake_.attempts("GetPendingMessages"), 1u);
  EXPECT_EQ(updates().size(), 1u);
}

// Follows two claims through a failed request and then a requeue without a stored-result check, so
// both must return to the queue.
TEST_F(SteeringTest, ClaimedMessagesNoRequestCarriedGoBackToTheQueue) {
  fake_.push("GetPendingMessages", Reply::message(queue_of({queued("m-1", "one"), queued("m-2", "two")})));
  ASSERT_TRUE(outcome(llm::ToolOutput::text("out")).has_value());

  // A model request that failed carried nothing.
  runtime::testing::run([&]() -> runtime::Task<void> {
    llm::Scratchpad pad;
    llm::RunContext ctx{pad};
    const llm::CompletionRequest request;
    // An error result must leave unread_ as it is; clearing it here would lose both messages.
    const llm::CompletionResult failed = std::unexpected(llm::CompletionError{});
    const llm::ModelRequestOutcome seen{request, 1, failed};
    co_await hook_->on_model_request_outcome(ctx, seen);
    co_await hook_->requeue_unread();
  });

  const auto all = updates();
  // Two claims come first, at 0 and 1, then the two requeues at 2 and 3 in the same order.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].message_id(), "m-1");
  EXPECT_EQ(all[3].message_id(), "m-2");
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(all[i].status(), "queued");
    // The requeue must send the status alone, with no metadata and no text.
    EXPECT_FALSE(all[i].has_metadata_json());
    EXPECT_FALSE(all[i].has_content());
  }
  EXPECT_TRUE(hook_->unread_claims().empty());
}

// Counterpart of the test above: a successful result empties unread_, so the requeue that follows
// has nothing to send.
TEST_F(SteeringTest, ARequestThatReachedTheModelLeavesTheClaimsDone) {
  fake_.push("GetPendingMessages", Reply::message(queue_of({queued("m-1", "one")})));
  ASSERT_TRUE(outcome(llm::ToolOutput::text("out")).has_value());
  runtime::testing::run([&]() -> runtime::Task<void> {
    llm::Scratchpad pad;
    llm::RunContext ctx{pad};
    const llm::CompletionRequest request;
    const llm::CompletionResult answered = llm::CompletionResponse{};
    const llm::ModelRequestOutcome seen{request, 1, answered};
    co_await hook_->on_model_request_outcome(ctx, seen);
    co_await hook_->requeue_unread();
  });
  // The single update is the original claim; a second one would mean the answered message had been
  // queued again.
  EXPECT_EQ(updates().size(), 1u);
}

}  // namespace
}  // namespace agent::steering
