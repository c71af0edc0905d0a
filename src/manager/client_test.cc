// The client spoken through to the in-process fake manager: retries, time
// limits, the token and its refresh, metadata that gRPC would refuse, a
// manager that is down or comes back, TLS, and what the channel sets up.
#include "manager/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/test_env.h"
#include "manager/rpc_status.h"
#include "runtime/blocking.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"

namespace manager::client {
namespace {

using namespace std::chrono_literals;
using test_support::FakeWorkspaceManager;
using test_support::Reply;

// Stands in for the delays between attempts: records each and moves the
// manual clock on by it, so elapsed_ms counts the delays without waiting.
runtime::Task<void> record_delay(std::vector<base::Nanos>* delays, base::ManualClock* clock, base::Nanos delay) {
  delays->push_back(delay);
  clock->advance(delay);
  co_return;
}

uint64_t field_u64(const telemetry::LogRecord& record, std::string_view name) {
  const telemetry::FieldValue* value = telemetry::find_field(record, name);
  if (value == nullptr) return UINT64_MAX;
  if (const auto* u = std::get_if<uint64_t>(&value->value())) return *u;
  if (const auto* i = std::get_if<int64_t>(&value->value())) return static_cast<uint64_t>(*i);
  return UINT64_MAX;
}

std::string field_text(const telemetry::LogRecord& record, std::string_view name) {
  const telemetry::FieldValue* value = telemetry::find_field(record, name);
  if (value == nullptr) return "<missing>";
  if (const auto* s = std::get_if<std::string>(&value->value())) return *s;
  return "<not text>";
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { env_.set("SECURE", "0"); }

  WorkspaceManagerClient make_client(std::string_view token = "tok-1", ClientOptions options = {}) {
    if (!options.retry_sleep) {
      options.retry_sleep = [this](base::Nanos d) { return record_delay(&delays_, &clock_, d); };
    }
    if (options.clock == nullptr) options.clock = &clock_;
    auto client = WorkspaceManagerClient::connect_lazy_with_token(fake_.address(), token, std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return std::move(*client);
  }

  proto::GetSessionRequest session_request(std::string id = "s-1") {
    proto::GetSessionRequest request;
    request.set_session_id(std::move(id));
    return request;
  }

  config::test::ScopedEnv env_;
  FakeWorkspaceManager fake_;
  base::ManualClock clock_;
  std::vector<base::Nanos> delays_;
};

struct StatusCase {
  const char* name;
  grpc::StatusCode code;
  const char* message;
  bool retryable;
};

const StatusCase kStatusCases[] = {
    {"unavailable", grpc::StatusCode::UNAVAILABLE, "down", true},
    {"internal naming the transport", grpc::StatusCode::INTERNAL, "h2 TRANSPORT error", true},
    {"internal without transport words", grpc::StatusCode::INTERNAL, "boom", false},
    {"invalid argument naming a reset", grpc::StatusCode::INVALID_ARGUMENT, "Connection Reset by peer", true},
    {"failed precondition", grpc::StatusCode::FAILED_PRECONDITION, "turn stopped", false},
    {"not found", grpc::StatusCode::NOT_FOUND, "no such session", false},
};

TEST_F(ClientTest, RetriedRpcRetriesOnlyTransportFailuresFourTimesAtMost) {
  auto client = make_client();
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    fake_.set_default("GetSession", Reply::status(c.code, c.message));
    const size_t before = fake_.attempts("GetSession");
    delays_.clear();
    telemetry::CaptureSink sink;

    auto result = runtime::testing::run([&]() { return client.get_session("s-1"); });

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fake_.attempts("GetSession") - before, c.retryable ? 4u : 1u);
    EXPECT_TRUE(base::has_status(result.error(), static_cast<int>(c.code)));
    EXPECT_EQ(result.error().outermost(), std::string("workspace manager rpc failed: ") + c.message + " (" +
                                              std::string(code_text(static_cast<int>(c.code))) + ")");
    const auto retries = sink.with_message("workspace manager connection lost, retrying rpc");
    if (c.retryable) {
      ASSERT_EQ(retries.size(), 3u);
      for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(field_u64(retries[i], "attempt"), i + 1);
        EXPECT_EQ(field_u64(retries[i], "delay_ms"), (250u << i));
        EXPECT_EQ(field_text(retries[i], "grpc_message"), c.message);
        EXPECT_EQ(field_text(retries[i], "rpc"), "GetSession");
      }
      EXPECT_EQ(delays_, (std::vector<base::Nanos>{250ms, 500ms, 1000ms}));
    } else {
      EXPECT_TRUE(retries.empty());
    }
    const auto failed = sink.with_message("workspace manager rpc failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(field_text(failed[0], "grpc_code"), code_text(static_cast<int>(c.code)));
    EXPECT_EQ(field_text(failed[0], "grpc_message"), c.message);
  }
}

TEST_F(ClientTest, NoRetryRpcMakesOneAttemptWhateverTheStatus) {
  auto client = make_client();
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_.attempts("PublishAgentEvent");
    fake_.push("PublishAgentEvent", Reply::status(c.code, c.message));
    telemetry::CaptureSink sink;
    auto result = runtime::testing::run([&]() { return client.publish_agent_event({}); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fake_.attempts("PublishAgentEvent") - before, 1u);
    EXPECT_EQ(sink.count("workspace manager connection lost, retrying rpc"), 0u);
  }
  EXPECT_TRUE(delays_.empty());
}

// The token a call carries, before and after it is replaced, and the clone
// token of credentials the manager handed out, never come back in clear in
// the error or the log line of a failed call that echoes them.
TEST_F(ClientTest, CredentialsEchoedInAStatusAreRedacted) {
  auto client = make_client("tok-first-workspace-token");
  proto::GetGitCloneCredentialsResponse credentials;
  credentials.set_ok(true);
  credentials.set_authenticated_clone_url("https://x-access-token:ghs_clone_token_1234@git.example/r.git");
  fake_.push("GetGitCloneCredentials", Reply::message(credentials));
  ASSERT_TRUE(runtime::testing::run([&]() { return client.get_git_clone_credentials({}); }));
  ASSERT_TRUE(client.token()->set("tok-second-workspace-token"));
  fake_.push("PublishAgentEvent",
             Reply::status(grpc::StatusCode::PERMISSION_DENIED,
                           "denied tok-first-workspace-token tok-second-workspace-token ghs_clone_token_1234"));
  telemetry::CaptureSink sink;
  auto result = runtime::testing::run([&]() { return client.publish_agent_event({}); });
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().to_string();
  EXPECT_NE(text.find("denied [redacted] [redacted] [redacted]"), std::string::npos) << text;
  for (const char* secret : {"tok-first-workspace-token", "tok-second-workspace-token", "ghs_clone_token_1234"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  const auto failed = sink.with_message("workspace manager rpc failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field_text(failed[0], "grpc_message"), "denied [redacted] [redacted] [redacted]");
}

// A peer may send any number as grpc-status; one beyond the known codes is
// an ordinary failure that reads as unknown, in every build.
TEST_F(ClientTest, AStatusCodeBeyondTheKnownOnesIsAFailureReadAsUnknown) {
  auto client = make_client();
  for (int code : {17, 99, 1000}) {
    SCOPED_TRACE(code);
    fake_.push("GetSession", Reply::status(code, "odd"));
    const size_t before = fake_.attempts("GetSession");
    auto result = runtime::testing::run([&]() { return client.get_session("s-1"); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fake_.attempts("GetSession") - before, 1u);
    EXPECT_FALSE(base::has_status(result.error(), kCodeUnavailable));
    EXPECT_EQ(result.error().outermost(), "workspace manager rpc failed: odd (" + std::string(code_text(code)) + ")");
    EXPECT_EQ(code_text(code), code_text(kCodeUnknown));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build lets that number through gRPC's headers only: the same
// out-of-range load in our own code still ends the process.
enum OwnCode { kOwnFirst, kOwnSecond };  // no fixed type: only 0 and 1 are values
[[gnu::noinline]] int load_own_code(const volatile OwnCode* code) { return static_cast<int>(*code); }

TEST(SanitizerBuild, AnOutOfRangeEnumLoadInOurCodeStillHalts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        int raw = 99;
        OwnCode code;
        std::memcpy(&code, &raw, sizeof raw);
        std::exit(load_own_code(&code) == 99 ? 0 : 2);
      },
      "load of value 99");
}
#endif

TEST_F(ClientTest, SuccessAfterRetriesReportsItsAttemptAndTheDelays) {
  auto client = make_client();
  fake_.push("GetSession", Reply::status(grpc::StatusCode::UNAVAILABLE, "one"));
  fake_.push("GetSession", Reply::status(grpc::StatusCode::UNAVAILABLE, "two"));
  proto::Session session;
  session.set_id("s-1");
  fake_.push("GetSession", Reply::message(session));
  telemetry::CaptureSink sink;

  auto result = runtime::testing::run([&]() { return client.get_session("s-1"); });

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->id(), "s-1");
  const auto retries = sink.with_message("workspace manager connection lost, retrying rpc");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(field_text(retries[1], "grpc_message"), "two");
  const auto success = sink.with_message("workspace manager rpc success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(field_u64(success[0], "attempt"), 2u);
  EXPECT_GE(field_u64(success[0], "elapsed_ms"), 750u);
  const auto start = sink.with_message("workspace manager rpc start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(field_u64(start[0], "timeout_secs"), 10u);
}

TEST_F(ClientTest, AnAttemptThatOutlastsItsLimitEndsTheCallWithoutStatus) {
  auto client = make_client();
  // The channel connects first, so that the limit below times the attempts
  // alone, however busy the machine is.
  fake_.push("GetSession", Reply::message(proto::Session()));
  ASSERT_TRUE(runtime::testing::run([&]() { return client.get_session("s-1"); }).has_value());
  fake_.push("GetSession", Reply::status(grpc::StatusCode::UNAVAILABLE, "blip"));
  fake_.push("GetSession", Reply::hang());
  telemetry::CaptureSink sink;

  auto result = runtime::testing::run(
      [&]() { return client.call<proto::Session>("GetSession", 400ms, false, session_request()); });

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "workspace manager request timed out");
  EXPECT_FALSE(result.error().status().has_value());
  EXPECT_FALSE(rpc_is_unauthenticated(result.error()));
  EXPECT_EQ(fake_.attempts("GetSession"), 3u);  // the warm-up, the blip and the hang, never a fourth
  EXPECT_EQ(sink.count("workspace manager rpc timeout"), 1u);
  EXPECT_EQ(sink.count("workspace manager rpc failed"), 0u);
}

TEST_F(ClientTest, AnAnswerJustInsideTheLimitIsKept) {
  auto client = make_client();
  proto::Session session;
  session.set_id("slow");
  fake_.push("GetSession", Reply::message(session).after(50ms));
  auto result =
      runtime::testing::run([&]() { return client.call<proto::Session>("GetSession", 5s, false, session_request()); });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->id(), "slow");
}

TEST_F(ClientTest, EachAttemptHasTheWholeLimitToItself) {
  // Two slow answers take longer together than one limit: only a deadline per
  // attempt, not one per call, lets the second answer through.
  auto client = make_client();
  proto::Session session;
  session.set_id("second");
  fake_.push("GetSession", Reply::status(grpc::StatusCode::UNAVAILABLE, "slow failure").after(600ms));
  fake_.push("GetSession", Reply::message(session).after(600ms));

  auto result = runtime::testing::run(
      [&]() { return client.call<proto::Session>("GetSession", 1000ms, false, session_request()); });

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->id(), "second");
  EXPECT_EQ(fake_.attempts("GetSession"), 2u);
}

TEST_F(ClientTest, RejectedTokenIsRefreshedThroughTheHostOnceAndTheCallRunsAgain) {
  auto client = make_client("old-token");
  int asked = 0;
  client.token()->set_on_rejected([&] {
    ++asked;
    EXPECT_TRUE(client.token()->set("new-token").has_value());
  });
  fake_.push("ListMCPTools", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  telemetry::CaptureSink sink;

  auto result = runtime::testing::run([&]() { return client.list_mcp_tools({}); });

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(asked, 1);
  const auto sent = fake_.requests("ListMCPTools");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].metadata_value("authorization"), "old-token");
  EXPECT_EQ(sent[1].metadata_value("authorization"), "new-token");
  const auto refreshed = sink.with_message("workspace token refreshed after rejection, retrying rpc");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(field_text(refreshed[0], "rpc"), "ListMCPTools");
  EXPECT_EQ(sink.count("workspace manager rpc start"), 2u);  // a fresh run
}

TEST_F(ClientTest, ASecondRejectionIsReturnedWithoutAnotherRefresh) {
  auto client = make_client();
  int asked = 0;
  client.token()->set_on_rejected([&] {
    ++asked;
    EXPECT_TRUE(client.token()->set("next").has_value());
  });
  fake_.set_default("GitSessionFinalize", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "no"));

  auto result = runtime::testing::run([&]() { return client.git_session_finalize({}); });

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(rpc_is_unauthenticated(result.error()));
  EXPECT_EQ(fake_.attempts("GitSessionFinalize"), 2u);
  EXPECT_EQ(asked, 1);
}

TEST_F(ClientTest, RejectionWithoutRefreshReturnsTheFirstError) {
  ClientOptions options;
  options.token_refresh_wait = 50ms;
  auto client = make_client("tok", std::move(options));
  fake_.set_default("GetSession", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "expired"));

  // No callback: no wait at all.
  auto unasked = runtime::testing::run([&]() { return client.get_session("s"); });
  ASSERT_FALSE(unasked.has_value());
  EXPECT_EQ(unasked.error().outermost(),
            "workspace manager rpc failed: expired (The request does not have valid authentication credentials)");

  // A callback, but the host never answers within the wait.
  int asked = 0;
  client.token()->set_on_rejected([&] { ++asked; });
  auto unanswered = runtime::testing::run([&]() { return client.get_session("s"); });
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_TRUE(rpc_is_unauthenticated(unanswered.error()));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(fake_.attempts("GetSession"), 2u);
}

TEST_F(ClientTest, ATokenGrpcCannotSendNeverReachesTheWireOrCrashes) {
  for (const char* token : {"ab\tcd", "t\xc3\xb6ken"}) {
    SCOPED_TRACE(token);
    FakeWorkspaceManager fake;
    env_.set("SECURE", "0");
    auto created = WorkspaceManagerClient::connect_lazy_with_token(fake.address(), token);
    ASSERT_TRUE(created.has_value());  // the token rule accepts it
    auto client = std::move(*created);
    telemetry::CaptureSink sink;

    auto refused = runtime::testing::run([&]() { return client.get_session("s"); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(rpc_is_unauthenticated(refused.error()));
    EXPECT_EQ(refused.error().status()->message, "workspace token unavailable");
    EXPECT_EQ(fake.attempts("GetSession"), 0u);
    EXPECT_EQ(sink.count("workspace token unavailable"), 1u);

    // The host's next token makes the same call go through.
    client.token()->set_on_rejected([&] { EXPECT_TRUE(client.token()->set("clean").has_value()); });
    auto recovered = runtime::testing::run([&]() { return client.get_session("s"); });
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    ASSERT_EQ(fake.attempts("GetSession"), 1u);
    EXPECT_EQ(fake.requests("GetSession")[0].metadata_value("authorization"), "clean");
  }
}

TEST_F(ClientTest, ProvenanceIdsGrpcCannotSendAreLeftOut) {
  struct Case {
    const char* name;
    Provenance provenance;
    std::optional<std::string> session_header;
    std::optional<std::string> assistant_header;
  };
  const Case cases[] = {
      {"both sent", {"s-1", "am-1"}, "s-1", "am-1"},
      {"session id with a line feed", {"s\n1", "am-1"}, std::nullopt, "am-1"},
      {"assistant id with a control byte", {"s-1", "am\x01"}, "s-1", std::nullopt},
      {"non-ASCII session id", {"s\xc3\xa9", "am-1"}, std::nullopt, "am-1"},
      {"empty ids are sent empty", {"", ""}, "", ""},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_.requests("AskUser").size();
    telemetry::CaptureSink sink;
    auto result = runtime::testing::run([&]() { return client.ask_user_with_provenance({}, c.provenance); });
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const auto sent = fake_.requests("AskUser");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().metadata_value("x-session-id"), c.session_header);
    EXPECT_EQ(sent.back().metadata_value("x-assistant-message-id"), c.assistant_header);
    EXPECT_EQ(sent.back().metadata_value("authorization"), "tok-1");
    EXPECT_EQ(sink.count("workspace manager rpc failed"), 0u);
  }
}

TEST_F(ClientTest, ATokenSetLaterIsSentByEveryCopyOfTheClient) {
  auto client = make_client("first");
  const WorkspaceManagerClient copy = client;
  ASSERT_TRUE(client.token()->set("second").has_value());
  auto result = runtime::testing::run([&]() { return copy.get_model_config(); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(fake_.requests("GetModelConfig")[0].metadata_value("authorization"), "second");
  EXPECT_EQ(copy.token(), client.token());
}

// Calls finish on several completion threads at once; each caller must get
// the reply to its own request, none lost or crossed.
TEST_F(ClientTest, ManyCallsAtOnceEachGetTheReplyToTheirOwnRequest) {
  fake_.set_default("GetSession", Reply::handler<proto::GetSessionRequest>(
                                      [](const proto::GetSessionRequest& request, const test_support::Metadata&) {
                                        proto::Session session;
                                        session.set_id("reply to " + request.session_id());
                                        return Reply::message(session);
                                      }));
  const WorkspaceManagerClient client = make_client();
  constexpr int kCalls = 64;
  const std::vector<std::string> ids = runtime::testing::run([&]() -> runtime::Task<std::vector<std::string>> {
    const runtime::Executor executor = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<std::string>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(
          runtime::spawn(executor, [](WorkspaceManagerClient c, std::string id) -> runtime::Task<std::string> {
            base::Result<proto::Session> session = co_await c.get_session(std::move(id));
            co_return session ? session->id() : "failed: " + session.error().to_string();
          }(client, "s-" + std::to_string(i))));
    }
    std::vector<std::string> out;
    for (const auto& call : calls) {
      runtime::JoinResult<std::string> joined = co_await call.join();
      out.push_back(joined.ok() ? *joined.value : "not finished");
    }
    co_return out;
  });
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(ids[i], "reply to s-" + std::to_string(i));
  EXPECT_EQ(fake_.requests("GetSession").size(), static_cast<size_t>(kCalls));
}

TEST_F(ClientTest, AManagerThatIsDownFailsTheFirstCallWithUnavailable) {
  fake_.stop();
  auto client = make_client();  // construction does not connect
  telemetry::CaptureSink sink;

  auto result = runtime::testing::run([&]() { return client.get_pending_messages("s"); });

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::has_status(result.error(), kCodeUnavailable));
  EXPECT_EQ(sink.count("workspace manager connection lost, retrying rpc"), 3u);
  EXPECT_EQ(delays_.size(), 3u);
}

// Restarts the fake during the first delay, then waits that delay for real so
// the channel can reconnect.
runtime::Task<void> restart_then_sleep(FakeWorkspaceManager* fake, int* restarts, base::Nanos delay) {
  if ((*restarts)++ == 0) fake->restart();
  auto pause = runtime::sleep_for(delay);
  co_await std::move(pause);
}

TEST_F(ClientTest, AManagerThatComesBackBetweenAttemptsIsReached) {
  fake_.stop();
  int restarts = 0;
  ClientOptions options;
  options.retry_sleep = [&](base::Nanos d) { return restart_then_sleep(&fake_, &restarts, d); };
  auto client = make_client("tok", std::move(options));
  proto::SessionMessages pending;
  pending.add_messages()->set_id("m-1");
  fake_.push("GetPendingMessages", Reply::message(pending));

  auto result = runtime::testing::run([&]() { return client.get_pending_messages("s"); });

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->messages_size(), 1);
  EXPECT_EQ(result->messages(0).id(), "m-1");
  EXPECT_EQ(restarts, 1);
}

TEST_F(ClientTest, AbortingTheCallerCancelsTheAttemptAndSendsNothingMore) {
  auto client = make_client();
  fake_.set_default("GetSession", Reply::hang());
  telemetry::CaptureSink sink;

  const bool aborted = runtime::testing::run([&]() -> runtime::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto call = runtime::spawn(ex, client.get_session("s"));
    auto arrived = runtime::spawn(
        ex, runtime::on_blocking_pool([this] { return fake_.wait_for_requests("GetSession", 1, 5000ms); }));
    auto seen = co_await arrived.join();
    EXPECT_TRUE(seen.value.value_or(false));
    call.abort();
    auto outcome = co_await call.join();
    co_return outcome.aborted();
  });

  EXPECT_TRUE(aborted);
  EXPECT_EQ(fake_.attempts("GetSession"), 1u);
  EXPECT_EQ(sink.count("workspace manager rpc failed"), 0u);
  EXPECT_EQ(sink.count("workspace manager rpc timeout"), 0u);
  EXPECT_EQ(sink.count("workspace manager rpc success"), 0u);
}

TEST_F(ClientTest, AReplyThatDoesNotDecodeIsAnInternalStatusNotRetried) {
  auto client = make_client();
  fake_.push("GetSession", Reply::raw(std::string("\x0a\x05"
                                                  "ab",
                                                  4)));  // a string cut short

  auto result = runtime::testing::run([&]() { return client.get_session("s"); });

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::has_status(result.error(), kCodeInternal));
  EXPECT_TRUE(
      result.error().outermost().starts_with("workspace manager rpc failed: failed to decode Protobuf message: "))
      << result.error().outermost();
  EXPECT_EQ(fake_.attempts("GetSession"), 1u);
}

TEST_F(ClientTest, AReplyBeyondThirtyTwoMebibytesIsOutOfRange) {
  auto client = make_client();
  proto::GetChatObjectResponse big;
  big.set_content(std::string(32 * 1024 * 1024, 'x'));
  fake_.push("GetChatObject", Reply::message(big));

  auto result = runtime::testing::run([&]() { return client.get_chat_object("k"); });

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::has_status(result.error(), kCodeOutOfRange)) << result.error().to_string();
  EXPECT_EQ(fake_.attempts("GetChatObject"), 1u);
}

// Every RPC is unary, but a faulty peer may send a reply stream of its own
// shape: the call ends as soon as the stream does, with the first message,
// or with a failure met anywhere in the stream, never at the time limit.
TEST_F(ClientTest, AReplyStreamEndsTheCallWithItsFirstMessageOrItsFailure) {
  auto client = make_client();
  auto session = [](std::string id) {
    proto::Session s;
    s.set_id(std::move(id));
    return s.SerializeAsString();
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string id;  // the session the call gives; empty when it fails
    int code = 0;    // the failure's status
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two messages", Reply::stream({session("first"), session("second")}), "first"},
      {"three messages", Reply::stream({session("first"), session("second"), session("third")}), "first"},
      {"no message", Reply::stream({}), "", kCodeInternal, "Missing response message."},
      {"a message, then a failure", Reply::stream({session("first")}, grpc::StatusCode::NOT_FOUND, "gone"), "",
       static_cast<int>(grpc::StatusCode::NOT_FOUND), "gone"},
      {"two messages, then a failure",
       Reply::stream({session("first"), session("second")}, grpc::StatusCode::FAILED_PRECONDITION, "late"), "",
       static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION), "late"},
      {"a second message beyond the limit", Reply::stream({session("first"), std::string(33u << 20, 'x')}), "",
       kCodeOutOfRange, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push("GetSession", c.reply);
    const size_t before = fake_.attempts("GetSession");
    auto result = runtime::testing::run(
        [&]() { return client.call<proto::Session>("GetSession", 30s, false, session_request()); });
    EXPECT_EQ(fake_.attempts("GetSession") - before, 1u);
    if (!c.id.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->id(), c.id);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::has_status(result.error(), c.code)) << result.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().status()->message, c.message);
    }
  }
  // The channel is still good for the next call.
  fake_.push("GetSession", Reply::message(proto::Session()));
  EXPECT_TRUE(runtime::testing::run([&]() { return client.get_session("s-1"); }).has_value());
}

TEST_F(ClientTest, TlsWithTheManagersCertificate) {
  FakeWorkspaceManager tls_fake(FakeWorkspaceManager::Options{.tls = true});
  env_.set("SECURE", " TRUE ");
  proto::Session session;
  session.set_id("over-tls");
  tls_fake.push("GetSession", Reply::message(session));

  ClientOptions trusted;
  trusted.ca_file = tls_fake.ca_file();
  auto client = *WorkspaceManagerClient::connect_lazy_with_token(tls_fake.address(), "tok", std::move(trusted));
  auto result = runtime::testing::run([&]() { return client.get_session("s"); });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->id(), "over-tls");
  EXPECT_EQ(tls_fake.requests("GetSession")[0].metadata_value("authorization"), "tok");

  // The system's roots do not know the fake's CA: the handshake fails and the
  // attempt reads as the manager being unavailable.
  ClientOptions untrusted;
  untrusted.retry_sleep = [this](base::Nanos d) { return record_delay(&delays_, &clock_, d); };
  auto stranger = *WorkspaceManagerClient::connect_lazy_with_token(tls_fake.address(), "tok", std::move(untrusted));
  auto refused = runtime::testing::run([&]() { return stranger.get_session("s"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::has_status(refused.error(), kCodeUnavailable)) << refused.error().to_string();
  EXPECT_EQ(tls_fake.attempts("GetSession"), 1u);
}

TEST_F(ClientTest, PlainClientAgainstTlsManagerFailsAsUnavailable) {
  FakeWorkspaceManager tls_fake(FakeWorkspaceManager::Options{.tls = true});
  env_.set("SECURE", "Off");
  auto plain = *WorkspaceManagerClient::connect_lazy_with_token(
      tls_fake.address(), "tok",
      ClientOptions{.retry_sleep = [this](base::Nanos d) { return record_delay(&delays_, &clock_, d); }});
  auto result = runtime::testing::run([&]() { return plain.get_session("s"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::has_status(result.error(), kCodeUnavailable)) << result.error().to_string();
}

// The peer port of a TCP socket, or -1.
int peer_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

TEST_F(ClientTest, TheChannelsSocketHasKeepAliveAfterThirtySecondsAndNoDelay) {
  auto client = make_client();
  auto result = runtime::testing::run([&]() { return client.list_skills(); });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  int checked = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (peer_port(fd) != fake_.port()) continue;
    int keepalive = 0;
    int idle = 0;
    int nodelay = 0;
    socklen_t len = sizeof keepalive;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
    len = sizeof idle;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(keepalive, 1);
    EXPECT_EQ(idle, 30);
    EXPECT_NE(nodelay, 0);
    ++checked;
  }
  ::closedir(dir);
  EXPECT_GE(checked, 1);  // the client's connection to the fake
}

TEST(ClientConstruction, RefusesABadAddressOrToken) {
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  auto bad_addr = WorkspaceManagerClient::connect_lazy_with_token("not an address", "tok");
  ASSERT_FALSE(bad_addr.has_value());
  EXPECT_EQ(bad_addr.error().outermost(),
            "invalid workspace manager address \"not an address\" (expected host:port, without a scheme)");

  auto bad_token = WorkspaceManagerClient::connect_lazy_with_token("127.0.0.1:1", "tok\nen");
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().outermost(), "WORKSPACE_TOKEN contains invalid gRPC metadata characters");
}

}  // namespace
}  // namespace manager::client
