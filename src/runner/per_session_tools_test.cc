// The session-bound tools of a child run and the browser-request scan of a
// conversation.
#include "runner/per_session_tools.h"
#include "runner/run_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using session::MessageRole;
using test_support::FakeWorkspaceManager;
using test_support::Reply;

// Checks names and order of the tools, then runs one of them to show that the given ids and
// directory really reach it.
TEST(PerSessionToolsTest, FiveToolsBoundToTheGivenSessionAndDirectory) {
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  FakeWorkspaceManager fake;
  test_support::TempDir dir;
  // Skills, loaded skills and project id stay unset, so this also covers building the tools,
  // load_skill included, without them.
  PerSessionInputs inputs{.client = test_support::fake_manager_client(fake)};
  inputs.session_id = "child-s";
  inputs.message_id = "child-m";
  inputs.dir = dir.path();
  PerSessionTools tools = build_per_session_tools(std::move(inputs));

  std::vector<std::shared_ptr<agent::tools::AgentTool>> in_order = tools.tools;
  // Appended last to match the expected names, which puts load_skill at index 4 and leaves
  // generate_image at index 3, where the call below picks it.
  in_order.push_back(tools.load_skill);
  ASSERT_EQ(in_order.size(), 5u);
  const std::vector<std::string> names = {"search_memory", "webfetch", "websearch", "generate_image", "load_skill"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Stops the test on a null tool, since the next line dereferences it.
    ASSERT_TRUE(in_order[i]) << names[i];
    EXPECT_EQ(in_order[i]->name(), names[i]);
  }

  // The image goes out under the child's session and message and lands in
  // the child's working directory.
  proto::GenerateImageResponse image;
  image.set_mime_type("image/png");
  image.set_data_base64("iVBORw0KGgo=");
  image.set_model("img-1");
  // The reply must be queued before the tool runs, because the call below waits for its answer.
  fake.push("GenerateImage", Reply::message(image));
  agent::tools::Gated gated(in_order[3], agent::tools::ToolGate());
  llm::ToolOutput out = runtime::testing::run([&]() { return gated.call(R"({"prompt":"a cat"})", {"call_1"}); });
  EXPECT_FALSE(out.is_error) << out.joined_text();
  auto sent = fake.requests_as<proto::GenerateImageRequest>("GenerateImage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].session_id(), "child-s");
  EXPECT_EQ(sent[0].assistant_message_id(), "child-m");
  size_t staged = 0;
  // Iterating a missing directory throws, so this also fails the test if the tool never created
  // the folder. Counting by extension leaves other files out of the sum.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / ".nivra" / "generated")) {
    staged += entry.path().extension() == ".png" ? 1 : 0;
  }
  EXPECT_EQ(staged, 1u);
}

session::SessionMessage row(MessageRole role, std::string content) {
  session::SessionMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A request for the browser comes either from a marker in a user message or from a stored call of
// the tool named exactly "chrome". The same marker in an assistant or tool result row does not
// count.
TEST(SessionRequestsChromeTest, MarkersAndStoredChromeCalls) {
  struct Case {
    std::string name;
    std::vector<session::SessionMessage> messages;
    bool expected;
  };
  // The near misses fix how strict the match is: "<<chrome_tab>>" lacks the colon and id of
  // "<<chrome_tab:42>>", and " chrome" is not trimmed. With the repeated key, a reader that keeps
  // the last value would find "chrome", so the expected false rules that reading out. An
  // unreadable row is passed over and does not end the scan.
  const std::vector<Case> cases = {
      {"no messages", {}, false},
      {"user tags chrome", {row(MessageRole::User, "use my <<chrome>> please")}, true},
      {"user tags a tab", {row(MessageRole::User, "look at <<chrome_tab:42>>")}, true},
      {"marker from the assistant", {row(MessageRole::Assistant, "try <<chrome_tab:42>>")}, false},
      {"marker in a tool result", {row(MessageRole::ToolResult, "<<chrome>>")}, false},
      {"stored chrome call", {row(MessageRole::ToolCall, R"({"tool_name":"chrome","arguments":{"a":1}})")}, true},
      {"stored as a one-item list", {row(MessageRole::ToolCall, R"(["chrome"])")}, true},
      {"capitalised name", {row(MessageRole::ToolCall, R"({"tool_name":"Chrome"})")}, false},
      {"leading blank", {row(MessageRole::ToolCall, R"({"tool_name":" chrome"})")}, false},
      {"other tool", {row(MessageRole::ToolCall, R"({"tool_name":"browser"})")}, false},
      {"name not a string", {row(MessageRole::ToolCall, R"({"tool_name":["chrome"]})")}, false},
      {"repeated name", {row(MessageRole::ToolCall, R"({"tool_name":"read","tool_name":"chrome"})")}, false},
      {"unreadable row, then a match",
       {row(MessageRole::ToolCall, "not json {"), row(MessageRole::ToolCall, R"({"tool_name":"chrome"})")},
       true},
      {"plain mention", {row(MessageRole::User, "open chrome and <<chrome_tab>>")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_requests_chrome(c.messages), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace runner
