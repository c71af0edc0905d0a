// The computer tool's app gate against the in-process test manager: the
// answers it acts on, one question per app and call, approvals remembered
// for the run, and pauses that publish their event and write their
// checkpoint (or fail when it cannot be written).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/desktop/computer_gate.h"
#include "agent/tools/frame/paused_event.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace agent::tools::desktop {
namespace {

using computer_use::AppGateOutcome;
using computer_use::AppTarget;
using test_support::Reply;

const std::string kMarker = "\x01nivra.paused:";

class RecordingCheckpoints final : public PauseCheckpoints {
 public:
  runtime::Task<base::Result<void>> write(PausedCall call) override {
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

proto::AuthorizeComputerAppResult answer(std::string status, std::string tool_call_id = "", std::string code = "",
                                         std::string message = "") {
  proto::AuthorizeComputerAppResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  r.set_decision_code(std::move(code));
  r.set_message(std::move(message));
  return r;
}

class ComputerGateTest : public ::testing::Test {
 protected:
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }

  std::shared_ptr<ComputerAppGate> make() {
    return std::make_shared<ComputerAppGate>(client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_);
  }

  AppGateOutcome authorize(ComputerAppGate& gate, std::vector<std::pair<AppTarget, std::string>> targets,
                           std::string args = R"({"action":"click"})") {
    return runtime::testing::run([&]() { return gate.authorize(targets, args); });
  }

  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  std::shared_ptr<RecordingCheckpoints> checkpoints_ = std::make_shared<RecordingCheckpoints>();
};

const AppTarget kMail{"com.apple.mail", "Mail"};
const AppTarget kNotes{"com.apple.Notes", "Notes"};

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
    test_support::FakeWorkspaceManager manager;
    client_ = test_support::fake_manager_client(manager);
    checkpoints_ = std::make_shared<RecordingCheckpoints>();
    manager.set_default("AuthorizeComputerApp", c.reply);
    auto gate = make();
    const AppGateOutcome out = authorize(*gate, {{kMail, "click"}}, R"({"action":"click","args":{"pid":10}})");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.text);
    const auto sent = manager.requests_as<proto::AuthorizeComputerAppRequest>("AuthorizeComputerApp");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].app_key(), "com.apple.mail");
    EXPECT_EQ(sent[0].app_name(), "Mail");
    EXPECT_EQ(sent[0].action(), "click");
    EXPECT_EQ(manager.requests("AuthorizeComputerApp")[0].metadata_value("x-session-id"), "sess-1");
    EXPECT_EQ(gate->is_allowed("com.apple.mail"), c.kind == K::Allowed);
    const auto events = manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    ASSERT_EQ(events.size(), c.pauses ? 1u : 0u);
    ASSERT_EQ(checkpoints_->written.size(), c.pauses ? 1u : 0u);
    if (!c.pauses) continue;
    EXPECT_EQ(events[0].event(), paused_tool_event_json("sess-1", "am-1", "tc-9", "computer",
                                                        R"({"action":"click","args":{"pid":10}})",
                                                        "waiting_approval"));
    const PausedCall& paused = checkpoints_->written[0];
    EXPECT_EQ(paused.kind, "computer");
    EXPECT_EQ(paused.tool_call_id, "tc-9");
    EXPECT_EQ(paused.run.session_id, "sess-1");
    EXPECT_EQ(paused.run.assistant_message_id, "am-1");
    EXPECT_EQ(paused.run.user_message_id, "um-1");
  }
}

TEST_F(ComputerGateTest, AFailedRequestNamesTheApp) {
  manager_.set_default("AuthorizeComputerApp", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "nope"));
  auto gate = make();
  const AppGateOutcome out = authorize(*gate, {{kMail, "click"}, {kNotes, "click"}});
  EXPECT_EQ(out.kind, AppGateOutcome::Kind::Failed);
  EXPECT_TRUE(out.text.starts_with("computer: approval check failed for Mail: ")) << out.text;
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 1u);
}

TEST_F(ComputerGateTest, EachAppIsAskedOncePerCallAndAllowedForTheRun) {
  manager_.set_default("AuthorizeComputerApp", Reply::message(answer("allowed")));
  auto gate = make();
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
  manager_.push("AuthorizeComputerApp", Reply::message(answer("denied")));
  EXPECT_EQ(authorize(*other, {{kNotes, "click"}, {kMail, "click"}}).kind, AppGateOutcome::Kind::Denied);
  EXPECT_EQ(manager_.requests("AuthorizeComputerApp").size(), 3u);
  EXPECT_FALSE(other->is_allowed("com.apple.mail"));
}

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
