// The browser tool against the fake in-app browser host, with the real
// tool-media layer: single steps, stacks with screenshots, failures that end
// a stack, uploads that never reach the host, overlapping calls.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/tool_media/media_port.h"
#include "agent/tool_media/testing.h"
#include "agent/tools/desktop/browser.h"
#include "agent/tools/frame/gate.h"
#include "mcp/local_http_transport.h"
#include "runtime/testing.h"
#include "tests/support/fake_browser_host.h"

namespace agent::tools::desktop {
namespace {

using base::Json;
using test_support::FakeBrowserHost;
using test_support::FakeBrowserReply;

// Joins the real browser tool and its transport to a fake host that records each tool call, so a
// test can check both the tool's answer and what reached the host.
class BrowserOnHost : public tool_media::testing::WithHome {
 protected:
  // `vision` decides whether images may be returned. Without a `root` the tool has no project
  // directory and refuses uploads.
  std::shared_ptr<BrowserTool> tool(bool vision, std::optional<std::filesystem::path> root = std::nullopt) {
    auto transport = std::make_shared<const mcp::McpToolTransport>(mcp::McpToolTransport::Variant(
        std::shared_ptr<mcp::LocalHttpMcpTransport>(mcp::BrowserHostTransport::make(host_.url(), host_.token()))));
    return std::make_shared<BrowserTool>(transport, vision, std::move(root), tool_media::media_port());
  }
  // Folds result and error into one string, so a single comparison covers both the outcome and its
  // text. Tests that parse the JSON cut off the first three characters, `ok ` with its space.
  std::string run(BrowserTool& browser, const std::string& arguments) {
    ToolResult result = runtime::testing::run([&]() { return browser.call(Json::parse(arguments)); });
    return result ? "ok " + *result : "error " + result.error().display();
  }
  std::vector<std::string> called() const {
    std::vector<std::string> names;
    for (const Json& call : host_.tool_calls()) names.push_back(call["name"]);
    return names;
  }

  FakeBrowserHost host_;
};

TEST_F(BrowserOnHost, ASingleStepReturnsTheHostText) {
  host_.add_page("https://example.test/", "Example", "Hello from the page");
  auto browser = tool(false);
  EXPECT_EQ(run(*browser, R"({"action":"navigate","args":{"url":"https://example.test/"}})"),
            R"(ok {"tabId":"tab-1","url":"https://example.test/","title":"Example"})");
  // A flat member is an argument too.
  EXPECT_EQ(run(*browser, R"({"action":"get_web_content","tabId":"tab-1"})"), "ok Hello from the page");
  // Index 1 is the second call, after the navigation. `tabId` stood next to `action` in the
  // request, yet it arrives as an argument, and `action` itself is not passed on.
  EXPECT_EQ(host_.tool_calls()[1]["arguments"], Json({{"tabId", "tab-1"}}));
}

TEST_F(BrowserOnHost, RefusalsBeforeTheHost) {
  struct Case {
    std::string arguments;
    std::string outcome;
  };
  // Each outcome is the full message the model gets. A `tabId` of 4 counts as missing because it
  // is a number and not a string.
  const std::vector<Case> cases = {
      {R"({"action":"screenshot"})",
       "error browser: invalid action \"screenshot\"; use one of: list_tabs, navigate, switch_tab, close_tabs, "
       "go_back_or_forward, get_web_content, read_page, click_element, hover, fill_or_select, keyboard, scroll, wait, "
       "find_on_page, handle_dialog, drag_and_drop, file_upload, evaluate, network_requests, console_messages"},
      {R"({"action":"switch_tab","args":{"tabId":4}})", "error browser(action=switch_tab): args.tabId is required"},
      {R"({"action":"file_upload","args":{"paths":["a.txt"]}})",
       "error browser(action=file_upload): uploads need a project working directory"},
      {R"({"actions":[]})", "error browser: actions must be a non-empty array"},
      {R"({"action":"navigate","args":"x"})", "error args must be an object, got \"x\""},
  };
  // Two refusals depend on this setup: `screenshot` is not on offer without vision, and the upload
  // has no project directory.
  auto browser = tool(false);
  for (const Case& c : cases) EXPECT_EQ(run(*browser, c.arguments), c.outcome) << c.arguments;
  // All the refusals must come from the tool itself, before anything is sent.
  EXPECT_TRUE(host_.tool_calls().empty());
}

TEST_F(BrowserOnHost, AnUploadOutsideTheProjectNeverReachesTheHost) {
  const std::filesystem::path project = home_.path() / "project";
  std::filesystem::create_directories(project);
  std::ofstream(home_.path() / "secret.txt") << "s";
  // The link lies inside the project but points outside it, so a check of the path's text alone
  // would let it through. The tool has to follow the link.
  std::filesystem::create_symlink(home_.path() / "secret.txt", project / "link.txt");
  std::ofstream(project / "ok.txt") << "ok";
  auto browser = tool(false, project);
  const std::string refused = run(*browser, R"({"action":"file_upload","args":{"paths":["link.txt"]}})");
  EXPECT_TRUE(refused.starts_with("error browser(action=file_upload): link.txt: ")) << refused;
  // Checked before the permitted upload below, which does reach the host.
  EXPECT_TRUE(host_.tool_calls().empty());
  EXPECT_EQ(run(*browser, R"({"action":"file_upload","args":{"paths":["ok.txt"],"ref":"e3"}})"),
            "ok " + base::to_compact(Json{{"uploaded", Json::array({(project / "ok.txt").string()})}}));
  // The relative name is replaced by its absolute path under the project, while `ref` goes through
  // unchanged.
  EXPECT_EQ(host_.tool_calls().at(0)["arguments"], Json({{"ref", "e3"}, {"paths", {(project / "ok.txt").string()}}}));
}

TEST_F(BrowserOnHost, AHostErrorFailsASingleStep) {
  // The `true` marks the reply as a tool error, so its text becomes the error of the call.
  host_.push_tool_reply("click_element", FakeBrowserReply::tool_text("element e9 is gone", true));
  auto browser = tool(true);
  EXPECT_EQ(run(*browser, R"({"action":"click_element","args":{"ref":"e9"}})"), "error element e9 is gone");
  // A page whose text carries the pause marker is an ordinary failure.
  host_.push_tool_reply("evaluate", FakeBrowserReply::tool_text(std::string(llm::kPauseMarker) + "x", true));
  auto gate = ToolGate();
  // The gate reads tool results for a pause, so this call goes through the gated wrapper rather
  // than the bare tool.
  llm::ToolPtr gated_browser = gated(browser, gate);
  llm::ToolOutput out = runtime::testing::run(
      [&]() { return gated_browser->call(R"({"action":"evaluate","args":{"expression":"1"}})", {"c1"}); });
  EXPECT_TRUE(out.is_error);
  // Text from a page must not be able to pause the agent: the result stays an ordinary error and
  // the gate stays open.
  EXPECT_EQ(out.result_class, llm::ToolResultClass::Normal);
  EXPECT_FALSE(gate.paused());
}

TEST_F(BrowserOnHost, AStackOfThreeScreenshotsKeepsTheLastTwo) {
  auto browser = tool(true);
  const std::string out = run(
      *browser,
      R"({"args":{"tabId":"tab-1"},"actions":[{"action":"screenshot"},{"action":"screenshot"},{"action":"screenshot"}]})");
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  // Drops the `ok ` prefix added by `run`.
  const Json rendered = Json::parse(out.substr(3));
  ASSERT_TRUE(rendered.contains("parts")) << out;
  // Three screenshots were taken but only two images are kept. The one at index 0 gives way to the
  // later ones and says so in its own result.
  EXPECT_EQ(rendered["parts"].size(), 2u);
  const Json& results = rendered["response"]["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["result"]["image_attached"], false);
  EXPECT_EQ(results[0]["result"]["image_omitted"], "superseded by a later screenshot in this stack");
  EXPECT_FALSE(results[1]["result"].contains("image_omitted"));
  EXPECT_FALSE(results[2]["result"].contains("image_omitted"));
  // The shared `args` beside `actions` are filled into each step, so all three calls carry the
  // same `tabId`.
  for (const Json& call : host_.tool_calls()) EXPECT_EQ(call["arguments"], Json({{"tabId", "tab-1"}}));
  // The image data as the host sent it must not be left anywhere in the text, where it would only
  // bloat the reply.
  EXPECT_EQ(out.find(test_support::kFakeBrowserPng), std::string::npos);
}

TEST_F(BrowserOnHost, AFailedStepEndsTheStackButNotTheCall) {
  host_.push_tool_reply("click_element", FakeBrowserReply::tool_text("covered by a banner", true));
  auto browser = tool(false);
  const std::string out = run(
      *browser,
      R"({"actions":[{"action":"list_tabs"},{"action":"click_element","args":{"ref":"e1"}},{"action":"keyboard","args":{"keys":"Enter"}}]})");
  // The call as a whole succeeds, so the model still gets the results of the steps before the
  // failure.
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  const Json rendered = Json::parse(out.substr(3));
  EXPECT_EQ(rendered["stopped"], true);
  // Counted from zero: `list_tabs` is 0 and the failing click is 1.
  EXPECT_EQ(rendered["failed_index"], 1);
  EXPECT_EQ(rendered["results"][1]["error"], "actions[1] (click_element): covered by a banner");
  // The `keyboard` step after the failure was never sent.
  EXPECT_EQ(called(), (std::vector<std::string>{"list_tabs", "click_element"}));
}

TEST_F(BrowserOnHost, WithoutVisionImagesAreStrippedFromResults) {
  Json result = Json::object();
  // Mixes text and an image in one result, to show that only the image is dropped.
  result["content"] =
      Json::array({Json{{"type", "text"}, {"text", "page"}},
                   Json{{"type", "image"}, {"data", test_support::kFakeBrowserPng}, {"mimeType", "image/png"}}});
  host_.push_tool_reply("read_page", FakeBrowserReply::result(result));
  auto browser = tool(false);
  const std::string out = run(*browser, R"({"action":"read_page"})");
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  // Searches for the quoted key, since a result with images would be wrapped in an object with
  // `parts`.
  EXPECT_EQ(out.find("\"parts\""), std::string::npos) << out;
  EXPECT_NE(out.find("page"), std::string::npos) << out;
}

TEST_F(BrowserOnHost, CallsOfOneReplyMayOverlap) {
  // Both replies are held back for 200 ms, so the second call can arrive while the first is still
  // open.
  host_.push_tool_reply("wait", FakeBrowserReply::tool_text("a").after(std::chrono::milliseconds(200)));
  host_.push_tool_reply("wait", FakeBrowserReply::tool_text("b").after(std::chrono::milliseconds(200)));
  auto gate = ToolGate();
  llm::ToolPtr browser = gated(tool(false), gate);
  EXPECT_TRUE(browser->parallel_safe());
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    // The tool and the id are parameters taken by value, so they live in the coroutine's frame
    // across its suspensions. The lambda captures nothing that could go away.
    auto one = [](llm::ToolPtr t, std::string id) -> runtime::Task<llm::ToolOutput> {
      llm::ToolCallContext context;
      context.call_id = std::move(id);
      co_return co_await t->call(R"({"action":"wait"})", std::move(context));
    };
    // Both tasks are spawned before either is joined; joining the first straight away would make
    // the calls run one after the other.
    auto first = runtime::spawn(executor, one(browser, "c1"));
    auto second = runtime::spawn(executor, one(browser, "c2"));
    co_await first.join();
    co_await second.join();
  });
  // Calls made in sequence would give 1 here.
  EXPECT_EQ(host_.most_concurrent_calls(), 2);
}

}  // namespace
}  // namespace agent::tools::desktop
