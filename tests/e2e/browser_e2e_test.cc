// The browser tool end to end: the agent executable finds the fake in-app
// browser host through the state file in its home directory, the model runs
// a browser stack on it, and the page's text reaches the model's next request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "proto/workspace_manager.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/manager_replies.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;

constexpr auto kBound = 60s;

TEST(BrowserE2eTest, TheModelReadsAPageInTheInAppBrowserAndItsNextRequestCarriesTheText) {
  namespace chunks = test_support::model_chunks;
  test_support::TempDir tmp;
  const fs::path root = tmp.path() / "workspace";
  fs::create_directories(root);
  test_support::FakeWorkspaceManager manager;
  test_support::ScriptedModelServer model;
  test_support::FakeBrowserHost host;
  host.add_page("https://status.example/", "Status", "All systems operational since Tuesday.");
  // The agent's home is its working directory: the host announces itself there.
  host.write_state_file(tmp.path() / ".nivra" / "browser-mcp.json");

  manager.push("GetPendingMessages", pending({user_message("m1", "is the service up?")}));
  proto::Session session;
  session.set_id("sess-b");
  manager.set_default("GetSession", Reply::message(session));
  proto::AssistantMessageCreated created;
  created.set_id("am-b");
  manager.push("CreateAssistantMessage", Reply::message(created));
  proto::Connections connections;
  connections.set_browser_use_enabled(true);
  manager.set_default("GetConnections", Reply::message(connections));

  model.push(
      test_support::ModelReply::stream()
          .event(chunks::tool_call(0, "call_b", "browser",
                                   R"({"actions":[{"action":"navigate","args":{"url":"https://status.example/"}},)"
                                   R"({"action":"get_web_content"}]})"))
          .event(chunks::finish("tool_calls"))
          .done());
  model.push(test_support::ModelReply::stream().event(chunks::text("It is up.")).event(chunks::finish("stop")).done());

  AgentProcess agent({{"WORKSPACE_TOKEN", "wt-e2e"},
                      {"WORKSPACE_RPC_ADDR", manager.address()},
                      {"WORKSPACE_ROOT", root.string()},
                      {"SESSION_WARM_IDLE_TIMEOUT_SECS", "1"},
                      {"OPENAI_BASE_URL", model.base_url()}},
                     tmp.path());
  agent.write_line(R"({"type":"ping","session_id":"sess-b"})");
  std::string out;
  const bool finished = manager.wait_for_requests("FinalizeMessage", 1, kBound);
  for (const auto& line : agent.stdout_lines()) out += line + "\n";
  ASSERT_TRUE(finished) << out;
  agent.close_stdin();
  EXPECT_EQ(agent.wait_exit(kBound), std::optional<int>(0)) << out << agent.stderr_text();

  // The host was reached with its token, and saw both steps in order.
  const auto calls = host.tool_calls();
  ASSERT_EQ(calls.size(), 2u) << out;
  EXPECT_EQ(calls[0]["name"], "navigate");
  EXPECT_EQ(calls[1]["name"], "get_web_content");
  for (const auto& request : host.requests()) EXPECT_EQ(request.authorization, "Bearer " + host.token());

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u) << out;
  std::vector<std::string> tool_names;
  const base::Json first = requests[0].json();
  for (const auto& tool : first["tools"]) tool_names.push_back(tool["function"]["name"].get<std::string>());
  EXPECT_THAT(tool_names, ::testing::Contains("browser"));
  std::string result;
  const base::Json second = requests[1].json();
  for (const auto& m : second["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_b") result = m.dump();
  }
  EXPECT_THAT(result, ::testing::HasSubstr("All systems operational since Tuesday.")) << second.dump();
}

}  // namespace
}  // namespace e2e
