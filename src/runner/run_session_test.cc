// One whole run against the fake manager, with a run task that plays a
// script of events: the road of a plain answer, the three windows a stop can
// reach a run in, and the resume roads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "config/test_env.h"
#include "runner/agent_runner.h"
#include "runner/queued_run_events.h"
#include "runtime/notify.h"
#include "runtime/testing.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using test_support::FakeWorkspaceManager;
using test_support::Reply;
namespace ev = run_event;

runtime::Task<void> no_wait(base::Nanos) { co_return; }

ev::Done done(std::string text) {
  ev::Done d;
  d.final_text = std::move(text);
  d.input_tokens = 3;
  d.output_tokens = 2;
  return d;
}

// When the scripted run task asks for a stop, relative to its events.
enum class StopAt { never, during_start, after_events };

class RunSessionTest : public ::testing::Test {
 protected:
  RunSessionTest() {
    env_.set("SECURE", "0");
    env_.set("WORKSPACE_ROOT", root_.path().string());
    manager::client::ClientOptions options;
    options.retry_sleep = no_wait;
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(fake_.address(), "tok-1", options);
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    runner_ = AgentRunner::create(std::move(*client), config::Config{});
    runner_->set_run_starter([this](RunStart start) { return start_run(std::move(start)); });
  }

  runtime::Task<StartedRun> start_run(RunStart start) {
    prompts_.push_back(std::get<llm::TextPart>(std::get<llm::UserMessage>(start.prompt).content.at(0)).text);
    starts_ += 1;
    if (stop_at_ == StopAt::during_start) runner_->aborts()->abort(start.session_id);
    auto [tx, rx] = runtime::make_bounded_queue<RunEvent>(1024);
    auto task = runtime::spawn(start.executor, play(std::move(tx), start.session_id));
    auto abort = task.abort_handle();
    co_return StartedRun{std::make_unique<QueuedRunEvents<RunEvent>>(std::move(rx), abort,
                                                                      [](RunEvent e) { return e; }),
                         abort};
  }

  runtime::Task<void> play(runtime::Sender<RunEvent> tx, std::string session_id) {
    for (RunEvent& e : script_) co_await tx.send(std::move(e));
    if (stop_at_ == StopAt::after_events) {
      runner_->aborts()->abort(session_id);
      runtime::Notify never;
      co_await never.wait();
    }
  }

  SessionTurn turn() {
    SessionTurn t;
    t.session.key = "sess-1";
    t.session_id = "sess-1";
    t.message_id = "user-1";
    t.assistant_id = "asst-1";
    t.prompt = "hello";
    t.user_id = "u-1";
    t.model = "thinking:gpt-4o";
    return t;
  }

  base::Result<RunOutcome> run(SessionTurn t) {
    return runtime::testing::run([&]() -> runtime::Task<base::Result<RunOutcome>> {
      runner_->aborts()->begin_start(t.session_id);
      if (stop_before_) runner_->aborts()->abort(t.session_id);
      co_return co_await runner_->run_session(std::move(t));
    });
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      std::string m = r.method;
      if (m == "UpdateMessageStatus") m += ":" + r.as<proto::UpdateMessageStatusRequest>().status();
      out.push_back(m);
    }
    return out;
  }

  void pause_checkpoint(std::string kind) {
    agent::checkpoint::PauseCheckpoint cp;
    cp.session_id = "sess-1";
    cp.assistant_message_id = "asst-1";
    cp.tool_call_id = "call-9";
    cp.kind = std::move(kind);
    ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root_.path(), cp));
  }
  bool checkpoint_exists() const {
    auto cp = agent::checkpoint::load_checkpoint_at(root_.path(), "sess-1");
    return cp && *cp;
  }
  proto::GetToolCallResultResponse row(std::string status, std::string summary = "") {
    proto::GetToolCallResultResponse r;
    r.set_found(true);
    r.set_status(std::move(status));
    r.set_result_summary(std::move(summary));
    return r;
  }

  config::test::ScopedEnv env_;
  test_support::TempDir root_;
  FakeWorkspaceManager fake_;
  std::shared_ptr<AgentRunner> runner_;
  std::vector<RunEvent> script_;
  StopAt stop_at_ = StopAt::never;
  bool stop_before_ = false;
  int starts_ = 0;
  std::vector<std::string> prompts_;
};

TEST_F(RunSessionTest, APlainAnswerGoesThroughSetUpStartAndDrain) {
  proto::RevealPiiResponse tokens;
  (*tokens.mutable_values())["u-1"] = "[PERSON_1]";
  fake_.push("PersonTokens", Reply::message(tokens));
  script_ = {ev::Text{"Hi "}, ev::Text{"there"}, done("Hi there")};

  auto outcome = run(turn());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->session);
  EXPECT_FALSE(outcome->requeue_message);
  std::vector<std::string> m = methods();
  ASSERT_EQ(m.size(), 6u);
  std::sort(m.begin(), m.begin() + 2);  // the two set-up lookups overlap
  EXPECT_EQ(m, (std::vector<std::string>{"GetModelInfo", "ListSkills", "PersonTokens", "CreateAgentRun",
                                         "FinalizeMessage", "UpdateMessageStatus:done"}));
  EXPECT_EQ(fake_.requests_as<proto::GetModelInfoRequest>("GetModelInfo").at(0).model(), "gpt-4o");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0], "@u-1 ([PERSON_1]): hello");
  EXPECT_EQ(outcome->session->messages.back().content, "Hi there");
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / ".nivra" / "scratch" / "sess-1"));
}

TEST_F(RunSessionTest, AStopReachesTheRunInEachOfItsThreeWindows) {
  struct Case {
    const char* name;
    bool stop_before;
    StopAt stop_at;
    int starts;
    std::string content;  // of the "stopped" assistant message
  };
  const std::vector<Case> cases = {
      {"before the start check", true, StopAt::never, 0, ""},
      {"between the check and registration", false, StopAt::during_start, 1, ""},
      {"after registration", false, StopAt::after_events, 1, "partial"},
  };
  for (const Case& c : cases) {
    FakeWorkspaceManager fake;  // fresh records per window
    manager::client::ClientOptions options;
    options.retry_sleep = no_wait;
    runner_ = AgentRunner::create(
        std::move(*manager::WorkspaceManagerClient::connect_lazy_with_token(fake.address(), "tok-1", options)),
        config::Config{});
    runner_->set_run_starter([this](RunStart start) { return start_run(std::move(start)); });
    starts_ = 0;
    stop_before_ = c.stop_before;
    stop_at_ = c.stop_at;
    script_ = {ev::Text{"partial"}, RunEvent{ev::ToolCall{base::Json::object(), "c1", "bash"}}};

    auto outcome = run(turn());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_FALSE(outcome->session) << c.name;
    EXPECT_EQ(starts_, c.starts) << c.name;
    auto updates = fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
    ASSERT_EQ(updates.size(), 1u) << c.name;
    EXPECT_EQ(updates[0].status(), "stopped") << c.name;
    EXPECT_EQ(updates[0].content(), c.content) << c.name;
    auto ends = fake.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_NE(ends[0].event().find(R"("success":false,"error":"stopped")"), std::string::npos) << c.name;
    if (c.stop_at == StopAt::after_events) {
      auto runs = fake.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.back().content(), "partial");
      EXPECT_EQ(runs.back().steps_size(), 2);  // the text and the pending call
    }
  }
}

TEST_F(RunSessionTest, ResumeRoads) {
  struct Case {
    const char* name;
    std::string kind;
    std::optional<Reply> answer;  // nullopt: the call fails
    bool starts;
    bool requeue;
    bool checkpoint_stays;
    std::string prompt_or_stop;  // the run's prompt, or the stopped message's text
  };
  std::vector<Case> cases;
  cases.push_back({"completed ask continues", "ask", Reply::message(row("completed", "yes")), true, false, false,
                   "The user answered the previous `ask` tool call with: \"yes\". Treat these answers as final. Do "
                   "not ask again or request confirmation. Proceed with the task immediately."});
  cases.push_back({"denied continues", "run_tool", Reply::message(row("denied")), true, false, false,
                   "The user denied this tool call. Continue accordingly."});
  cases.push_back({"a failed lookup leaves the message queued", "ask", std::nullopt, false, true, true, ""});
  cases.push_back({"still pending ends quietly", "ask", Reply::message(row("executing")), false, false, true, ""});
  cases.push_back({"unknown row stops the turn visibly", "ask", Reply::message(proto::GetToolCallResultResponse{}),
                   false, false, true, std::string(kResumeFailedText)});
  cases.push_back({"unexpected status stops the turn visibly", "ask", Reply::message(row("Completed", "yes")), false,
                   false, true, std::string(kResumeFailedText)});
  for (const Case& c : cases) {
    FakeWorkspaceManager fake;
    manager::client::ClientOptions options;
    options.retry_sleep = no_wait;
    runner_ = AgentRunner::create(
        std::move(*manager::WorkspaceManagerClient::connect_lazy_with_token(fake.address(), "tok-1", options)),
        config::Config{});
    runner_->set_run_starter([this](RunStart start) { return start_run(std::move(start)); });
    prompts_.clear();
    if (c.answer) {
      fake.push("GetToolCallResult", *c.answer);
    } else {
      fake.set_default("GetToolCallResult", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "nope"));
    }
    pause_checkpoint(c.kind);
    script_ = {done("ok")};

    auto outcome = run(turn());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_EQ(outcome->requeue_message, c.requeue) << c.name;
    EXPECT_EQ(checkpoint_exists(), c.checkpoint_stays) << c.name;
    auto asked = fake.requests_as<proto::GetToolCallResultRequest>("GetToolCallResult");
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked[0].tool_call_id(), "call-9");
    if (c.starts) {
      ASSERT_EQ(prompts_.size(), 1u) << c.name;
      EXPECT_EQ(prompts_[0], c.prompt_or_stop) << c.name;
      EXPECT_EQ(fake.requests_as<proto::GetAgentRunRequest>("GetAgentRun").size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(prompts_.empty()) << c.name;
      auto updates = fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
      if (c.prompt_or_stop.empty()) {
        EXPECT_TRUE(updates.empty()) << c.name;
      } else {
        ASSERT_EQ(updates.size(), 1u) << c.name;
        EXPECT_EQ(updates[0].status(), "stopped");
        EXPECT_EQ(updates[0].content(), c.prompt_or_stop);
      }
    }
    (void)agent::checkpoint::clear_checkpoint_at(root_.path(), "sess-1");
  }
}

}  // namespace
}  // namespace runner
