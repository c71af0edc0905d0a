// The computer tool end to end: the shipped executable, the fake workspace
// manager, the scripted model and the fake computer-use host found as this
// machine's host through its state file. The model clicks a button in an
// app the user allows, hears what the click changed, then reaches for an
// app nobody has allowed yet: the run pauses on that call with its
// checkpoint written, and the next process completes it once the user has
// decided.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "base/json.h"
#include "proto/workspace_manager.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/manager_replies.h"
#include "tests/support/fake_computer_host.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
namespace chunks = test_support::model_chunks;
using namespace std::chrono_literals;
using test_support::FakeDesktop;
using test_support::Reply;
using ::testing::HasSubstr;

constexpr auto kBound = 60s;

Reply approval(std::string status, std::string tool_call_id = "") {
  proto::AuthorizeComputerAppResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  return Reply::message(r);
}

// The tool message the model was sent for one call.
std::string tool_message(const base::Json& body, std::string_view call_id) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m.dump();
  }
  return {};
}

class ComputerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    // The agent's home is its working directory: the state file there makes
    // the fake the machine's computer-use host.
    host_.write_state_file(dir_ / ".nivra/computer-mcp.json");
    host_.with_desktop([](FakeDesktop& d) {
      d.add_app({.name = "Notes", .bundle_id = "com.apple.Notes", .pid = 30, .active = true});
      d.add_app({.name = "Mail", .bundle_id = "com.apple.mail", .pid = 10});
      auto& notes = d.add_window({.pid = 30, .window_id = 9, .title = "Draft", .app_name = "Notes"});
      test_support::FakeElement send;
      send.index = 1;
      send.role = "AXButton";
      send.label = "Send";
      send.frame = test_support::Json{{"x", 10}, {"y", 10}, {"w", 80}, {"h", 30}};
      send.on_click = [](FakeDesktop& desktop) { desktop.window(30, 9)->title = "Sent"; };
      notes.elements.push_back(std::move(send));
      d.add_window({.pid = 10, .window_id = 4, .title = "Inbox", .app_name = "Mail"});
    });
    proto::Session session;
    session.set_id("sess-c");
    manager_.set_default("GetSession", Reply::message(session));
    proto::Connections connections;
    connections.set_computer_use_enabled(true);
    manager_.set_default("GetConnections", Reply::message(connections));
  }

  AgentProcess::Env env() const {
    return {{"WORKSPACE_TOKEN", "wt-e2e"},
            {"WORKSPACE_RPC_ADDR", manager_.address()},
            {"WORKSPACE_ROOT", root_.string()},
            {"SESSION_WARM_IDLE_TIMEOUT_SECS", "1"},
            {"OPENAI_BASE_URL", model_.base_url()}};
  }

  std::string joined_stdout() const {
    std::string out;
    for (const auto& line : agent_->stdout_lines()) out += line + "\n";
    return out;
  }

  void expect_clean_exit() {
    agent_->close_stdin();
    auto status = agent_->wait_exit(kBound);
    ASSERT_TRUE(status.has_value()) << "agent did not exit; stdout:\n" << joined_stdout();
    EXPECT_EQ(*status, 0) << "stdout:\n" << joined_stdout() << "\nstderr:\n" << agent_->stderr_text();
  }

  test_support::FakeWorkspaceManager manager_;
  test_support::ScriptedModelServer model_;
  test_support::FakeComputerHost host_;
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path root_ = dir_ / "workspace";
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ComputerE2eTest, TheModelClicksHearsTheEffectAndAnUnapprovedAppPausesTheRunUntilDecided) {
  manager_.push("GetPendingMessages", pending({user_message("m1", "send the draft, then tell Mail")}));
  proto::AssistantMessageCreated created;
  created.set_id("am-c");
  manager_.push("CreateAssistantMessage", Reply::message(created));
  manager_.push("AuthorizeComputerApp", approval("allowed"));
  manager_.push("AuthorizeComputerApp", approval("paused", "tc-mail"));
  proto::GetToolCallResultResponse waiting;
  waiting.set_found(true);
  waiting.set_status("paused");
  manager_.set_default("GetToolCallResult", Reply::message(waiting));
  const std::string click = R"({"action":"click","args":{"pid":30,"window_id":"9","x":20,"y":20}})";
  const std::string type = R"({"action":"type_text","args":{"pid":10,"window_id":"4","text":"sent"}})";
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_click", "computer", click))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_type", "computer", type))
                  .event(chunks::finish("tool_calls"))
                  .done());

  agent_ = std::make_unique<AgentProcess>(env(), dir_);
  agent_->write_line(R"({"type":"ping","session_id":"sess-c"})");
  ASSERT_TRUE(agent_->wait_for_log("agent paused waiting for tool approval", kBound)) << joined_stdout();
  ASSERT_TRUE(manager_.wait_for_requests("GetToolCallResult", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  // The model was offered the tool over the host's live actions.
  ASSERT_EQ(model_.requests().size(), 2u) << joined_stdout();
  bool offered = false;
  const base::Json first = model_.requests().at(0).json();
  for (const auto& tool : first["tools"]) {
    offered = offered || tool["function"]["name"] == "computer";
  }
  EXPECT_TRUE(offered);

  // The click reached the host after the user allowed Notes, and the model
  // heard what it changed.
  const auto clicks = host_.tool_calls("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].arguments["pid"], 30);
  const std::string heard = tool_message(model_.requests().at(1).json(), "call_click");
  EXPECT_THAT(heard, HasSubstr("nivra_effect"));
  EXPECT_THAT(heard, HasSubstr("changed"));
  EXPECT_THAT(heard, HasSubstr("Sent"));

  // Mail was asked about and nothing was typed into it.
  const auto asked = manager_.requests_as<proto::AuthorizeComputerAppRequest>("AuthorizeComputerApp");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].app_key(), "com.apple.Notes");
  EXPECT_EQ(asked[0].app_name(), "Notes");
  EXPECT_EQ(asked[0].action(), "click");
  EXPECT_EQ(asked[1].app_key(), "com.apple.mail");
  EXPECT_EQ(asked[1].action(), "type_text");
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp")[1].metadata_value("x-session-id"), "sess-c");
  EXPECT_TRUE(host_.tool_calls("type_text").empty());

  // The paused call announced and its checkpoint written.
  bool announced = false;
  for (const auto& e : manager_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    auto event = base::parse_strict(e.event());
    if (!event || event->value("type", "") != "agent_tool_call") continue;
    const auto& data = (*event)["data"];
    if (data.value("tool_status", "") != "waiting_approval") continue;
    announced = true;
    EXPECT_EQ(data.value("tool_call_id", ""), "tc-mail");
    EXPECT_EQ(data.value("tool_name", ""), "computer");
    EXPECT_EQ(data.value("tool_arguments", ""), type);
  }
  EXPECT_TRUE(announced);
  auto checkpoint = agent::checkpoint::load_checkpoint_at(root_, "sess-c");
  ASSERT_TRUE(checkpoint && checkpoint->has_value()) << joined_stdout();
  EXPECT_EQ((*checkpoint)->kind, "computer");
  EXPECT_EQ((*checkpoint)->tool_call_id, "tc-mail");
  EXPECT_EQ((*checkpoint)->assistant_message_id, "am-c");
  EXPECT_EQ((*checkpoint)->user_message_id, "m1");
  bool paused = false;
  for (const auto& u : manager_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus")) {
    paused = paused || (u.message_id() == "am-c" && u.status() == "paused");
  }
  EXPECT_TRUE(paused);

  // The user decided; the host starts the process again and the run goes on
  // from the paused call's record.
  proto::SessionMessages history;
  *history.add_messages() = user_message("m1", "send the draft, then tell Mail");
  int rows = 0;
  for (const auto& r : manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
    if (r.role() != "tool_call" && r.role() != "tool_result") continue;
    proto::Message row;
    row.set_id("row-" + std::to_string(++rows));
    row.set_role(r.role());
    row.set_content(r.content());
    *history.add_messages() = row;
  }
  const auto snapshots = manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  ASSERT_FALSE(snapshots.empty());
  proto::AgentRun seed;
  seed.set_message_id("am-c");
  for (const auto& step : snapshots.back().steps()) {
    auto* st = seed.add_steps();
    st->set_type(step.type());
    st->set_name(step.name());
    st->set_arguments(step.arguments());
    st->set_content(step.content());
  }
  proto::GetToolCallResultResponse decided;
  decided.set_found(true);
  decided.set_status("completed");
  decided.set_result_summary("Mail allowed; typed.");
  manager_.set_default("GetToolCallResult", Reply::message(decided));
  manager_.push("GetPendingMessages", pending({}));
  proto::Message requeued = user_message("m1", "send the draft, then tell Mail");
  requeued.set_assistant_message_id("am-c");
  manager_.push("GetPendingMessages", pending({requeued}));
  manager_.set_default("GetSessionMessages", Reply::message(history));
  manager_.set_default("GetAgentRun", Reply::message(seed));
  model_.push(test_support::ModelReply::stream().event(chunks::text("Done.")).event(chunks::finish("stop")).done());

  agent_ = std::make_unique<AgentProcess>(env(), dir_);
  agent_->write_line(R"({"type":"ping","session_id":"sess-c"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(root_, "sess-c")));
  ASSERT_EQ(model_.requests().size(), 3u);
  const base::Json resumed = model_.requests().at(2).json();
  // The paused call's rows are kept under the manager's id of the call.
  EXPECT_THAT(tool_message(resumed, "tc-mail"), HasSubstr("Mail allowed; typed."));
  EXPECT_THAT(resumed["messages"].back().dump(),
              HasSubstr("The previous `computer` tool call completed with: \\\"Mail allowed; typed.\\\"."));
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 2u) << "the decided app was asked about again";
  const auto fin = manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.message_id(), "am-c");
  EXPECT_EQ(fin.content(), "Done.");
}

// The tool is offered over what the live host lists plus the agent's own
// wait, which the host never lists: the model's wait is answered by the
// agent and never reaches the host.
TEST_F(ComputerE2eTest, TheLiveListingOffersTheAgentsOwnWait) {
  manager_.push("GetPendingMessages", pending({user_message("m1", "wait a moment")}));
  proto::AssistantMessageCreated created;
  created.set_id("am-w");
  manager_.push("CreateAssistantMessage", Reply::message(created));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_wait", "computer", R"({"action":"wait","args":{"seconds":0.05}})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Waited.")).event(chunks::finish("stop")).done());

  agent_ = std::make_unique<AgentProcess>(env(), dir_);
  agent_->write_line(R"({"type":"ping","session_id":"sess-c"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  ASSERT_EQ(model_.requests().size(), 2u) << joined_stdout();
  std::vector<std::string> actions;
  std::string args_description;
  const base::Json offered = model_.requests().at(0).json();
  for (const auto& tool : offered["tools"]) {
    if (tool["function"]["name"] != "computer") continue;
    const auto& properties = tool["function"]["parameters"]["properties"];
    for (const auto& a : properties["action"]["enum"]) actions.push_back(a);
    args_description = properties["args"]["description"];
  }
  EXPECT_THAT(actions, ::testing::Contains("wait"));
  EXPECT_THAT(actions, ::testing::Contains("browser_click"));
  EXPECT_THAT(actions, ::testing::Not(::testing::Contains("browser_prepare")));
  // A host schema under "parameters" still gives its argument list.
  EXPECT_THAT(args_description, HasSubstr("press_key(key?, pid?)"));
  EXPECT_THAT(args_description, HasSubstr("wait(pid?, seconds?, until?=stable|duration, window_id?)"));
  const std::string heard = tool_message(model_.requests().at(1).json(), "call_wait");
  EXPECT_THAT(heard, HasSubstr("duration")) << heard;
  EXPECT_THAT(heard, ::testing::Not(HasSubstr("invalid action"))) << heard;
  EXPECT_TRUE(host_.tool_calls("wait").empty());
}

TEST_F(ComputerE2eTest, WithoutAHostTheToolOffersTheCatalogAndSaysSo) {
  fs::remove(dir_ / ".nivra/computer-mcp.json");
  host_.clear_requests();
  manager_.push("GetPendingMessages", pending({user_message("m1", "list my apps")}));
  proto::AssistantMessageCreated created;
  created.set_id("am-n");
  manager_.push("CreateAssistantMessage", Reply::message(created));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_apps", "computer", R"({"action":"list_apps"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("No host.")).event(chunks::finish("stop")).done());

  agent_ = std::make_unique<AgentProcess>(env(), dir_);
  agent_->write_line(R"({"type":"ping","session_id":"sess-c"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  ASSERT_EQ(model_.requests().size(), 2u);
  std::vector<std::string> actions;
  const base::Json first = model_.requests().at(0).json();
  for (const auto& tool : first["tools"]) {
    if (tool["function"]["name"] != "computer") continue;
    for (const auto& a : tool["function"]["parameters"]["properties"]["action"]["enum"]) actions.push_back(a);
  }
  EXPECT_THAT(actions, ::testing::Contains("list_apps"));
  EXPECT_THAT(actions, ::testing::Contains("click"));
  EXPECT_THAT(tool_message(model_.requests().at(1).json(), "call_apps"),
              HasSubstr("Computer Use is not available: the Nivra desktop Computer Use host is not running."));
  EXPECT_EQ(host_.request_count(), 0u);
}

}  // namespace
}  // namespace e2e
