// The chrome tool against the test manager: the client-tool request, the
// paused event, the wait for the extension's report, screenshots stored as
// tool media, a stop during the wait, and the gate held for the whole wait.
#include <gtest/gtest.h>

#include "agent/tool_media/media_port.h"
#include "agent/tool_media/testing.h"
#include "agent/tools/desktop/chrome.h"
#include "agent/tools/frame/gate.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace agent::tools::desktop {
namespace {

using base::Json;
using test_support::Reply;
using namespace std::chrono_literals;

// Drives the chrome tool against a scripted manager, with no browser or extension taking part. A
// test queues replies for RequestClientTool and WaitForToolCallDecision, calls the tool, then
// checks both the text it returns and the requests the fake recorded. The tool goes on to the wait
// only when the request comes back "paused" with a call id; the other answers end the call at once
// with an error. Queued replies are handed out in push order, so they have to be queued in the
// order the calls will ask for them.
proto::RequestClientToolResult requested(std::string status, std::string id, std::string message = "") {
  proto::RequestClientToolResult result;
  result.set_status(std::move(status));
  result.set_tool_call_id(std::move(id));
  result.set_message(std::move(message));
  return result;
}

// A completed call is reported from the summary and a failed one from the error, so each test
// fills only the field its status uses. timed_out stays false throughout these tests.
proto::WaitForToolCallDecisionResponse decided(std::string status, std::string summary, std::string error = "",
                                               bool timed_out = false) {
  proto::WaitForToolCallDecisionResponse response;
  response.set_status(std::move(status));
  response.set_result_summary(std::move(summary));
  response.set_error_message(std::move(error));
  response.set_timed_out(timed_out);
  return response;
}

class ChromeOnManager : public tool_media::testing::WithHome {
 protected:
  // Sets SECURE within the initializer of env_, so the variable is in place before the members
  // after it are built. The caller takes ownership of the returned object.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }
  // Each call makes a new tool but wraps it with the fixture's one gate_, so two tools from here
  // exclude each other. The two ids come back later as request metadata and in the published
  // event.
  llm::ToolPtr chrome() {
    return gated(std::make_shared<ChromeTool>(client_, "sess-1", "am-1", tool_media::media_port()), gate_);
  }
  // Blocks until the call has finished. A test that must act while a call is still running spawns
  // the coroutine itself instead.
  llm::ToolOutput call(llm::ToolPtr tool, const std::string& arguments) {
    return runtime::testing::run([&]() { return tool->call(arguments, llm::ToolCallContext{"call-1"}); });
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& e : manager_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
      out.push_back(Json::parse(e.event()));
    }
    return out;
  }

  // Member order matters: the environment comes first, then the fake, then the client that is
  // built from it. Destruction runs the other way, so the client goes before the manager it talks
  // to.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  ToolGate gate_;
};

TEST_F(ChromeOnManager, ACallPausesOnTheClientAndCompletesAfterTheDecision) {
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-9")));
  // The padding is deliberate: "  3 tabs open \n" has to come out as "3 tabs open".
  manager_.push("WaitForToolCallDecision", Reply::message(decided("completed", "  3 tabs open \n")));
  const llm::ToolOutput out = call(chrome(), R"({"action":"list_tabs","args":{"windowId":2}})");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.joined_text(), "3 tabs open");

  const auto sent = manager_.requests_as<proto::RequestClientToolRequest>("RequestClientTool");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tool(), "chrome");
  EXPECT_EQ(sent[0].action(), "list_tabs");
  // Only the inner args object is sent as arguments; the action travels in its own field.
  EXPECT_EQ(sent[0].arguments(), R"({"windowId":2})");
  const auto request = manager_.requests("RequestClientTool")[0];
  EXPECT_EQ(request.metadata_value("x-session-id"), "sess-1");
  EXPECT_EQ(request.metadata_value("x-assistant-message-id"), "am-1");

  const auto event = events();
  ASSERT_EQ(event.size(), 1u);
  // Compared as text, so the order of the fields is checked too. tool_arguments is a string
  // holding the whole argument text of the call, action included, which is why its quotes are
  // escaped.
  EXPECT_EQ(base::to_compact(event[0]),
            R"({"type":"agent_tool_call","data":{"session_id":"sess-1","message_id":"am-1","tool_call_id":"tc-9",)"
            R"("tool_name":"chrome","tool_arguments":"{\"action\":\"list_tabs\",\"args\":{\"windowId\":2}}",)"
            R"("tool_status":"paused"}})");
  const auto waits = manager_.requests_as<proto::WaitForToolCallDecisionRequest>("WaitForToolCallDecision");
  ASSERT_EQ(waits.size(), 1u);
  // The wait names the manager's id from the paused reply, not the model's "call-1", and unlike
  // the request it carries no session metadata.
  EXPECT_EQ(waits[0].tool_call_id(), "tc-9");
  EXPECT_FALSE(manager_.requests("WaitForToolCallDecision")[0].metadata_value("x-session-id").has_value());
}

TEST_F(ChromeOnManager, AStackTravelsWhole) {
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-1")));
  manager_.push("WaitForToolCallDecision", Reply::message(decided("failed", "", " step 1 covered ")));
  const llm::ToolOutput out =
      call(chrome(), R"({"args":{"tabId":7},"actions":[{"action":"click_element","args":{"ref":"e5"}}]})");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.joined_text(), "chrome stack failed: step 1 covered");
  const auto sent = manager_.requests_as<proto::RequestClientToolRequest>("RequestClientTool");
  EXPECT_EQ(sent.at(0).action(), "stack");
  // For a stack the outer args are sent under the name "defaults", next to the unchanged actions,
  // and the action field reads "stack". The event below still shows the arguments as the model
  // wrote them, under "args".
  EXPECT_EQ(sent.at(0).arguments(),
            R"({"defaults":{"tabId":7},"actions":[{"action":"click_element","args":{"ref":"e5"}}]})");
  EXPECT_EQ(events().at(0)["data"]["tool_arguments"],
            R"({"args":{"tabId":7},"actions":[{"action":"click_element","args":{"ref":"e5"}}]})");
}

TEST_F(ChromeOnManager, RequestsThatDoNotPause) {
  // An empty answer stands for a gRPC error in place of a reply. The outcome is matched as a
  // prefix, so for that case the error's own wording is left open.
  struct Case {
    std::optional<proto::RequestClientToolResult> answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {requested("paused", "", "no id"), "chrome navigate: unexpected status paused no id"},
      {requested("completed", "tc-2", "done already"), "chrome navigate: unexpected status completed done already"},
      {std::nullopt, "chrome navigate: "},
  };
  for (const Case& c : cases) {
    if (c.answer) {
      manager_.push("RequestClientTool", Reply::message(*c.answer));
    } else {
      manager_.push("RequestClientTool", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"));
    }
    const llm::ToolOutput out = call(chrome(), R"({"action":"navigate","args":{"url":"https://x.test"}})");
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.joined_text().starts_with(c.outcome)) << out.joined_text();
  }
  // Checked once after all the cases: none of them may have announced a pause or begun a wait.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(manager_.attempts("WaitForToolCallDecision"), 0u);
}

TEST_F(ChromeOnManager, ALostWaitIsLoggedAndReported) {
  // Has to exist before the call, so that the log line is there to be counted.
  telemetry::CaptureSink sink;
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-3")));
  // Set as the default and not queued once, so a repeated wait would meet the same refusal.
  manager_.set_default("WaitForToolCallDecision", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "nope"));
  const llm::ToolOutput out = call(chrome(), R"({"action":"read_page"})");
  EXPECT_EQ(out.joined_text(), "chrome read_page: lost contact with the browser before it reported back");
  EXPECT_EQ(sink.count("chrome wait failed"), 1u);
}

TEST_F(ChromeOnManager, ScreenshotsBecomeToolMedia) {
  const std::string png = tool_media::testing::png_b64();
  // Three results, of which 0 and 2 hold an image and 1 is plain text, so two parts are expected
  // below. Result 0 leaves out mime_type, which must not keep its image from being attached.
  const Json summary = {{"results",
                         {{{"index", 0}, {"result", {{"base64", png}}}},
                          {{"index", 1}, {"result", "ok"}},
                          {{"index", 2}, {"result", {{"base64", png}, {"mime_type", "image/png"}}}}}}};
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-4")));
  manager_.push("WaitForToolCallDecision", Reply::message(decided("completed", summary.dump())));
  const llm::ToolOutput out =
      call(chrome(), R"({"actions":[{"action":"screenshot"},{"action":"list_tabs"},{"action":"screenshot"}]})");
  ASSERT_FALSE(out.is_error) << out.joined_text();
  const Json hybrid = Json::parse(out.joined_text());
  ASSERT_TRUE(hybrid.contains("parts"));
  EXPECT_EQ(hybrid["parts"].size(), 2u);
  EXPECT_EQ(hybrid["response"]["results"][0]["result"]["image_attached"], true);
  // The image data may appear only as a reference in parts; the base64 text itself must be gone
  // from the output.
  EXPECT_EQ(out.joined_text().find(png), std::string::npos);
  // Prose is not JSON: passed on, trimmed.
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-5")));
  manager_.push("WaitForToolCallDecision", Reply::message(decided("completed", " The page says hello. ")));
  EXPECT_EQ(call(chrome(), R"({"action":"get_web_content"})").joined_text(), "The page says hello.");
}

TEST_F(ChromeOnManager, AStopDuringTheWaitEndsTheCall) {
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-6")));
  // The wait is never answered, so nothing but the abort can end this call.
  manager_.set_default("WaitForToolCallDecision", Reply::hang());
  llm::ToolPtr tool = chrome();
  const bool ended = runtime::testing::run([&]() -> runtime::Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    // Takes the tool as a parameter, which the coroutine frame keeps alive for as long as the task
    // runs.
    auto one = [](llm::ToolPtr t) -> runtime::Task<llm::ToolOutput> {
      llm::ToolCallContext context;
      context.call_id = "call-1";
      co_return co_await t->call(R"({"action":"list_tabs"})", std::move(context));
    };
    auto running = runtime::spawn(executor, one(tool));
    while (manager_.attempts("WaitForToolCallDecision") == 0) co_await runtime::sleep_for(5ms);
    // The loop above has seen the wait reach the manager, so the abort lands in the wait and not
    // in the request before it.
    running.abort();
    auto joined = co_await running.join();
    co_return joined.status == runtime::JoinStatus::kAborted;
  });
  EXPECT_TRUE(ended);
}

TEST_F(ChromeOnManager, OtherCallsWaitForTheBrowser) {
  manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-7")));
  // The 300ms delay outlasts the 100ms sleep below, so the first call is still waiting when the
  // attempts are counted.
  manager_.push("WaitForToolCallDecision", Reply::message(decided("completed", "done")).after(300ms));
  llm::ToolPtr tool = chrome();
  // A second call of the same reply behind the same gate.
  llm::ToolPtr second = chrome();
  std::vector<std::string> order;
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto one = [](llm::ToolPtr t, std::vector<std::string>* log, std::string name) -> runtime::Task<void> {
      llm::ToolCallContext context;
      context.call_id = name;
      llm::ToolOutput out = co_await t->call(R"({"action":"list_tabs"})", std::move(context));
      log->push_back(name + ":" + out.joined_text());
    };
    // Queued behind the first call's replies: the first call takes tc-7 and "done", the second
    // tc-8 and "second".
    manager_.push("RequestClientTool", Reply::message(requested("paused", "tc-8")));
    manager_.push("WaitForToolCallDecision", Reply::message(decided("completed", "second")));
    auto first = runtime::spawn(executor, one(tool, &order, "first"));
    while (manager_.attempts("RequestClientTool") == 0) co_await runtime::sleep_for(2ms);
    // Spawned only after the first call has reached the manager, which shows that the first
    // already holds the gate.
    auto later = runtime::spawn(executor, one(second, &order, "second"));
    co_await runtime::sleep_for(100ms);
    // The first call is still waiting; the second has not asked the manager yet.
    EXPECT_EQ(manager_.attempts("RequestClientTool"), 1u);
    co_await first.join();
    co_await later.join();
  });
  // The second call's decision has no delay, so without the gate it would have finished first.
  EXPECT_EQ(order, (std::vector<std::string>{"first:done", "second:second"}));
}

}  // namespace
}  // namespace agent::tools::desktop
