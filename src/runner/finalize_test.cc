// The failed-run road spoken through to the in-process fake manager: which
// RPCs the runner makes, in which order, with which fields, and what happens
// when one of them fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/llm_key.h"
#include "config/test_env.h"
#include "llm/litellm.h"
#include "runner/agent_runner.h"
#include "runner/runner_test_support.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using test_support::Reply;

// Turns a missing or non-string field into a marker text, so a comparison fails with a readable
// value instead of a null dereference.
std::string field_text(const telemetry::LogRecord& record, std::string_view name) {
  const telemetry::FieldValue* value = telemetry::find_field(record, name);
  if (value == nullptr) return "<missing>";
  if (const auto* s = std::get_if<std::string>(&value->value())) return *s;
  return "<not text>";
}

class FailedRunTest : public test::RunnerTest {
 protected:
  FailedRunTest() {}

  // An empty assistant_id selects the road on which no RPC is made. The message_id is the user's
  // message and differs from assistant_id, so a mix-up of the two would show in the sent fields.
  SessionTurn turn(std::string assistant_id = "asst-1") {
    SessionTurn t;
    t.session_id = "sess-1";
    t.message_id = "user-1";
    t.assistant_id = std::move(assistant_id);
    t.prompt = "hello";
    return t;
  }

  // The calls of the run's end, without the set-up's lookups.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      // Dropping these two lookups lets the tests compare the whole remaining sequence, including
      // its order and any surplus call.
      if (r.method != "GetModelInfo" && r.method != "ListSkills") out.push_back(r.method);
    }
    return out;
  }
};

TEST_F(FailedRunTest, AFailedRunClosesTheMessageThenPublishesAFailedEnd) {
  const SessionTurn t = turn();
  // The turn is a local of the test because the coroutine keeps a reference to it until run
  // returns.
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, "attachment sync failed: gone"); });

  EXPECT_EQ(methods(), (std::vector<std::string>{"UpdateMessageStatus", "PublishAgentEvent"}));
  auto update = fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus").at(0);
  EXPECT_EQ(update.session_id(), "sess-1");
  EXPECT_EQ(update.message_id(), "asst-1");
  EXPECT_EQ(update.status(), "stopped");
  // Presence is checked apart from the value, since an unset content would also read as an empty
  // string.
  ASSERT_TRUE(update.has_content());
  EXPECT_EQ(update.content(), "attachment sync failed: gone");
  EXPECT_FALSE(update.has_metadata_json());

  auto publish = fake_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent").at(0);
  // Compared as one exact string, so key order counts as well as the values. The failure text
  // appears twice, as content and as error.
  EXPECT_EQ(publish.event(), R"({"type":"agent_end","data":{"session_id":"sess-1","message_id":"asst-1",)"
                             R"("content":"attachment sync failed: gone","success":false,)"
                             R"("error":"attachment sync failed: gone"}})");
}

TEST_F(FailedRunTest, WithoutAnAssistantMessageNothingIsSent) {
  telemetry::CaptureSink sink;
  const SessionTurn t = turn("");
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, "x failed: y"); });
  // Both steps check the id on their own, so neither the status update nor the event may show up
  // here.
  EXPECT_TRUE(methods().empty());
  auto skipped = sink.with_message("skipping finalize: no assistant_id");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(field_text(skipped[0], "session_id"), "sess-1");
}

TEST_F(FailedRunTest, AFailedStatusUpdateIsLoggedAndTheEndStillPublished) {
  // A default reply answers each call of the method, so the update cannot succeed later in this
  // test.
  fake_.set_default("UpdateMessageStatus", Reply::status(grpc::StatusCode::NOT_FOUND, "no such message"));
  telemetry::CaptureSink sink;
  const SessionTurn t = turn();
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, "scratch workspace init failed: x"); });

  // The update is listed once, so NOT_FOUND is not retried, and the event follows despite the
  // failure.
  EXPECT_EQ(methods(), (std::vector<std::string>{"UpdateMessageStatus", "PublishAgentEvent"}));
  auto failed = sink.with_message("failed to finalize assistant message");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(field_text(failed[0], "error").find("no such message"), std::string::npos);
  EXPECT_EQ(field_text(failed[0], "assistant_id"), "asst-1");
  auto publish = fake_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent").at(0);
  EXPECT_NE(publish.event().find(R"("error":"scratch workspace init failed: x")"), std::string::npos);
}

TEST_F(FailedRunTest, StatusUpdateIsRetriedButTheEventIsNot) {
  // A pushed reply is used up by one call: the first update fails with UNAVAILABLE and the second
  // gets the normal answer. The event's failure is a default and would meet a retry as well.
  fake_.push("UpdateMessageStatus", Reply::status(grpc::StatusCode::UNAVAILABLE, "down"));
  fake_.set_default("PublishAgentEvent", Reply::status(grpc::StatusCode::UNAVAILABLE, "down"));
  telemetry::CaptureSink sink;
  const SessionTurn t = turn();
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, "failed"); });

  // Two attempts are one failure plus one success, so no finalize error is logged below. The event
  // gets a single attempt, and its failure is logged once.
  EXPECT_EQ(fake_.attempts("UpdateMessageStatus"), 2u);
  EXPECT_EQ(fake_.attempts("PublishAgentEvent"), 1u);
  EXPECT_EQ(sink.count("failed to finalize assistant message"), 0u);
  auto failed = sink.with_message("failed to publish agent_end for failed run");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field_text(failed[0], "session_id"), "sess-1");
  EXPECT_EQ(field_text(failed[0], "assistant_id"), "asst-1");
}

TEST_F(FailedRunTest, ARejectedTokenIsRefreshedAndTheEventSentOnceMore) {
  // Only the first publish is rejected; the resend gets the normal answer.
  fake_.push("PublishAgentEvent", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "token expired"));
  // The host's answer: a new token. A raw pointer, so the token does not own itself.
  manager::token::WorkspaceToken* token = runner_->client().token().get();
  // The callback sets the new token while the rejection is being handled, so it is in place when
  // the call is sent again.
  token->set_on_rejected([token] { (void)token->set("tok-2"); });
  const SessionTurn t = turn();
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, "failed"); });

  auto publishes = fake_.requests("PublishAgentEvent");
  ASSERT_EQ(publishes.size(), 2u);
  // The resend must carry the new token in its metadata, while the body stays byte for byte the
  // same.
  EXPECT_NE(publishes[1].metadata_value("authorization").value_or("").find("tok-2"), std::string::npos);
  EXPECT_EQ(publishes[0].body, publishes[1].body);
}

// Counts the refresh requests over four runs: the unrelated text gives 0, the first rejection 1,
// the repeat still 1, and a rejection after a new key was set gives 2. Setting a key is what
// allows the next request.
TEST_F(FailedRunTest, AFailureTextThatRejectsTheKeyAsksTheHostOncePerGeneration) {
  telemetry::CaptureSink sink;
  const char* kRejected = "litellm.AuthenticationError: Invalid API Key";
  const SessionTurn t = turn();
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, "rate limited"); });
  EXPECT_EQ(sink.count("llm key rejected, requesting refresh from host"), 0u);
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, kRejected); });
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, kRejected); });
  EXPECT_EQ(sink.count("llm key rejected, requesting refresh from host"), 1u);
  ASSERT_TRUE(config::llm_key::set("sk-new").has_value());
  runtime::testing::run([&]() { return runner_->finalize_failed_run(t, kRejected); });
  EXPECT_EQ(sink.count("llm key rejected, requesting refresh from host"), 2u);
  // The key check never changes what is sent: the text goes out as built.
  auto update = fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus").back();
  EXPECT_EQ(update.content(), kRejected);
}

TEST_F(FailedRunTest, RunnerOwnsItsTablesAndItsClientsTakeTheHostsModelKey) {
  EXPECT_NE(runner_->aborts(), nullptr);
  ASSERT_NE(runner_->requeued_tool_calls(), nullptr);
  RequeuedToolCalls& requeued = *runner_->requeued_tool_calls();
  // Insert reports whether the id was new: true at first, false for the duplicate, and true again
  // once remove has taken it out.
  EXPECT_TRUE(requeued.insert("call-1"));
  EXPECT_FALSE(requeued.insert("call-1"));
  EXPECT_TRUE(requeued.contains("call-1"));
  requeued.remove("call-1");
  EXPECT_FALSE(requeued.contains("call-1"));
  EXPECT_TRUE(requeued.insert("call-1"));

  // The key is set with blanks around it and expected without them. The builder gets no key as an
  // argument, so the client must take it from the configured one.
  ASSERT_TRUE(config::llm_key::set("  sk-from-host ").has_value());
  auto client = llm::build_litellm_completions_client("agent");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->api_key, std::optional<std::string>("sk-from-host"));
}

TEST(FailedAgentEndJsonTest, EscapesTextAndKeepsKeyOrder) {
  // The newline and the quotes come out as JSON escapes, and the lone byte ff becomes the three
  // bytes ef bf bd, the UTF-8 replacement character. The space after each hex escape matters:
  // without it the b of "byte" would be read as another hex digit.
  EXPECT_EQ(failed_agent_end_json("s", "m", "line\n\"quoted\"", "bad \xff byte"),
            "{\"type\":\"agent_end\",\"data\":{\"session_id\":\"s\",\"message_id\":\"m\","
            "\"content\":\"line\\n\\\"quoted\\\"\",\"success\":false,\"error\":\"bad \xef\xbf\xbd byte\"}}");
}

}  // namespace
}  // namespace runner
