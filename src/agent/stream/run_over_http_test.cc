// One run over real peers: the model over HTTP (the scripted chat-completions
// server) through the chat-completions client, two tools, and the records
// published over gRPC to the test workspace manager; once more inside an
// error-tracker transaction reporting to a local Sentry endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/stream/run_task.h"
#include "config/test_env.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"
#include "tracker/sentry_test_server.h"
#include "tracker/tracker.h"
#include "tracker/tracker_transaction.h"

namespace agent::stream {
namespace {

using namespace std::chrono_literals;
namespace chunks = test_support::model_chunks;
using test_support::ModelReply;

class EchoTool final : public llm::Tool {
 public:
  explicit EchoTool(std::string name)
      : def_(std::move(name), "Echoes its arguments.", base::Json::parse(R"({"type":"object"})")) {}
  const llm::ToolDefinition& definition() const override { return def_; }
  bool parallel_safe() const override { return true; }
  runtime::Task<llm::ToolOutput> call(std::string arguments, llm::ToolCallContext) override {
    co_return llm::ToolOutput::text(def_.name() + ":" + arguments);
  }

 private:
  llm::ToolDefinition def_;
};

// The model's two replies: two tool calls (their arguments split across
// chunks), then the answer.
void script_two_tool_calls(test_support::ScriptedModelServer& model_server) {
  model_server.push(
      ModelReply::stream()
          .event(chunks::text("Reading "))
          .event(chunks::text("both."))
          .event(chunks::tool_call(0, "call_1", "read", R"({"path":)"))
          .event(chunks::tool_call(1, "call_2", "grep", R"({"q":"x"})"))
          .event(chunks::tool_call(0, "", "", R"("a.txt"})"))
          .event(chunks::finish("tool_calls"))
          .event(chunks::usage({{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}))
          .done());
  model_server.push(ModelReply::stream()
                        .event(chunks::text("Both say x."))
                        .event(chunks::finish("stop"))
                        .event(chunks::usage({{"prompt_tokens", 180}, {"completion_tokens", 6}, {"total_tokens", 186}}))
                        .done());
}

const std::vector<std::string> kTwoToolCallEvents = {
    "Text Reading ",
    "Text both.",
    "ToolCall call_1 read",
    "ToolCall call_2 grep",
    R"(ToolResult call_1 read:{"path":"a.txt"})",
    R"(ToolResult call_2 grep:{"q":"x"})",
    "Text Both say x.",
    "Done Both say x. 280/26 last_prompt=180",
};

// The run over both peers: its spec, and the events it streamed, as text.
class TwoToolCallRun {
 public:
  TwoToolCallRun() {
    env_.set("SECURE", "0");
    script_two_tool_calls(model_server);
    client.emplace(test_support::fake_manager_client(manager));
    auto http = llm::litellm_http_client("agent", model_server.base_url());
    EXPECT_TRUE(http.has_value());
    if (!http) return;
    spec.model = llm::chat_model(llm::OpenAiClient{std::string("sk-test"), model_server.base_url(), *http}, "gpt-test");
    spec.tools = {std::make_shared<EchoTool>("read"), std::make_shared<EchoTool>("grep")};
    spec.settings.preamble = "Be brief.";
  }

  // Spawns the run on the calling coroutine's executor and reads it to its end.
  runtime::Task<std::vector<std::string>> stream_events() {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    AgentStream stream = spawn_stream(ex, spec, llm::user_text("compare"), {}, "s1", "m1", "u1", std::nullopt, *client);
    std::vector<std::string> seen;
    while (auto e = co_await stream.events.recv()) {
      if (auto* d = std::get_if<run_event::Done>(&*e)) {
        seen.push_back("Done " + d->final_text + " " + std::to_string(d->usage.input_tokens) + "/" +
                       std::to_string(d->usage.output_tokens) +
                       " last_prompt=" + std::to_string(d->last_prompt_tokens));
      } else if (auto* r = std::get_if<run_event::ToolResult>(&*e)) {
        seen.push_back("ToolResult " + r->call_id + " " + r->output);
      } else if (auto* c = std::get_if<run_event::ToolCall>(&*e)) {
        seen.push_back("ToolCall " + c->call_id + " " + c->tool_name);
      } else if (auto* t = std::get_if<run_event::Text>(&*e)) {
        seen.push_back("Text " + t->text);
      } else if (auto* err = std::get_if<run_event::Error>(&*e)) {
        seen.push_back("Error " + err->message);
      }
    }
    co_return seen;
  }

  test_support::ScriptedModelServer model_server;
  test_support::FakeWorkspaceManager manager;
  std::optional<manager::WorkspaceManagerClient> client;
  llm::AgentSpec spec;

 private:
  config::test::ScopedEnv env_;
};

TEST(RunOverHttpTest, TwoToolCallsStreamThroughTheWholeChain) {
  TwoToolCallRun run;
  ASSERT_TRUE(run.client.has_value());
  std::vector<std::string> events = runtime::testing::run([&] { return run.stream_events(); });
  EXPECT_EQ(events, kTwoToolCallEvents);

  // The second request carried the calls and their results back.
  ASSERT_EQ(run.model_server.request_count(), 2u);
  const auto second = nlohmann::ordered_json::parse(run.model_server.requests()[1].body);
  const auto& messages = second["messages"];
  ASSERT_EQ(messages.size(), 5u);  // system, user, assistant with the calls, two tool results
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[4]["tool_call_id"], "call_2");

  ASSERT_TRUE(run.manager.wait_for_requests("PublishAgentEvent", 8, 10s));
  std::vector<std::string> published;
  for (const auto& r : run.manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    published.push_back(r.event());
  }
  ASSERT_EQ(published.size(), 8u);
  EXPECT_EQ(published[0], R"({"type":"agent_start","data":{"session_id":"s1","message_id":"m1","in_reply_to":"u1"}})");
  EXPECT_EQ(
      published[1],
      R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":"Reading both.","delta":true}})");
  EXPECT_NE(
      published[2].find(
          R"("tool_call_id":"call_1","tool_name":"read","tool_arguments":"{\"path\":\"a.txt\"}","tool_status":"running")"),
      std::string::npos);
  EXPECT_NE(published[3].find(R"("tool_call_id":"call_2","tool_name":"grep")"), std::string::npos);
  EXPECT_NE(published[4].find(R"("content":"read:{\"path\":\"a.txt\"}","tool_status":"completed")"), std::string::npos);
  EXPECT_NE(published[5].find(R"("tool_call_id":"call_2")"), std::string::npos);
  EXPECT_EQ(
      published[6],
      R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":"Both say x.","delta":true}})");
  EXPECT_EQ(
      published[7],
      R"({"type":"agent_end","data":{"session_id":"s1","message_id":"m1","content":"Both say x.","success":true,"input_tokens":280,"output_tokens":26}})");
}

// With the error tracker on, the run goes inside a tracker transaction as the
// drain loop runs it, so its task runs on an executor bound to the run's hub
// (twice: the transaction's, then the run task's own). The model request
// must still find the loop's HTTP machinery, and the tool spans land in the
// transaction.
TEST(RunOverHttpTest, ARunInsideATrackerTransactionReachesTheModelAndRecordsItsToolSpans) {
  tracker::testing::SentryTestServer sentry;
  TwoToolCallRun run;
  ASSERT_TRUE(run.client.has_value());
  std::optional<tracker::TrackerGuard> tracking =
      tracker::start_tracking(tracker::testing::tracker_options(sentry.dsn(), 1.0f));

  const tracker::TransactionTags tags = {{"session_id", "s1"}, {"message_id", "m1"}};
  const tracker::TraceHeaders no_ping;
  std::vector<std::string> events = runtime::testing::run([&]() -> runtime::Task<std::vector<std::string>> {
    auto work = [&run] { return run.stream_events(); };
    co_return co_await tracker::in_transaction("agent.run", "gen_ai.invoke_agent", tags, no_ping, work);
  });
  EXPECT_EQ(events, kTwoToolCallEvents);
  EXPECT_EQ(run.model_server.request_count(), 2u);

  tracking.reset();  // flushes
  const std::vector<base::Json> transactions = sentry.items("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  std::vector<std::string> spans;
  for (const base::Json& span : transactions[0]["spans"]) {
    spans.push_back(span.value("op", "") + " " + span.value("description", ""));
  }
  std::sort(spans.begin(), spans.end());
  EXPECT_EQ(spans, (std::vector<std::string>{"gen_ai.execute_tool grep", "gen_ai.execute_tool read"}));
}

}  // namespace
}  // namespace agent::stream
