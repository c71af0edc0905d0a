// The computer tool's app gate against the in-process test manager: the
// answers it acts on, one question per app and call, approvals remembered
// for the run, and pauses that publish their event and write their
// checkpoint (or fail when it cannot be written).
#include "agent/tools/desktop/computer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/desktop/computer_gate.h"
#include "agent/tools/frame/paused_event.h"
#include "computer_use/host_connection.h"
#include "config/test_env.h"
#include "mcp/desktop_catalogs.h"
#include "runtime/testing.h"
#include "tests/support/fake_computer_host.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scoped_env_var.h"

namespace agent::tools::desktop {
namespace {

using computer_use::AppGateOutcome;
using computer_use::AppTarget;
using test_support::Reply;

// Spelled out instead of taken from llm::kPauseMarker, so a change to that constant shows up as a
// failing test. The hex escape ends before the n, which is no hex digit.
const std::string kMarker = "\x01nivra.paused:";

// Keeps the pauses in memory for the tests to inspect; setting fail_writes makes each later write
// report an error.
class RecordingCheckpoints final : public PauseCheckpoints {
 public:
  runtime::Task<base::Result<void>> write(PausedCall call) override {
    // Recorded before the failure check, so a write that fails still counts as an attempt. The
    // test of the unsaved pause relies on this when it expects one entry.
    written.push_back(std::move(call));
    if (fail_writes) co_return base::fail("disk full");
    co_return base::Result<void>{};
  }
  runtime::Task<void> clear(std::string session_id) override {
    cleared.push_back(std::move(session_id));
    co_return;
  }
  std::vector<PausedCall> written;
  std::vector<std::string> cleared;
  bool fail_writes = false;
};

// Fields left out stay empty, which is how the cases for a pause without an id and a denial
// without code or message are made.
proto::AuthorizeComputerAppResult answer(std::string status, std::string tool_call_id = "", std::string code = "",
                                         std::string message = "") {
  proto::AuthorizeComputerAppResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  r.set_decision_code(std::move(code));
  r.set_message(std::move(message));
  return r;
}

// Holds one manager, one client and one checkpoint store per test. The gate is not a member: each
// test makes its own, and so decides when the remembered approvals start afresh.
class ComputerGateTest : public ::testing::Test {
 protected:
  // Returns an owning pointer that env_ takes over at once. It is static because it runs while the
  // fixture's members are still being built.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }

  // The gate takes its own copies of the client and of the checkpoint pointer. A test that
  // replaces client_ or checkpoints_ must do so before this call, or the gate goes on using the
  // old ones.
  std::shared_ptr<ComputerAppGate> make() {
    return std::make_shared<ComputerAppGate>(client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_);
  }

  // Runs the coroutine to its end and returns the plain outcome. The lambda may capture by
  // reference because the targets and arguments live until run() returns.
  AppGateOutcome authorize(ComputerAppGate& gate, std::vector<std::pair<AppTarget, std::string>> targets,
                           std::string args = R"({"action":"click"})") {
    return runtime::testing::run([&]() { return gate.authorize(targets, args); });
  }

  // The order of these members matters: they are built from top to bottom, so SECURE is set before
  // client_ is made, and manager_ exists before the client that is pointed at it. They are
  // destroyed in reverse, so the variable is restored last.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  std::shared_ptr<RecordingCheckpoints> checkpoints_ = std::make_shared<RecordingCheckpoints>();
};

// The first field is the key that is sent, compared and remembered; the second is the label that
// appears in the messages.
const AppTarget kMail{"com.apple.mail", "Mail"};
const AppTarget kNotes{"com.apple.Notes", "Notes"};

// Runs the gate once for each kind of answer and checks all its traces together: the outcome, the
// request sent, the remembered approval, the event and the checkpoint.
TEST_F(ComputerGateTest, AnswersTheGateActsOn) {
  using K = AppGateOutcome::Kind;
  struct Case {
    const char* name;
    Reply reply;
    K kind;
    std::string text;
    bool pauses;
  };
  const Case cases[] = {
      {"allowed", Reply::message(answer("allowed")), K::Allowed, "", false},
      {"denied", Reply::message(answer("denied", "", "policy", "Blocked by admin.")), K::Denied,
       "Tool call denied (policy): Blocked by admin. Do not try to reach Mail another way; tell the user.", false},
      {"denied with blanks", Reply::message(answer("denied")), K::Denied,
       "Tool call denied (denied): Do not try to reach Mail another way; tell the user.", false},
      {"paused", Reply::message(answer("paused", "tc-9")), K::Paused, kMarker + "tc-9", true},
      {"paused without id", Reply::message(answer("paused")), K::Failed,
       "computer: unexpected approval status \"paused\" for Mail", false},
      {"other case", Reply::message(answer("Allowed")), K::Failed,
       "computer: unexpected approval status \"Allowed\" for Mail", false},
      {"empty status", Reply::message(answer("")), K::Failed, "computer: unexpected approval status \"\" for Mail",
       false},
      {"quotes in the status", Reply::message(answer("a\"b\\")), K::Failed,
       "computer: unexpected approval status \"a\\\"b\\\\\" for Mail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager for each case keeps the request counts at one. The client and the checkpoints are
    // replaced before make(), since the gate copies both.
    test_support::FakeWorkspaceManager manager;
    client_ = test_support::fake_manager_client(manager);
    checkpoints_ = std::make_shared<RecordingCheckpoints>();
    manager.set_default("AuthorizeComputerApp", c.reply);
    auto gate = make();
    const AppGateOutcome out = authorize(*gate, {{kMail, "click"}}, R"({"action":"click","args":{"pid":10}})");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.text);
    const auto sent = manager.requests_as<proto::AuthorizeComputerAppRequest>("AuthorizeComputerApp");
    // An ASSERT, because the lines below index into the list and must not run on an empty one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].app_key(), "com.apple.mail");
    EXPECT_EQ(sent[0].app_name(), "Mail");
    EXPECT_EQ(sent[0].action(), "click");
    EXPECT_EQ(manager.requests("AuthorizeComputerApp")[0].metadata_value("x-session-id"), "sess-1");
    // Just the "allowed" answer is remembered; a denied, paused or failed app stays unknown to the
    // gate.
    EXPECT_EQ(gate->is_allowed("com.apple.mail"), c.kind == K::Allowed);
    const auto events = manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    // A pause leaves exactly one event and one checkpoint. The other outcomes, the pause without
    // an id among them, leave neither.
    ASSERT_EQ(events.size(), c.pauses ? 1u : 0u);
    ASSERT_EQ(checkpoints_->written.size(), c.pauses ? 1u : 0u);
    if (!c.pauses) continue;
    // The event carries the call's argument text unchanged, and the same id as the marker and the
    // checkpoint.
    EXPECT_EQ(events[0].event(), paused_tool_event_json("sess-1", "am-1", "tc-9", "computer",
                                                        R"({"action":"click","args":{"pid":10}})", "waiting_approval"));
    const PausedCall& paused = checkpoints_->written[0];
    EXPECT_EQ(paused.kind, "computer");
    EXPECT_EQ(paused.tool_call_id, "tc-9");
    EXPECT_EQ(paused.run.session_id, "sess-1");
    EXPECT_EQ(paused.run.assistant_message_id, "am-1");
    EXPECT_EQ(paused.run.user_message_id, "um-1");
  }
}

// A request that fails gives Failed, not Denied, even when the status code is PERMISSION_DENIED: a
// denial has to come as an answer from the manager. The single request shows that Notes was not
// asked about after Mail failed.
TEST_F(ComputerGateTest, AFailedRequestNamesTheApp) {
  manager_.set_default("AuthorizeComputerApp", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "nope"));
  auto gate = make();
  const AppGateOutcome out = authorize(*gate, {{kMail, "click"}, {kNotes, "click"}});
  EXPECT_EQ(out.kind, AppGateOutcome::Kind::Failed);
  EXPECT_TRUE(out.text.starts_with("computer: approval check failed for Mail: ")) << out.text;
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 1u);
}

// The request counts add up over the whole test because both gates share manager_: 0 after the
// empty call, then 1, 2 and 3.
TEST_F(ComputerGateTest, EachAppIsAskedOncePerCallAndAllowedForTheRun) {
  manager_.set_default("AuthorizeComputerApp", Reply::message(answer("allowed")));
  auto gate = make();
  // With no targets there is nothing to ask, and the outcome is Allowed.
  EXPECT_EQ(authorize(*gate, {}).kind, AppGateOutcome::Kind::Allowed);
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 0u);
  EXPECT_EQ(authorize(*gate, {{kMail, "click"}, {kMail, "type_text"}, {kMail, "click"}}).kind,
            AppGateOutcome::Kind::Allowed);
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 1u);
  // Keys compare exactly: another case is another app.
  EXPECT_EQ(authorize(*gate, {{kMail, "click"}, {AppTarget{"COM.APPLE.MAIL", "Mail"}, "click"}}).kind,
            AppGateOutcome::Kind::Allowed);
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 2u);

  // A stop leaves the later targets unasked.
  auto other = make();
  // The pushed reply is used ahead of the default "allowed". The gate is a new one because the
  // first already holds Mail and would not show whether Mail had been skipped or remembered.
  manager_.push("AuthorizeComputerApp", Reply::message(answer("denied")));
  EXPECT_EQ(authorize(*other, {{kNotes, "click"}, {kMail, "click"}}).kind, AppGateOutcome::Kind::Denied);
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 3u);
  EXPECT_FALSE(other->is_allowed("com.apple.mail"));
}

// The pause is requested and the write attempted, but the run must not stop for it. The text
// therefore has to be free of the marker, and the outcome is an error the run can go on from.
TEST_F(ComputerGateTest, APauseThatCannotBeSavedIsAnError) {
  manager_.set_default("AuthorizeComputerApp", Reply::message(answer("paused", "tc-1")));
  checkpoints_->fail_writes = true;
  auto gate = make();
  const AppGateOutcome out = authorize(*gate, {{kMail, "click"}});
  EXPECT_EQ(out.kind, AppGateOutcome::Kind::Failed);
  EXPECT_EQ(out.text.find(kMarker), std::string::npos);
  EXPECT_TRUE(out.text.starts_with("computer: the app approval was requested, but this run cannot wait")) << out.text;
  EXPECT_EQ(checkpoints_->written.size(), 1u);
}

}  // namespace
}  // namespace agent::tools::desktop

namespace agent::tools::desktop {
namespace {

// A pipeline over a host that is nowhere: every call answers that Computer
// Use is not available, without network traffic.
std::shared_ptr<computer_use::ComputerCallPipeline> hostless_pipeline() {
  // Neither an endpoint nor an approver is given. That is enough for the tests below, which read
  // the descriptions and the schema and never make a call.
  return computer_use::ComputerCallPipeline::make(
      computer_use::ComputerHttpMcpTransport::with_endpoint(std::nullopt, std::nullopt), nullptr);
}

// Reads the enum of the single `action`, not the one repeated inside the items of `actions`.
std::vector<std::string> enum_of(const base::Json& schema) {
  std::vector<std::string> names;
  for (const base::Json& n : schema["properties"]["action"]["enum"]) names.push_back(n.get<std::string>());
  return names;
}

// The schema is compared as compact text, so the order of its keys counts as well as their values.
// The action names must appear twice, once for the single form and once for the steps of a stack.
TEST(ComputerTool, DescriptionAndSchema) {
  ComputerDispatchTool tool(hostless_pipeline(), true, {"click", "list_apps"}, {}, {});
  const std::string description = tool.description();
  EXPECT_TRUE(
      description.starts_with("Desktop Computer Use (system UI automation). Set `action` (listed in its enum)"));
  EXPECT_TRUE(description.ends_with("See skill `__internal_computer_use` — load_skill before first use."));
  EXPECT_NE(description.find("terminals, password managers, System Settings and Nivra itself are always refused."),
            std::string::npos);
  EXPECT_EQ(
      base::to_compact(tool.parameters()),
      R"({"type":"object","properties":{"action":{"type":"string","enum":["click","list_apps"],"description":"Single computer-use operation (mutually exclusive with `actions`)."},)"
      R"("actions":{"type":"array","description":"Ordered stack of operations. Runs one-after-another; stops on first error; returns results[]. Prefer for short click/type/key chains.","minItems":1,"maxItems":20,)"
      R"("items":{"type":"object","properties":{"action":{"type":"string","enum":["click","list_apps"],"description":"Which computer-use operation to perform."},)"
      R"("args":{"type":"object","description":"Action-specific arguments.","additionalProperties":true}},"required":["action"],"additionalProperties":false}},)"
      R"("args":{"type":"object","description":"For a single `action`: action-specific fields. For `actions`: defaults shallow-merged into each step (step wins). See __internal_computer_use for per-action arguments.","additionalProperties":true}},"additionalProperties":false})");
}

TEST(ComputerTool, OfferedActionsAndTheirArgumentLists) {
  struct Case {
    const char* name;
    bool vision;
    std::vector<std::string> given;
    std::map<std::string, std::string> signatures;
    std::vector<std::string> actions;
    std::string args_tail;
  };
  // Names outside the allow-list, such as rm_rf and the empty string, are dropped, and the rest
  // are sorted with repeats removed. Repeats are compared exactly, so " click" and "click" both
  // remain. Without signatures the text points to the skill instead; with them, zoom is left out
  // of the list because it is not among the given actions.
  const Case cases[] = {
      {"sorted, deduplicated, allow-listed",
       true,
       {"scroll", "click", "rm_rf", "click", "", "zoom"},
       {},
       {"click", "scroll", "zoom"},
       " See __internal_computer_use for per-action arguments."},
      {"no vision: no zoom or desktop capture",
       false,
       {"zoom", "get_desktop_state", "get_window_state", "click"},
       {},
       {"click", "get_window_state"},
       " See __internal_computer_use for per-action arguments."},
      {"blank variants stay distinct",
       true,
       {" click", "click"},
       {},
       {" click", "click"},
       " See __internal_computer_use for per-action arguments."},
      {"signatures of offered actions only",
       true,
       {"click", "scroll"},
       {{"scroll", "dy?"}, {"click", "x, y"}, {"zoom", "x"}},
       {"click", "scroll"},
       " Arguments by action, from the live driver (`?` = optional): click(x, y); scroll(dy?)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerDispatchTool tool(hostless_pipeline(), c.vision, c.given, c.signatures, {});
    EXPECT_EQ(tool.actions(), c.actions);
    // The schema must offer the same actions, in the same order, as actions() reports.
    EXPECT_EQ(enum_of(tool.parameters()), c.actions);
    EXPECT_TRUE(tool.args_description().ends_with(c.args_tail)) << tool.args_description();
  }
}

// Checks how a host tool's schema becomes one short argument list, including malformed schemas and
// long ones.
TEST(ComputerTool, ArgumentSignatures) {
  // Builds the properties pa to po, one more than the 14 that are listed, so po gives way to the
  // ellipsis.
  std::string fifteen = R"({"properties":{)";
  for (int i = 0; i < 15; ++i) fifteen += (i ? "," : "") + std::string("\"p") + char('a' + i) + "\":{}";
  fifteen += "}}";
  // Also has 15 properties, but one is `session`, which is dropped before the count. The 14 left,
  // pa to pn, fit without an ellipsis.
  std::string fourteen = R"({"properties":{"session":{},)";
  for (int i = 0; i < 14; ++i) fourteen += (i ? "," : "") + std::string("\"p") + char('a' + i) + "\":{}";
  fourteen += "}}";
  struct Case {
    std::string schema;
    std::optional<std::string> signature;
  };
  // An empty properties object gives an empty list, while a missing one or an array gives none.
  // Required names come first and each group is sorted: y, x and b with y and x required become
  // "x, y, b?". The number 3 in `required` is passed over, and a `required` that is a string marks
  // nothing. Enum values are shown for the two strings of mode, but not for six values, a single
  // one or a list holding a number.
  const Case cases[] = {
      {"[]", std::nullopt},
      {R"({"type":"object"})", std::nullopt},
      {R"({"properties":[]})", std::nullopt},
      {R"({"properties":{}})", ""},
      {R"({"properties":{"y":{},"x":{},"b":{},"session":{},"capture_mode":{}},"required":["y","x",3]})", "x, y, b?"},
      {R"({"properties":{"mode":{"enum":["a","b"]},"k":{"enum":["a","b","c","d","e","f"]},"n":{"enum":["a",1]},"o":{"enum":["a"]}},"required":"mode"})",
       "k?, mode?=a|b, n?, o?"},
      {fifteen, "pa?, pb?, pc?, pd?, pe?, pf?, pg?, ph?, pi?, pj?, pk?, pl?, pm?, pn?, …"},
      {fourteen, "pa?, pb?, pc?, pd?, pe?, pf?, pg?, ph?, pi?, pj?, pk?, pl?, pm?, pn?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(arg_signature(base::Json::parse(c.schema)), c.signature);
  }
}

TEST(ComputerTool, WindowReadsWithoutImages) {
  struct Case {
    const char* action;
    const char* args;
    const char* sent;
  };
  // Null becomes an object, and a value that is not an object is kept under _invalid_args. Blanks
  // around the action name do not hide it. An include_screenshot already present is overwritten in
  // its place, while a new one goes last, which the text comparison would show. Other actions keep
  // their arguments untouched, even null.
  const Case cases[] = {
      {"get_window_state", "null", R"({"include_screenshot":false})"},
      {"get_window_state", "5", R"({"_invalid_args":5,"include_screenshot":false})"},
      {" get_window_state ", R"({"include_screenshot":true,"pid":1})", R"({"include_screenshot":false,"pid":1})"},
      {"get_window_state", R"({"pid":1})", R"({"pid":1,"include_screenshot":false})"},
      {"click", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.args);
    EXPECT_EQ(base::to_compact(apply_non_vision_computer_args(c.action, base::Json::parse(c.args))), c.sent);
  }
}

}  // namespace
}  // namespace agent::tools::desktop

namespace agent::tools::desktop {
namespace {

using test_support::FakeComputerHost;
using test_support::FakeDesktop;

// Tool media for outputs without images: the host's texts joined, nothing
// stored.
MediaPort text_media() {
  MediaPort media;
  // Passes the whole output through as text with an empty image list.
  media.take_images = [](std::string_view output) { return MediaImages{std::string(output), {}}; };
  media.build_from_images = [](base::Json value, const std::vector<MediaImage>&) { return base::to_compact(value); };
  media.build_hybrid = [](base::Json value, const std::vector<std::pair<std::string, std::string>>&) {
    return base::to_compact(value);
  };
  media.strip_images = [](std::string_view output) { return std::string(output); };
  // Two text items "a" and "b" give "a", a line break and "b"; items of other types are left out.
  media.content_to_text = [](const std::vector<base::Json>& items) {
    std::string out;
    for (const base::Json& item : items) {
      // The object check comes first, so value() is asked only of objects.
      if (item.is_object() && item.value("type", "") == "text")
        out += (out.empty() ? "" : "\n") + item.value("text", "");
    }
    return out;
  };
  return media;
}

// The tool over the fake host, with the run's gate asking the test manager.
class ComputerToolTest : public ComputerGateTest {
 protected:
  // Notes is the active app, with pid 30 and window 9, and the tests aim their input at it.
  // Approval defaults to "allowed", so tests about other things get past the gate without setting
  // a reply.
  void SetUp() override {
    host_.with_desktop([](FakeDesktop& d) {
      d.add_app({.name = "Notes", .bundle_id = "com.apple.Notes", .pid = 30, .active = true});
      d.add_app({.name = "Mail", .bundle_id = "com.apple.mail", .pid = 10});
      d.add_window({.pid = 30, .window_id = 9, .title = "Draft", .app_name = "Notes"});
    });
    manager_.set_default("AuthorizeComputerApp", Reply::message(answer("allowed")));
  }

  // Builds a tool with a new gate, so approvals remembered by an earlier tool do not carry over.
  // The gate takes checkpoints_ as it stands now, and the wait function refers to the fixture's
  // clock, so the tool must not outlive the fixture.
  ComputerDispatchTool make_tool(bool vision = true) {
    auto connection = computer_use::ComputerHttpMcpTransport::with_endpoint(
        computer_use::BridgeEndpoint{host_.url(), host_.token()}, std::nullopt, clock_,
        [this](base::Nanos d) -> runtime::Task<void> {
          // Waits move the manual clock forward instead of sleeping, so settle waits pass at once
          // in real time.
          clock_.advance(d);
          co_return;
        });
    auto pipeline = computer_use::ComputerCallPipeline::make(std::move(connection), make());
    std::vector<std::string> actions;
    // Hands over the whole catalog and leaves the choice to the constructor, which drops what a
    // model without images may not use.
    for (const auto& tool : mcp::computer_catalog::load().tools) actions.push_back(tool.name);
    return ComputerDispatchTool(std::move(pipeline), vision, std::move(actions), {}, text_media());
  }

  ToolResult run(const ComputerDispatchTool& tool, const std::string& arguments) {
    return runtime::testing::run([&]() { return tool.call(arguments); });
  }

  // Counts from the start of the test; clearing the host's requests does not reset it.
  size_t asked() const { return manager_.requests("AuthorizeComputerApp").size(); }

  base::ManualClock clock_;
  FakeComputerHost host_;
};

// Follows one click through the whole tool for each kind of approval. A denial and a pause both
// come back as errors, told apart by their result class, and in neither case does the click reach
// the host.
TEST_F(ComputerToolTest, HowAnApprovalEndsTheCall) {
  struct Case {
    const char* name;
    Reply reply;
    llm::ToolResultClass result_class;
    bool ok;
    std::string text;
    size_t checkpoints;
  };
  const Case cases[] = {
      {"allowed", Reply::message(answer("allowed")), llm::ToolResultClass::Normal, true, "", 0},
      {"denied: a result, nothing runs", Reply::message(answer("denied", "", "admin", "No.")),
       llm::ToolResultClass::Denied, false,
       "Tool call denied (admin): No. Do not try to reach Notes another way; tell the user.", 0},
      {"paused", Reply::message(answer("paused", "tc-4")), llm::ToolResultClass::Paused, false, kMarker + "tc-4", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is shared by the cases, so the click of the allowed case would otherwise be counted
    // in the next one.
    host_.clear_requests();
    manager_.set_default("AuthorizeComputerApp", c.reply);
    checkpoints_ = std::make_shared<RecordingCheckpoints>();
    // A new tool for each case is essential: the gate of the first case remembers Notes as allowed
    // and would never ask for the denied or paused reply.
    ComputerDispatchTool tool = make_tool();
    ToolResult r = run(tool, R"({"action":"click","args":{"pid":30,"x":5,"y":5}})");
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(host_.tool_calls("click").size(), c.ok ? 1u : 0u);
    EXPECT_EQ(checkpoints_->written.size(), c.checkpoints);
    if (!r) {
      EXPECT_EQ(r.error().result_class(), c.result_class);
      EXPECT_EQ(r.error().payload(), c.text);
    }
  }
}

TEST_F(ComputerToolTest, AStackAsksOncePerAppAndSettlesBetweenMutatingSteps) {
  ComputerDispatchTool tool = make_tool();
  // The pid and window_id stand beside `actions`, not in the steps, yet they have to reach each
  // step, since input in a stack is refused without a pid.
  const std::string stack =
      R"({"actions":[{"action":"click","args":{"x":1,"y":1}},{"action":"click","args":{"x":2,"y":2}},)"
      R"({"action":"press_key","args":{"key":"return"}}],"pid":30,"window_id":"9"})";
  ToolResult r = run(tool, stack);
  ASSERT_TRUE(r) << r.error().display();
  // Three steps on one app make a single question.
  EXPECT_EQ(asked(), 1u);
  const base::Json body = base::Json::parse(*r);
  ASSERT_EQ(body["results"].size(), 3u) << *r;
  EXPECT_FALSE(body.contains("stopped")) << *r;
  // A settle wait reads the window between the steps, never after the last.
  const auto requests = host_.requests();
  std::vector<std::string> order;
  for (const auto& q : requests) {
    if (q.tool == "click" || q.tool == "press_key") order.push_back(q.tool);
    // A wait may read the window several times, so a run of reads is noted once. Only the order is
    // compared, not the number of reads.
    if (q.tool == "get_window_state" && (order.empty() || order.back() != "read")) order.push_back("read");
  }
  // The first and the last read belong to the effect checks: both disappear below once those are
  // switched off.
  EXPECT_EQ(order, (std::vector<std::string>{"read", "click", "read", "click", "read", "press_key", "read"}));

  // Without effect checks the reads left are the settle waits: between the
  // steps only, and none when the switch is off.
  test_support::ScopedEnvVar effect("NIVRA_COMPUTER_EFFECT_CHECK", "off");
  struct Settle {
    std::optional<std::string> flag;
    std::vector<std::string> order;
  };
  // With no value given for the switch, settling is on. The value " OFF " shows that blanks and
  // case are ignored when it is read.
  const Settle settles[] = {
      {std::nullopt, {"click", "read", "click", "read", "press_key"}},
      {" OFF ", {"click", "click", "press_key"}},
  };
  for (const Settle& c : settles) {
    test_support::ScopedEnvVar settle("NIVRA_COMPUTER_STACK_SETTLE", c.flag);
    // Forgets the earlier runs, so that the order seen is that of this stack alone.
    host_.clear_requests();
    ASSERT_TRUE(run(tool, stack));
    std::vector<std::string> seen;
    for (const auto& q : host_.requests()) {
      if (q.tool == "click" || q.tool == "press_key") seen.push_back(q.tool);
      if (q.tool == "get_window_state" && (seen.empty() || seen.back() != "read")) seen.push_back("read");
    }
    EXPECT_EQ(seen, c.order);
  }

  // A second call on the same app asks nobody.
  ASSERT_TRUE(run(tool, R"({"action":"click","args":{"pid":30,"x":5,"y":5}})"));
  // Still one question after three stacks and a single click, because they all go through the same
  // tool and so the same gate.
  EXPECT_EQ(asked(), 1u);
}

TEST_F(ComputerToolTest, StackChecksComeBeforeAnyStep) {
  ComputerDispatchTool tool = make_tool();
  // The first step is complete and the second lacks its pid. The stack is refused as a whole: the
  // first click is not sent, and the user is not asked about an app for a call that cannot run.
  ToolResult r = run(tool, R"({"actions":[{"action":"click","args":{"pid":30,"x":1,"y":1}},)"
                           R"({"action":"click","args":{"x":2,"y":2}}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(),
            "actions[1] (click): input inside a stack needs `pid` (and `window_id`); the frontmost app can change "
            "between steps");
  EXPECT_TRUE(host_.tool_calls("click").empty());
  EXPECT_EQ(asked(), 0u);

  // An action not offered stops the stack at its step; the call succeeds.
  ToolResult stopped = run(tool, R"({"actions":[{"action":"list_apps"},{"action":"rm_rf"}]})");
  ASSERT_TRUE(stopped) << stopped.error().display();
  const base::Json body = base::Json::parse(*stopped);
  // Here the failure comes during the run, so it is reported inside a successful result. The index
  // counts from zero: list_apps is step 0 and rm_rf is step 1.
  EXPECT_EQ(body["stopped"], true);
  EXPECT_EQ(body["failed_index"], 1);
  // dump() escapes the quotes inside the message again, so the expected text has backslashes
  // before them.
  EXPECT_THAT(body.dump(),
              ::testing::HasSubstr(R"(actions[1] (rm_rf): computer: invalid action \"rm_rf\"; use one of: )"));
}

// The catalog is handed over in full, but for a model without images zoom is no longer offered, so
// it is refused by name before the host sees it.
TEST_F(ComputerToolTest, WithoutImages) {
  ComputerDispatchTool tool = make_tool(false);
  ToolResult zoom = run(tool, R"({"action":"zoom","args":{"pid":30}})");
  ASSERT_FALSE(zoom);
  EXPECT_TRUE(zoom.error().payload().starts_with("computer: invalid action \"zoom\"; use one of: "))
      << zoom.error().payload();
  ASSERT_TRUE(
      run(tool, R"({"action":"get_window_state","args":{"pid":30,"window_id":"9","include_screenshot":true}})"));
  const auto reads = host_.tool_calls("get_window_state");
  ASSERT_FALSE(reads.empty());
  // The model asked for a screenshot with true; the value that reaches the host is false.
  EXPECT_EQ(reads.back().arguments["include_screenshot"], false);
  EXPECT_TRUE(host_.tool_calls("zoom").empty());
}

// An error reported by the host ends a single action as an error with the host's text in it. Its
// class is Normal, which keeps it apart from a denial and from a pause.
TEST_F(ComputerToolTest, AHostFailureIsTheStepsError) {
  ComputerDispatchTool tool = make_tool();
  host_.push_tool_reply("list_apps", test_support::FakeHostReply::tool_text("driver offline", true));
  ToolResult r = run(tool, R"({"action":"list_apps"})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().payload(), ::testing::HasSubstr("driver offline"));
  EXPECT_EQ(r.error().result_class(), llm::ToolResultClass::Normal);
}

}  // namespace
}  // namespace agent::tools::desktop
