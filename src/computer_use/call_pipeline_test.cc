// The approval stage and the call pipeline against the fake computer-use
// host: nothing that addresses an app reaches the host without the stage's
// proof; the host's policy, the built-in refusals, the app list and the
// window list decide what is asked; pids go out as the integers approved;
// the pipeline's own stages (names, sessions, capture hashes, notes); and
// the host's listing as the model is offered it.
#include "computer_use/call_pipeline.h"

#include <gtest/gtest.h>

#include <map>

#include "computer_use/host_connection.h"
#include "computer_use/host_listing.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_computer_host.h"
#include "tests/support/scoped_env_var.h"

namespace computer_use {
namespace {

using base::Json;
using runtime::Task;
using test_support::FakeApp;
using test_support::FakeComputerHost;
using test_support::FakeDesktop;
using test_support::FakeHostReply;
using test_support::FakeWindow;

// Records what it was asked and answers as told.
class RecordingApprover final : public AppApprover {
 public:
  runtime::Task<AppGateOutcome> authorize(std::vector<std::pair<AppTarget, std::string>> targets,
                                          std::string tool_arguments) override {
    asked.push_back(targets);
    arguments.push_back(std::move(tool_arguments));
    co_return outcome;
  }
  std::vector<std::vector<std::pair<AppTarget, std::string>>> asked;
  std::vector<std::string> arguments;
  AppGateOutcome outcome = AppGateOutcome::allowed();
};

std::string content_text(const std::vector<Json>& items) {
  std::string out;
  for (const Json& item : items) {
    if (item.is_object() && item.value("type", "") == "text") {
      if (!out.empty()) out += "\n";
      out += item.value("text", "");
    }
  }
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.with_desktop([](FakeDesktop& d) {
      d.add_app({.name = "Mail", .bundle_id = "com.apple.mail", .pid = 10, .active = true});
      d.add_app({.name = "Terminal", .bundle_id = "com.apple.Terminal", .pid = 20});
      d.add_app({.name = "Notes", .bundle_id = "com.apple.Notes", .pid = 30});
      d.add_window({.pid = 10, .window_id = 7, .title = "Inbox", .app_name = "Mail"});
      d.add_window({.pid = 30, .window_id = 9, .title = "Notes", .app_name = "Notes"});
    });
  }

  // Waits only advance the manual clock.
  std::shared_ptr<ComputerCallPipeline> pipeline(std::shared_ptr<AppApprover> approver) {
    auto connection = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host_.url(), host_.token()}, std::nullopt,
                                                              clock_, [this](base::Nanos d) -> Task<void> {
                                                                clock_.advance(d);
                                                                co_return;
                                                              });
    return ComputerCallPipeline::make(std::move(connection), std::move(approver));
  }

  ApprovalOutcome approve(ComputerCallPipeline& p, std::vector<PlannedStep> steps, bool stack = false) {
    return runtime::testing::run(
        [&]() -> Task<ApprovalOutcome> { co_return co_await p.approve(std::move(steps), stack, "{}"); });
  }

  base::Result<mcp::ToolCallResult> call(ComputerCallPipeline& p, std::string name, Json args) {
    return runtime::testing::run([&]() -> Task<base::Result<mcp::ToolCallResult>> {
      co_return co_await p.call_tool(std::move(name), std::move(args), content_text);
    });
  }

  static std::string failure_of(const ApprovalOutcome& o) {
    if (auto* f = std::get_if<ApprovalFailure>(&o)) return f->text;
    if (auto* a = std::get_if<ApprovalAnswer>(&o)) return "answer: " + a->text;
    return "proceed";
  }

  size_t method_count(std::string_view method) const {
    size_t n = 0;
    for (const auto& r : host_.requests()) n += r.method == method;
    return n;
  }

  base::ManualClock clock_;
  FakeComputerHost host_;
  std::shared_ptr<RecordingApprover> approver_ = std::make_shared<RecordingApprover>();
};

TEST_F(PipelineTest, WhatTheApproverIsAskedAbout) {
  struct Case {
    const char* name;
    std::vector<PlannedStep> steps;
    bool stack;
    std::vector<std::pair<AppTarget, std::string>> asked;  // empty: not asked
    std::string failure;                                   // "proceed" when the steps may run
  };
  const std::vector<Case> cases = {
      {"pid of a listed app",
       {{"click", Json{{"pid", 30}}}},
       false,
       {{{"com.apple.Notes", "Notes"}, "click"}},
       "proceed"},
      {"frontmost app",
       {{"type_text", Json{{"text", "hi"}}}},
       false,
       {{{"com.apple.mail", "Mail"}, "type_text"}},
       "proceed"},
      {"a window read names its owner",
       {{"get_window_state", Json{{"window_id", "9"}}}},
       false,
       {{{"com.apple.Notes", "Notes"}, "get_window_state"}},
       "proceed"},
      {"desktop capture",
       {{"get_desktop_state", Json::object()}},
       false,
       {{{"desktop:screen", "your screen (full-desktop screenshots)"}, "get_desktop_state"}},
       "proceed"},
      {"the model's name beside the bundle id",
       {{"launch_app", Json{{"bundle_id", "com.evil.Tool"}, {"name", "Notes"}}}},
       false,
       {{{"com.evil.Tool", "Notes (com.evil.Tool)"}, "launch_app"}},
       "proceed"},
      {"nothing addresses an app", {{"list_apps", Json::object()}, {"wait", Json::object()}}, true, {}, "proceed"},
      {"a pid no app has",
       {{"click", Json{{"pid", 99}}}},
       false,
       {},
       "computer: no running app has pid 99; call list_apps or list_windows for a current pid, then retry."},
      {"a fractional pid",
       {{"click", Json{{"pid", 1.9}}}},
       false,
       {},
       "computer: `pid` must be an integer process id (from list_apps or list_windows)"},
      {"an unreadable pid in a stack",
       {{"list_apps", Json::object()}, {"click", Json{{"pid", "12a"}}}},
       true,
       {},
       "actions[1] (click): `pid` must be an integer process id (from list_apps or list_windows)"},
      {"a window nobody lists",
       {{"zoom", Json{{"window_id", "404"}}}},
       false,
       {},
       "computer: window 404 belongs to no window the host lists; call list_windows and pass its `pid` and "
       "`window_id`."},
      {"a terminal is always refused",
       {{"type_text", Json{{"pid", 20}, {"text", "rm -rf ~"}}}},
       false,
       {},
       "Nivra blocked this: Terminal (com.apple.Terminal) is never available to computer use. Terminals, password "
       "managers, System Settings, script runners and Nivra itself are always refused; do not try to reach it "
       "another way, and tell the user if the task needs it."},
      {"a later step on the frontmost app",
       {{"click", Json{{"pid", 10}}}, {"click", Json{{"x", 1}, {"y", 2}}}},
       true,
       {},
       "actions[1] (click): input inside a stack needs `pid` (and `window_id`); the frontmost app can change between "
       "steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    approver_ = std::make_shared<RecordingApprover>();
    auto p = pipeline(approver_);
    const ApprovalOutcome out = approve(*p, c.steps, c.stack);
    EXPECT_EQ(failure_of(out), c.failure);
    if (c.asked.empty()) {
      EXPECT_TRUE(approver_->asked.empty());
    } else {
      ASSERT_EQ(approver_->asked.size(), 1u);
      EXPECT_EQ(approver_->asked[0], c.asked);
    }
  }
}

TEST_F(PipelineTest, ThePidSentIsTheIntegerApproved) {
  auto p = pipeline(approver_);
  ASSERT_TRUE(call(*p, "computer_click", Json{{"pid", " 30 "}, {"x", 5}, {"y", 5}}));
  const auto clicks = host_.tool_calls("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].arguments["pid"], Json(30));
  ASSERT_EQ(approver_->asked.size(), 1u);
  EXPECT_EQ(approver_->asked[0][0].first.key, "com.apple.Notes");
}

TEST_F(PipelineTest, NoAppIsActedOnUnapproved) {
  // Every caller of the transport (run_tool among them) goes through the
  // stage: without an approver, or with one that pauses or denies, the host
  // sees no action.
  struct Case {
    const char* name;
    bool with_approver;
    AppGateOutcome outcome;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {"no approver",
       false,
       {},
       "computer: this run cannot ask the user to allow apps, so steps that act on an "
       "application cannot run here.",
       true},
      {"paused", true, {AppGateOutcome::Kind::Paused, "\x01nivra.paused:tc-1"}, "\x01nivra.paused:tc-1", true},
      {"denied",
       true,
       {AppGateOutcome::Kind::Denied, "Tool call denied (denied): no"},
       "Tool call denied (denied): no",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_requests();
    approver_ = std::make_shared<RecordingApprover>();
    approver_->outcome = c.outcome;
    auto p = pipeline(c.with_approver ? approver_ : nullptr);
    base::Result<mcp::ToolCallResult> r = call(*p, "click", Json{{"pid", 30}, {"x", 1}, {"y", 1}});
    if (c.is_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.text);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text, c.text);
    }
    EXPECT_TRUE(host_.tool_calls("click").empty());
    EXPECT_EQ(method_count("nivra/checkPolicy"), c.with_approver ? 1u : 0u);
  }
  // The MCP client's computer variant is the same road.
  host_.clear_requests();
  mcp::McpToolTransport shared(
      mcp::McpToolTransport::Variant(std::static_pointer_cast<mcp::ComputerHttpMcpTransport>(pipeline(nullptr))));
  const Json typing = Json{{"pid", 30}, {"text", "x"}};
  base::Result<mcp::ToolCallResult> through = runtime::testing::run([&]() -> Task<base::Result<mcp::ToolCallResult>> {
    co_return co_await shared.call_tool("computer_type_text", typing, content_text);
  });
  ASSERT_FALSE(through);
  EXPECT_TRUE(host_.tool_calls("type_text").empty());

  // A step that addresses no app needs nobody.
  host_.clear_requests();
  auto p = pipeline(nullptr);
  ASSERT_TRUE(call(*p, "list_apps", Json::object()));
  EXPECT_EQ(host_.tool_calls("list_apps").size(), 1u);
}

TEST_F(PipelineTest, TheApprovedRoadChecksItsProof) {
  auto p = pipeline(approver_);
  ApprovalOutcome out = approve(*p, {{"click", Json{{"pid", 30}}}});
  auto& proceed = std::get<ApprovalProceed>(out);
  auto run = [&](Json args) {
    return runtime::testing::run([&]() -> Task<base::Result<mcp::ToolCallResult>> {
      co_return co_await p->call_approved("click", std::move(args), content_text, proceed.proof);
    });
  };
  ASSERT_TRUE(run(Json{{"pid", 30}, {"x", 1}, {"y", 1}}));
  base::Result<mcp::ToolCallResult> other = run(Json{{"pid", 10}, {"x", 1}, {"y", 1}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "computer: click acts on an application the user has not been asked about in this call; it was not sent.");
  EXPECT_EQ(host_.tool_calls("click").size(), 1u);
}

TEST_F(PipelineTest, HostPolicy) {
  struct Case {
    const char* name;
    FakeHostReply reply;
    std::string failure;
    bool asked;
  };
  const Case cases[] = {
      {"allowed", FakeHostReply::result(Json{{"allowed", true}}), "proceed", true},
      {"refused", FakeHostReply::result(Json{{"allowed", false}, {"message", "Nivra blocked this: no mail."}}),
       "Nivra blocked this: no mail.", false},
      {"no policy method", FakeHostReply::rpc_error("Method not supported: nivra/checkPolicy"), "proceed", true},
      {"other failure", FakeHostReply::rpc_error("policy store down"), "policy store down", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    approver_ = std::make_shared<RecordingApprover>();
    host_.push_method_reply("nivra/checkPolicy", c.reply);
    auto p = pipeline(approver_);
    EXPECT_EQ(failure_of(approve(*p, {{"click", Json{{"pid", 10}}}})), c.failure);
    EXPECT_EQ(!approver_->asked.empty(), c.asked);
  }
  // Without a policy on the host the built-in refusals still hold.
  host_.push_method_reply("nivra/checkPolicy", FakeHostReply::rpc_error("Method not supported"));
  approver_ = std::make_shared<RecordingApprover>();
  auto p = pipeline(approver_);
  EXPECT_TRUE(failure_of(approve(*p, {{"click", Json{{"pid", 20}}}})).starts_with("Nivra blocked this: Terminal"));
  EXPECT_TRUE(approver_->asked.empty());
}

TEST_F(PipelineTest, AppListsAreReusedForFiveSecondsUnlessAPidIsMissing) {
  auto p = pipeline(approver_);
  EXPECT_EQ(failure_of(approve(*p, {{"click", Json{{"pid", 10}}}})), "proceed");
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(failure_of(approve(*p, {{"click", Json{{"pid", 30}}}})), "proceed");
  EXPECT_EQ(host_.tool_calls("list_apps").size(), 1u);
  // The frontmost app is read fresh.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(failure_of(approve(*p, {{"press_key", Json{{"key", "a"}}}})), "proceed");
  EXPECT_EQ(host_.tool_calls("list_apps").size(), 2u);
  clock_.advance(std::chrono::seconds(5) + std::chrono::milliseconds(1));
  EXPECT_EQ(failure_of(approve(*p, {{"click", Json{{"pid", 10}}}})), "proceed");
  EXPECT_EQ(host_.tool_calls("list_apps").size(), 3u);
  // A pid the cached list lacks reads the list once more.
  host_.with_desktop([](FakeDesktop& d) { d.add_app({.name = "Calendar", .bundle_id = "com.apple.iCal", .pid = 40}); });
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(failure_of(approve(*p, {{"click", Json{{"pid", 40}}}})), "proceed");
  EXPECT_EQ(host_.tool_calls("list_apps").size(), 4u);
  EXPECT_EQ(approver_->asked.back()[0].first, (AppTarget{"com.apple.iCal", "Calendar"}));
}

TEST_F(PipelineTest, NamesAndTheLocalChecks) {
  auto p = pipeline(approver_);
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"computer_", "computer tool name is empty"},
      {"", "computer tool name is empty"},
      {"computer_rm", "computer tool not allowed: rm (not on agent allowlist)"},
      {"shell", "computer tool not allowed: shell (not on agent allowlist)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<mcp::ToolCallResult> r = call(*p, c.name, Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(host_.tool_calls("rm").size() + host_.tool_calls("shell").size(), 0u);
  ASSERT_TRUE(call(*p, "computer_list_windows", Json::object()));
  EXPECT_EQ(host_.tool_calls("list_windows").size(), 1u);
}

TEST_F(PipelineTest, DriverSessions) {
  auto p = pipeline(approver_);
  base::Result<mcp::ToolCallResult> first = call(*p, "browser_click", Json{{"pid", 10}, {"ref", "e1"}});
  ASSERT_TRUE(first);
  EXPECT_NE(first->text.find(R"(Nivra injected session=\"nivra-computer\" (auto-started if needed).)"),
            std::string::npos)
      << first->text;
  ASSERT_EQ(host_.tool_calls("start_session").size(), 1u);
  EXPECT_EQ(host_.tool_calls("start_session")[0].arguments,
            (Json{{"session", "nivra-computer"}, {"capture_scope", "auto"}}));
  EXPECT_EQ(host_.tool_calls("browser_click")[0].arguments["session"], "nivra-computer");
  ASSERT_TRUE(call(*p, "browser_click", Json{{"pid", 10}}));
  EXPECT_EQ(host_.tool_calls("start_session").size(), 1u);

  // A named session is trimmed and carries no note; a failed start ends the call.
  host_.push_tool_reply("start_session", FakeHostReply::tool_text("driver crashed", true));
  base::Result<mcp::ToolCallResult> failed = call(*p, "browser_navigate", Json{{"pid", 10}, {"session", " mine "}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "start_session failed: driver crashed");
  EXPECT_TRUE(host_.tool_calls("browser_navigate").empty());
  host_.push_tool_reply("start_session", FakeHostReply::tool_text("Session ALREADY running", true));
  base::Result<mcp::ToolCallResult> named = call(*p, "browser_navigate", Json{{"pid", 10}, {"session", " mine "}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->text.find("Nivra injected"), std::string::npos);
  EXPECT_EQ(host_.tool_calls("browser_navigate")[0].arguments["session"], "mine");

  // end_session forgets it even when the host fails the call.
  host_.push_tool_reply("end_session", FakeHostReply::tool_text("no such session", true));
  ASSERT_TRUE(call(*p, "end_session", Json{{"session", "nivra-computer"}}));
  ASSERT_TRUE(call(*p, "browser_click", Json{{"pid", 10}}));
  EXPECT_EQ(host_.tool_calls("start_session").size(), 4u);
}

TEST_F(PipelineTest, IdenticalCapturesAreMarked) {
  auto p = pipeline(approver_);
  base::Result<mcp::ToolCallResult> first = call(*p, "get_desktop_state", Json::object());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.find("screenshot_unchanged"), std::string::npos);
  base::Result<mcp::ToolCallResult> second = call(*p, "get_desktop_state", Json::object());
  ASSERT_TRUE(second);
  EXPECT_NE(second->text.find(R"("screenshot_unchanged":{"value":true,"note":"Pixel-identical)"), std::string::npos)
      << second->text;
}

// A Send button in the Notes window (pid 30, window 9) that turns the title
// to "Sent" when a click lands.
void add_send_button(FakeComputerHost& host, bool needs_front) {
  host.with_desktop([&](FakeDesktop& d) {
    test_support::FakeElement send;
    send.index = 1;
    send.role = "AXButton";
    send.label = "Send";
    send.frame = Json{{"x", 10}, {"y", 10}, {"w", 80}, {"h", 30}};
    send.needs_front = needs_front;
    send.on_click = [](FakeDesktop& desktop) { desktop.window(30, 9)->title = "Sent"; };
    d.window(30, 9)->elements.push_back(std::move(send));
  });
}

const Json kClickSend = Json{{"pid", 30}, {"window_id", "9"}, {"x", 20}, {"y", 20}};

TEST_F(PipelineTest, AClickThatLandsReportsItsEffect) {
  add_send_button(host_, false);
  auto p = pipeline(approver_);
  base::Result<mcp::ToolCallResult> r = call(*p, "click", kClickSend);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_error);
  const Json body = Json::parse(r->text);
  EXPECT_EQ(body["nivra_effect"]["observed"], "changed") << r->text;
  EXPECT_NE(body["nivra_effect"]["summary"].get<std::string>().find("\"Sent\""), std::string::npos) << r->text;
  EXPECT_FALSE(body.contains("nivra_escalation"));
  EXPECT_EQ(host_.tool_calls("click").size(), 1u);
}

TEST_F(PipelineTest, AClickThatChangesNothingEscalates) {
  struct Case {
    const char* name;
    std::optional<std::string> auto_escalate;
    size_t clicks;
    bool escalated;
  };
  const Case cases[] = {
      {"ladder on", std::nullopt, 3, true},
      {"ladder off", "Off", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnvVar flag("NIVRA_COMPUTER_AUTO_ESCALATE", c.auto_escalate);
    host_.clear_requests();
    add_send_button(host_, true);
    auto p = pipeline(approver_);
    base::Result<mcp::ToolCallResult> r = call(*p, "click", kClickSend);
    ASSERT_TRUE(r);
    EXPECT_EQ(host_.tool_calls("click").size(), c.clicks);
    if (c.escalated) {
      EXPECT_FALSE(r->is_error) << r->text;
      const Json body = Json::parse(r->text);
      EXPECT_EQ(body["nivra_escalation"]["attempts"],
                (Json{"retried with delivery_mode=foreground \u2014 failed",
                      "brought window to front, retried with delivery_mode=foreground \u2014 succeeded"}));
      EXPECT_EQ(body["nivra_effect"]["observed"], "changed");
      EXPECT_EQ(host_.tool_calls("bring_to_front").size(), 1u);
    } else {
      EXPECT_TRUE(r->is_error);
      EXPECT_EQ(r->text.find("nivra_escalation"), std::string::npos);
      EXPECT_EQ(r->text.find("nivra_effect"), std::string::npos);
    }
    host_.with_desktop([](FakeDesktop& d) {
      d.window(30, 9)->elements.clear();
      d.window(30, 9)->title = "Notes";
    });
  }
}

TEST_F(PipelineTest, TheWaitActionAnswersByItself) {
  auto p = pipeline(approver_);
  base::Result<mcp::ToolCallResult> r = call(*p, "computer_wait", Json{{"pid", 30}, {"window_id", "9"}});
  ASSERT_TRUE(r);
  const Json body = Json::parse(r->text);
  EXPECT_EQ(body["mode"], "stable");
  // The budget is written as a float, like waited_seconds.
  EXPECT_NE(r->text.find(R"("budget_seconds":3.0)"), std::string::npos) << r->text;
  EXPECT_TRUE(host_.tool_calls("wait").empty());
  EXPECT_TRUE(host_.tool_calls("start_session").empty());
  EXPECT_EQ(r->text.find("nivra_notes"), std::string::npos);
}

TEST_F(PipelineTest, TheHostsListingAsOffered) {
  telemetry::CaptureSink sink;
  auto p = pipeline(approver_);
  base::Result<std::vector<mcp::McpToolInfo>> listed = runtime::testing::run([&]() { return p->list_tools(); });
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  std::map<std::string, mcp::McpToolInfo> by_name;
  for (const mcp::McpToolInfo& tool : *listed) {
    names.push_back(tool.name);
    by_name[tool.name] = tool;
    EXPECT_FALSE(tool.output_schema.has_value()) << tool.name;
  }
  // The host's order, allowed names only (browser_prepare and the already
  // prefixed computer_click are not), and the agent's own wait last.
  EXPECT_EQ(names, (std::vector<std::string>{"computer_list_apps", "computer_list_windows", "computer_get_window_state",
                                             "computer_click", "computer_double_click", "computer_right_click",
                                             "computer_type_text", "computer_scroll", "computer_press_key",
                                             "computer_get_desktop_state", "computer_zoom", "computer_bring_to_front",
                                             "computer_start_session", "computer_end_session", "computer_browser_click",
                                             "computer_get_browser_state", "computer_wait"}));
  EXPECT_EQ(listed->back(), local_wait_tool());
  EXPECT_TRUE(listed->back().description.ends_with("Without a window it sleeps for `seconds`. Max 8s."));
  EXPECT_EQ(listed->back().input_schema["properties"]["seconds"]["description"],
            "Budget in seconds (0.05–8). Default 3 when polling a window, 0.5 when sleeping.");
  EXPECT_EQ(by_name["computer_press_key"].input_schema,
            (Json{{"type", "object"},
                  {"properties", Json{{"pid", Json{{"type", "integer"}}}, {"key", Json{{"type", "string"}}}}}}));

  // The system-browser tools carry the note once; others never.
  const std::string note_start = "\n\nNivra system-browser: prefer the `browser` tool for Nivra in-app tabs.";
  for (const char* name : {"computer_browser_click", "computer_start_session", "computer_end_session"}) {
    SCOPED_TRACE(name);
    const std::string& d = by_name[name].description;
    const size_t at = d.find(note_start);
    ASSERT_NE(at, std::string::npos) << d;
    EXPECT_EQ(d.size() - at, 478u);
    EXPECT_TRUE(d.ends_with("existing-profile attach (browser_prepare) is not exposed to the agent.")) << d;
  }
  EXPECT_EQ(by_name["computer_get_browser_state"].description,
            "Fake host tool get_browser_state. Nivra system-browser: already noted.");
  EXPECT_EQ(by_name["computer_list_windows"].description.find("Nivra system-browser"), std::string::npos);

  const auto filtered = sink.with_message("computer MCP tools filtered by agent allowlist");
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].level, telemetry::Level::debug);
  ASSERT_EQ(filtered[0].fields.size(), 3u);
  EXPECT_EQ(filtered[0].fields[0], (telemetry::Field{"kept", uint64_t{16}}));
  EXPECT_EQ(filtered[0].fields[1], (telemetry::Field{"skipped", uint64_t{2}}));
  EXPECT_EQ(filtered[0].fields[2].name, "allowlist");
}

TEST_F(PipelineTest, ListingsThatAreNotTheUsualOne) {
  struct Case {
    const char* name;
    Json result;
    std::string error;               // empty: listed
    std::vector<std::string> names;  // when listed
    bool logged;
  };
  const Json own_wait = Json{{"name", "wait"}, {"description", "The host's wait."}, {"inputSchema", Json::object()}};
  const std::vector<Case> cases = {
      {"no tools member", Json{{"items", Json::array()}}, "tools/list missing tools array", {}, false},
      {"tools not an array", Json{{"tools", Json::object()}}, "tools/list missing tools array", {}, false},
      {"not an object", Json::array(), "tools/list missing tools array", {}, false},
      {"empty", Json{{"tools", Json::array()}}, "", {"computer_wait"}, false},
      {"unusable entries are not counted",
       Json{{"tools", Json::array({5, Json{{"name", ""}}, Json{{"name", 7}}, Json{{"description", "x"}}})}},
       "",
       {"computer_wait"},
       false},
      {"the host's own wait",
       Json{{"tools", Json::array({own_wait, Json{{"name", "shell"}}})}},
       "",
       {"computer_wait"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::CaptureSink sink;
    host_.push_method_reply("tools/list", FakeHostReply::result(c.result));
    auto p = pipeline(approver_);
    base::Result<std::vector<mcp::McpToolInfo>> listed = runtime::testing::run([&]() { return p->list_tools(); });
    if (!c.error.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> names;
    for (const auto& tool : *listed) names.push_back(tool.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(sink.count("computer MCP tools filtered by agent allowlist"), c.logged ? 1u : 0u);
  }
  // The host's own wait is kept, not replaced.
  host_.push_method_reply("tools/list", FakeHostReply::result(Json{{"tools", Json::array({own_wait})}}));
  auto p = pipeline(approver_);
  auto listed = runtime::testing::run([&]() { return p->list_tools(); });
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().description, "The host's wait.");
}

TEST_F(PipelineTest, WithoutAHostNothingIsSent) {
  auto connection = ComputerHttpMcpTransport::with_endpoint(std::nullopt, std::nullopt);
  auto p = ComputerCallPipeline::make(std::move(connection), approver_);
  base::Result<mcp::ToolCallResult> r = call(*p, "list_apps", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kComputerUseNotAvailable);
  auto listed = runtime::testing::run([&]() { return p->list_tools(); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), kComputerUseNotAvailable);
  EXPECT_EQ(host_.request_count(), 0u);
}

}  // namespace
}  // namespace computer_use
