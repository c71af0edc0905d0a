// One run over real peers: the model over HTTP (the scripted chat-completions
// server) through the chat-completions client, two tools, and the records
// published over gRPC to the test workspace manager.
#include <gtest/gtest.h>

#include <chrono>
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

namespace agent::stream {
namespace {

using namespace std::chrono_literals;
namespace chunks = test_support::model_chunks;
using test_support::ModelReply;

class EchoTool final : public llm::Tool {
 public:
  explicit EchoTool(std::string name) {
    def_.name = std::move(name);
    def_.description = "Echoes its arguments.";
    def_.parameters = base::Json::parse(R"({"type":"object"})");
  }
  const llm::ToolDefinition& definition() const override { return def_; }
  bool parallel_safe() const override { return true; }
  runtime::Task<llm::ToolOutput> call(std::string arguments, llm::ToolCallContext) override {
    co_return llm::ToolOutput::text(def_.name + ":" + arguments);
  }

 private:
  llm::ToolDefinition def_;
};

TEST(RunOverHttpTest, TwoToolCallsStreamThroughTheWholeChain) {
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  test_support::ScriptedModelServer model_server;
  test_support::FakeWorkspaceManager manager;
  model_server.push(ModelReply::stream()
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

  auto client = test_support::fake_manager_client(manager);
  auto http = llm::litellm_http_client("agent", model_server.base_url());
  ASSERT_TRUE(http.has_value());

  llm::AgentSpec spec;
  spec.model = llm::chat_model(llm::OpenAiClient{std::string("sk-test"), model_server.base_url(), *http}, "gpt-test");
  spec.tools = {std::make_shared<EchoTool>("read"), std::make_shared<EchoTool>("grep")};
  spec.settings.preamble = "Be brief.";

  std::vector<std::string> events = runtime::testing::run([&]() -> runtime::Task<std::vector<std::string>> {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    AgentStream stream = spawn_stream(ex, spec, llm::user_text("compare"), {}, "s1", "m1", "u1", std::nullopt, client);
    std::vector<std::string> seen;
    while (auto e = co_await stream.events.recv()) {
      if (auto* d = std::get_if<AgentEvent::Done>(&e->value)) {
        seen.push_back("Done " + d->text + " " + std::to_string(d->input_tokens) + "/" + std::to_string(d->output_tokens) +
                       " last_prompt=" + std::to_string(d->last_prompt_tokens));
      } else if (auto* r = std::get_if<AgentEvent::ToolResult>(&e->value)) {
        seen.push_back("ToolResult " + r->id + " " + r->output);
      } else if (auto* c = std::get_if<AgentEvent::ToolCall>(&e->value)) {
        seen.push_back("ToolCall " + c->id + " " + c->name);
      } else if (auto* t = std::get_if<AgentEvent::Text>(&e->value)) {
        seen.push_back("Text " + t->text);
      } else if (auto* err = std::get_if<AgentEvent::Error>(&e->value)) {
        seen.push_back("Error " + err->message);
      }
    }
    co_return seen;
  });

  EXPECT_EQ(events, (std::vector<std::string>{
                        "Text Reading ",
                        "Text both.",
                        "ToolCall call_1 read",
                        "ToolCall call_2 grep",
                        R"(ToolResult call_1 read:{"path":"a.txt"})",
                        R"(ToolResult call_2 grep:{"q":"x"})",
                        "Text Both say x.",
                        "Done Both say x. 280/26 last_prompt=180",
                    }));

  // The second request carried the calls and their results back.
  ASSERT_EQ(model_server.request_count(), 2u);
  const auto second = nlohmann::ordered_json::parse(model_server.requests()[1].body);
  const auto& messages = second["messages"];
  ASSERT_EQ(messages.size(), 5u);  // system, user, assistant with the calls, two tool results
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[4]["tool_call_id"], "call_2");

  ASSERT_TRUE(manager.wait_for_requests("PublishAgentEvent", 8, 10s));
  std::vector<std::string> published;
  for (const auto& r : manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    published.push_back(r.event());
  }
  ASSERT_EQ(published.size(), 8u);
  EXPECT_EQ(published[0], R"({"type":"agent_start","data":{"session_id":"s1","message_id":"m1","in_reply_to":"u1"}})");
  EXPECT_EQ(published[1], R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":"Reading both.","delta":true}})");
  EXPECT_NE(published[2].find(R"("tool_call_id":"call_1","tool_name":"read","tool_arguments":"{\"path\":\"a.txt\"}","tool_status":"running")"), std::string::npos);
  EXPECT_NE(published[3].find(R"("tool_call_id":"call_2","tool_name":"grep")"), std::string::npos);
  EXPECT_NE(published[4].find(R"("content":"read:{\"path\":\"a.txt\"}","tool_status":"completed")"), std::string::npos);
  EXPECT_NE(published[5].find(R"("tool_call_id":"call_2")"), std::string::npos);
  EXPECT_EQ(published[6], R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":"Both say x.","delta":true}})");
  EXPECT_EQ(published[7], R"({"type":"agent_end","data":{"session_id":"s1","message_id":"m1","content":"Both say x.","success":true,"input_tokens":280,"output_tokens":26}})");
}

}  // namespace
}  // namespace agent::stream
