// The fake manager spoken to through the generated stub, as a client would.
#include "tests/support/fake_workspace_manager.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/codec.h"
#include "proto/workspace_manager.grpc.pb.h"
#include "proto/workspace_manager.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The short back-off matters to the restart test, where the channel has seen a refused connection
// and must try again soon.
std::unique_ptr<proto::WorkspaceManager::Stub> stub_for(const FakeWorkspaceManager& manager) {
  grpc::ChannelArguments args;
  // Reconnect quickly once a stopped fake is back.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
  return proto::WorkspaceManager::NewStub(
      grpc::CreateCustomChannel(manager.address(), grpc::InsecureChannelCredentials(), args));
}

// A ClientContext serves one call only, so each call asks for a new one. In context().get() the
// temporary lives to the end of the full expression, long enough for a blocking stub call.
std::unique_ptr<grpc::ClientContext> context(std::chrono::milliseconds timeout = 5s) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// The body stays empty unless the status is OK.
struct RawOutcome {
  grpc::Status status;
  std::string body;
};

// One call on `path` with raw bytes, as a client that decodes by itself does.
RawOutcome raw_call(const FakeWorkspaceManager& manager, const std::string& path, const std::string& body) {
  grpc::GenericStub generic(grpc::CreateChannel(manager.address(), grpc::InsecureChannelCredentials()));
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> status;
  auto ctx = context();
  generic.UnaryCall(ctx.get(), path, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    // Runs on a gRPC thread. Notifying while the lock is held keeps the waiting function from
    // returning, and destroying the condition variable, in the middle of the notify.
    std::lock_guard lock(mu);
    status = std::move(s);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return status.has_value(); });  // the deadline bounds it
  RawOutcome out{*status, {}};
  std::vector<grpc::Slice> slices;
  if (out.status.ok() && response.Dump(&slices).ok()) {
    for (const auto& s : slices) out.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

TEST(FakeWorkspaceManager, AnswersThroughTheStubAndRecordsRequestAndMetadata) {
  FakeWorkspaceManager manager;
  // rfind with position 0 tests for a prefix: it gives 0 only when the address starts with this
  // text.
  ASSERT_EQ(manager.address().rfind("127.0.0.1:", 0), 0u);
  proto::Session session;
  session.set_id("s1");
  session.set_project_id("");
  manager.push("GetSession", Reply::message(session));

  auto stub = stub_for(manager);
  auto ctx = context();
  ctx->AddMetadata("authorization", "token-1");
  ctx->AddMetadata("x-session-id", "s1");
  proto::GetSessionRequest request;
  request.set_session_id("s1");
  proto::Session answer;
  grpc::Status status = stub->GetSession(ctx.get(), request, &answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(answer.id(), "s1");
  // The project id was set to an empty string, so this shows that a field that is present but
  // empty stays apart from one never set.
  EXPECT_TRUE(answer.has_project_id());

  ASSERT_EQ(manager.attempts("GetSession"), 1u);
  const RecordedRequest recorded = manager.requests("GetSession").at(0);
  EXPECT_EQ(recorded.method, "GetSession");
  EXPECT_EQ(recorded.as<proto::GetSessionRequest>().session_id(), "s1");
  EXPECT_EQ(recorded.metadata_value("authorization"), "token-1");
  EXPECT_EQ(recorded.metadata_value("x-session-id"), "s1");
  // A key the client did not send gives nullopt, not an empty string.
  EXPECT_FALSE(recorded.metadata_value("x-assistant-message-id").has_value());
  EXPECT_EQ(manager.requests_as<proto::GetSessionRequest>("GetSession").at(0).session_id(), "s1");
  // A method that is known but was never called counts 0; only an unknown name would throw.
  EXPECT_EQ(manager.attempts("GetSessionMessages"), 0u);
}

TEST(FakeWorkspaceManager, QueueThenDefaultThenEmptyAnswer) {
  FakeWorkspaceManager manager;
  proto::AssistantMessageCreated first;
  first.set_id("queued");
  proto::AssistantMessageCreated fallback;
  fallback.set_id("default");
  manager.push("CreateAssistantMessage", Reply::message(first));
  manager.set_default("CreateAssistantMessage", Reply::message(fallback));

  auto stub = stub_for(manager);
  std::vector<std::string> ids;
  // The first round uses up the queued reply; the other two fall back to the default, which is not
  // used up.
  for (int i = 0; i < 3; ++i) {
    proto::AssistantMessageCreated answer;
    ASSERT_TRUE(stub->CreateAssistantMessage(context().get(), {}, &answer).ok());
    ids.push_back(answer.id());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"queued", "default", "default"}));

  // A method with no script answers an empty message: every field default.
  proto::PublishAgentEventResponse published;
  // Set to true beforehand, so the false below can only come from the answer replacing the old
  // contents.
  published.set_accepted(true);
  ASSERT_TRUE(stub->PublishAgentEvent(context().get(), {}, &published).ok());
  EXPECT_FALSE(published.accepted());
}

TEST(FakeWorkspaceManager, ScriptedStatusReachesTheClient) {
  FakeWorkspaceManager manager;
  manager.push("GetModelInfo", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "token rejected"));
  auto stub = stub_for(manager);
  proto::GetModelInfoResponse answer;
  grpc::Status status = stub->GetModelInfo(context().get(), {}, &answer);
  // Code and text must both survive the trip, since clients may act on either.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "token rejected");
}

TEST(FakeWorkspaceManager, RawBytesArriveUnchangedForTheDecoder) {
  FakeWorkspaceManager manager;
  const std::string malformed("\x12\x03\x32\x01\xff", 5);  // Message.created_at not UTF-8
  manager.push("GetSessionMessages", Reply::raw(malformed));

  // Goes around the generated stub, which would parse the answer itself; here the untouched bytes
  // are needed for proto::decode.
  RawOutcome outcome = raw_call(manager, "/agent.WorkspaceManager/GetSessionMessages", "");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.body, malformed);
  auto decoded = proto::decode<proto::SessionMessages>(outcome.body);
  // The call itself succeeds, since the fake does not look inside raw bytes; only decoding them
  // fails.
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().to_string(),
            "failed to decode Protobuf message: Message.created_at: SessionMessages.messages: "
            "invalid string value: data is not UTF-8 encoded");
}

TEST(FakeWorkspaceManager, HangEndsAtTheClientDeadlineAndDelayStillAnswers) {
  FakeWorkspaceManager manager;
  // The order of the two pushes matters: the first call takes the hang, the second the delayed
  // answer.
  manager.push("WaitForToolCallDecision", Reply::hang());
  proto::WaitForToolCallDecisionResponse decided;
  decided.set_status("completed");
  manager.push("WaitForToolCallDecision", Reply::message(decided).after(20ms));

  auto stub = stub_for(manager);
  proto::WaitForToolCallDecisionResponse answer;
  // Nothing answers this call, so the client's own 100ms deadline ends it.
  EXPECT_EQ(stub->WaitForToolCallDecision(context(100ms).get(), {}, &answer).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // The 20ms delay is far below the default deadline of 5s, so this call gets its answer.
  ASSERT_TRUE(stub->WaitForToolCallDecision(context().get(), {}, &answer).ok());
  EXPECT_EQ(answer.status(), "completed");
  // The hung call counts too, because a request is recorded before its reply is chosen.
  EXPECT_EQ(manager.attempts("WaitForToolCallDecision"), 2u);
}

TEST(FakeWorkspaceManager, HandlerSeesRequestAndMetadata) {
  FakeWorkspaceManager manager;
  // One default handler serves both calls below and decides from the metadata of each, so no order
  // of replies is scripted.
  manager.set_default("GetModelInfo", Reply::handler<proto::GetModelInfoRequest>(
                                          [](const proto::GetModelInfoRequest& r, const Metadata& md) {
                                            if (!md.contains("authorization")) {
                                              return Reply::status(grpc::StatusCode::UNAUTHENTICATED);
                                            }
                                            proto::GetModelInfoResponse out;
                                            out.set_found(r.model() == "gpt");
                                            return Reply::message(out);
                                          }));
  auto stub = stub_for(manager);
  proto::GetModelInfoRequest request;
  request.set_model("gpt");
  proto::GetModelInfoResponse answer;
  // The context is new and carries no authorization key, so the handler refuses the call.
  EXPECT_EQ(stub->GetModelInfo(context().get(), request, &answer).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto ctx = context();
  ctx->AddMetadata("authorization", "t");
  ASSERT_TRUE(stub->GetModelInfo(ctx.get(), request, &answer).ok());
  EXPECT_TRUE(answer.found());
}

TEST(FakeWorkspaceManager, WaitsForRequestsFromAnotherThread) {
  FakeWorkspaceManager manager;
  // No call has been made yet, so this runs its full 10ms and reports the timeout.
  EXPECT_FALSE(manager.wait_for_requests("ListSkills", 1, 10ms));
  std::thread caller([&] {
    auto stub = stub_for(manager);
    for (int i = 0; i < 2; ++i) {
      proto::ListSkillsResponse answer;
      (void)stub->ListSkills(context().get(), {}, &answer);
    }
  });
  // Becomes true when the second request arrives, which may be before its answer is back; the join
  // below waits for the caller to finish.
  EXPECT_TRUE(manager.wait_for_requests("ListSkills", 2, 10s));
  caller.join();
  EXPECT_EQ(manager.requests("ListSkills").at(0).body, "");  // an empty message
}

TEST(FakeWorkspaceManager, StopCancelsOpenCallsAndRestartServesTheSamePort) {
  FakeWorkspaceManager manager;
  manager.set_default("GetAgentRun", Reply::hang());
  const std::string address = manager.address();
  auto stub = stub_for(manager);

  grpc::Status hung;
  // The blocking call needs a thread of its own, because this one has to stop the fake while the
  // call is open. Its 30s deadline is long enough that stop() ends the call, not the timeout.
  std::thread caller([&] {
    proto::AgentRun answer;
    hung = stub->GetAgentRun(context(30s).get(), {}, &answer);
  });
  // Without this wait, stop() could come before the call reaches the fake, and the test would see
  // a refused connection instead of a cancelled call.
  ASSERT_TRUE(manager.wait_for_requests("GetAgentRun", 1, 10s));
  manager.stop();
  // The caller writes `hung`, so it may be read only after the join.
  caller.join();
  EXPECT_FALSE(hung.ok());
  EXPECT_FALSE(manager.running());

  proto::AgentRun answer;
  // Nothing listens on the port now. The call does not wait for the channel to be ready, so it
  // fails with UNAVAILABLE instead of running into its deadline.
  EXPECT_EQ(stub->GetAgentRun(context(2s).get(), {}, &answer).error_code(), grpc::StatusCode::UNAVAILABLE);

  manager.restart();
  EXPECT_EQ(manager.address(), address);
  proto::AgentRun run;
  run.set_message_id("m");
  // The hanging default is still set after the restart; the queued reply goes first, so this one
  // call is answered.
  manager.push("GetAgentRun", Reply::message(run));
  auto ctx = context();
  ctx->set_wait_for_ready(true);  // the channel is in back-off after the refusal
  ASSERT_TRUE(stub->GetAgentRun(ctx.get(), {}, &answer).ok());
  EXPECT_EQ(answer.message_id(), "m");
  // The hung call and the answered one. The refused call between them never reached the fake.
  EXPECT_EQ(manager.attempts("GetAgentRun"), 2u);  // records survive a restart
}

TEST(FakeWorkspaceManager, ServesTlsTrustedThroughItsCaFile) {
  FakeWorkspaceManager manager(FakeWorkspaceManager::Options{.tls = true});
  // Read as a client would take it from a configured path; the PEM text becomes the only root the
  // channels below trust.
  std::ifstream in(manager.ca_file());
  std::stringstream ca;
  ca << in.rdbuf();
  ASSERT_FALSE(ca.str().empty());

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ca.str();
  // The certificate names both 127.0.0.1 and localhost; the second is
  // checked through the TLS name alone, without resolving it.
  for (const char* name : {"", "localhost"}) {
    grpc::ChannelArguments args;
    if (*name != '\0') args.SetSslTargetNameOverride(name);
    auto stub =
        proto::WorkspaceManager::NewStub(grpc::CreateCustomChannel(manager.address(), grpc::SslCredentials(ssl), args));
    proto::ModelConfigResponse answer;
    grpc::Status status = stub->GetModelConfig(context().get(), {}, &answer);
    EXPECT_TRUE(status.ok()) << name << ": " << status.error_message();
  }
  // A name the certificate does not carry is refused.
  {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("example.com");
    auto stub =
        proto::WorkspaceManager::NewStub(grpc::CreateCustomChannel(manager.address(), grpc::SslCredentials(ssl), args));
    proto::ModelConfigResponse answer;
    EXPECT_FALSE(stub->GetModelConfig(context(2s).get(), {}, &answer).ok());
  }
  // A client that does not trust the CA is refused.
  auto untrusting =
      proto::WorkspaceManager::NewStub(grpc::CreateChannel(manager.address(), grpc::InsecureChannelCredentials()));
  // This channel speaks plain text to a TLS port, so no request gets through.
  proto::ModelConfigResponse answer;
  EXPECT_FALSE(untrusting->GetModelConfig(context(2s).get(), {}, &answer).ok());
  // One for each name in the loop. The two refused clients fail before a call is made, so they
  // leave no record.
  EXPECT_EQ(manager.attempts("GetModelConfig"), 2u);
}

TEST(FakeWorkspaceManager, RefusesScriptsThatCannotBeRight) {
  FakeWorkspaceManager manager;
  // A hang has no message type to check, so the name alone is what throws here.
  EXPECT_THROW(manager.push("ListMcpTools", Reply::hang()), std::invalid_argument);  // the wire says ListMCPTools
  // The method is right but the message is not the one GetSession answers with.
  EXPECT_THROW(manager.push("GetSession", Reply::message(proto::SessionMessages{})), std::invalid_argument);
  EXPECT_NO_THROW(manager.push("ListMCPTools", Reply::message(proto::ListMcpToolsResult{})));
  // The default options serve plain text, so there is no CA to point to.
  EXPECT_THROW(manager.ca_file(), std::logic_error);
}

TEST(FakeWorkspaceManager, UnknownPathIsUnimplemented) {
  FakeWorkspaceManager manager;
  // The generated stub has no such method, so the path is sent by hand.
  RawOutcome outcome = raw_call(manager, "/agent.WorkspaceManager/NoSuchMethod", "");
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The path is turned down before its body is read, so it leaves no record.
  EXPECT_TRUE(manager.requests().empty());
}

}  // namespace
}  // namespace test_support
