// The run hooks of a built agent, driven through the real agent loop by a
// scripted model: what the model is sent turn after turn.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/build/agent_build.h"
#include "agent/turn_recovery/final_turn.h"
#include "agent/turn_recovery/turn_recovery.h"
#include "config/test_env.h"
#include "llm/agent_run.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_completion_model.h"

namespace agent::build {
namespace {

using test_support::ScriptedCompletionModel;
using test_support::ScriptedReply;

// A tool that answers "done: <arguments>" and remembers its calls.
class RecordingTool final : public tools::AgentTool {
 public:
  explicit RecordingTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "records its calls"; }
  bool parallel_safe() const override { return false; }
  base::Json parameters() const override { return base::Json{{"type", "object"}}; }
  // The record is the arguments as compact text inside the `any`. `call_record` casts it back to
  // exactly `std::string`, so the two must change together or the cast throws.
  std::expected<std::any, std::string> read_record(const base::Json& arguments) const override {
    return std::any(base::to_compact(arguments));
  }
  runtime::Task<tools::ToolResult> call_record(std::any record, llm::ToolCallContext) override {
    calls.push_back(std::any_cast<std::string>(record));
    co_return "done: " + calls.back();
  }
  // In call order and public, so a test can check both that the tool ran and what it was given.
  std::vector<std::string> calls;

 private:
  std::string name_;
};

// What a test can see of a finished run. `final_text` and `error` stay unset unless the matching
// item arrives, which keeps an empty final answer apart from none at all.
struct RunEnd {
  std::vector<llm::RunItem> items;
  size_t retries = 0;
  std::optional<std::string> final_text;
  std::optional<std::string> error;
};

// Builds an agent around a scripted model and two recording tools. A test pushes the replies in
// turn order, adjusts `record` if needed, calls `run()` once, and then reads the requests the
// model was sent.
class RunHooksTest : public ::testing::Test {
 protected:
  RunHooksTest() {
    record = AgentBuild::defaults();
    record.browser_surface = false;
    record.tools = {ask, todo};
  }

  // Builds the agent from `record` and runs it to its end.
  RunEnd run() {
    // The coroutine reads the fixture through references held in the lambda. That works because
    // the lambda lives until the outer call has returned the finished `RunEnd`.
    return runtime::testing::run([&]() -> runtime::Task<RunEnd> {
      // The wrapper gets the shared pointer, so `model` still gives the tests the recorded
      // requests after the run.
      vision::VisionExpandingModel built_model = vision::VisionExpandingModel::with_vision_support(model, true);
      const config::Config config;
      // `record` is moved away here, so a test must finish its settings before `run()` and cannot
      // run the same fixture twice.
      BuiltAgent built =
          co_await build_agent(std::move(record), sandbox::Sandbox(false, {}), std::move(built_model), config, "");
      llm::AgentRun agent_run(std::move(built.spec), llm::user_text("please help"), {});
      RunEnd end;
      while (auto item = co_await agent_run.next()) {
        if (std::holds_alternative<llm::RunTurnRetried>(*item)) ++end.retries;
        if (auto* done = std::get_if<llm::RunFinalResponse>(&*item)) end.final_text = done->text;
        if (auto* failed = std::get_if<llm::RunError>(&*item)) end.error = failed->message;
        // Moved last, because `done` and `failed` point into the item.
        end.items.push_back(std::move(*item));
      }
      co_return end;
    });
  }

  // The text the model was given as the result of `call_id` in request `n`.
  std::optional<std::string> tool_result_in(size_t n, const std::string& call_id) const {
    // `at` throws when the run made fewer than `n` + 1 requests, so a short run fails the test
    // instead of reading past the end.
    for (const llm::Message& message : model->requests().at(n).messages) {
      const auto* user = std::get_if<llm::UserMessage>(&message);
      if (user == nullptr) continue;
      for (const llm::UserPart& part : user->content) {
        const auto* result = std::get_if<llm::ToolResultPart>(&part);
        // Requests carry the earlier conversation too, so results of other calls are skipped by
        // their id.
        if (result == nullptr || result->call_id != call_id) continue;
        std::string text;
        // Text parts are joined with nothing between them, and other kinds of content are left
        // out.
        for (const auto& content : result->content) {
          if (const auto* t = std::get_if<llm::TextPart>(&content)) text += t->text;
        }
        return text;
      }
    }
    return std::nullopt;
  }

  // The text of the last message of request `n` when it is a user text.
  std::string last_user_text(size_t n) const {
    const llm::Message& last = model->requests().at(n).messages.back();
    const auto* user = std::get_if<llm::UserMessage>(&last);
    if (user == nullptr || user->content.empty()) return {};
    // Only the last part counts: a message that ends in a tool result gives an empty string, even
    // if text stands before it.
    const auto* text = std::get_if<llm::TextPart>(&user->content.back());
    return text == nullptr ? std::string() : text->text;
  }

  std::shared_ptr<ScriptedCompletionModel> model = std::make_shared<ScriptedCompletionModel>();
  std::shared_ptr<RecordingTool> ask = std::make_shared<RecordingTool>("ask");
  std::shared_ptr<RecordingTool> todo = std::make_shared<RecordingTool>("todo");
  AgentBuild record;
};

// The four replies are nothing, blanks, reasoning only, and nothing again. The first three each
// cost a retry, which shows that neither white space nor reasoning counts as an answer. The fourth
// ends the run with an empty text and no error.
TEST_F(RunHooksTest, ThreeEmptyTurnsAreRetriedAndTheFourthIsAccepted) {
  // Made before the run so that it is there to capture the three retry messages.
  telemetry::CaptureSink sink;
  model->push(ScriptedReply().finish());
  model->push(ScriptedReply().text("  \n").finish());
  model->push(ScriptedReply().reasoning_block("thinking only").finish());
  model->push(ScriptedReply().finish());
  const RunEnd end = run();
  EXPECT_EQ(model->request_count(), 4u);
  EXPECT_EQ(end.retries, 3u);
  ASSERT_TRUE(end.final_text.has_value());
  EXPECT_EQ(*end.final_text, "");
  EXPECT_EQ(sink.count("final response was empty, retrying the turn"), 3u);
}

TEST_F(RunHooksTest, AnEmptyTurnRetriedThenAnswered) {
  model->push(ScriptedReply().finish());
  model->push(ScriptedReply().text("Here you go.").finish());
  const RunEnd end = run();
  EXPECT_EQ(end.retries, 1u);
  EXPECT_EQ(end.final_text, "Here you go.");
  // A plain retry forgets the empty reply: the second request is the first again.
  EXPECT_EQ(model->requests()[1].messages, model->requests()[0].messages);
}

// The call says "ASK" while the tool is registered as "ask". The arguments must arrive unchanged,
// and the result must go back under the id of the original call.
TEST_F(RunHooksTest, AMiscasedToolNameRunsTheRealTool) {
  model->push(ScriptedReply().tool_call("c1", "ASK", R"({"q":1})").finish());
  model->push(ScriptedReply().text("Asked.").finish());
  const RunEnd end = run();
  EXPECT_EQ(ask->calls, std::vector<std::string>{R"({"q":1})"});
  EXPECT_EQ(tool_result_in(1, "c1"), R"(done: {"q":1})");
  EXPECT_EQ(end.final_text, "Asked.");
}

// The bad call is answered as a tool result and the run goes on to a second turn. The list is in
// alphabetical order and mixes the two recording tools with those the build adds itself.
TEST_F(RunHooksTest, AnUnknownToolGetsTheListOfTools) {
  model->push(ScriptedReply().tool_call("c1", "browse", "{}").finish());
  model->push(ScriptedReply().text("Sorry.").finish());
  run();
  EXPECT_TRUE(ask->calls.empty());
  EXPECT_EQ(
      tool_result_in(1, "c1"),
      "There is no tool named `browse` in this run. Available tools: ask, bash, edit, find_files, grep, list_dir, load_skill, read, search_skills, todo, write.");
}

// Two of the three steps are still pending when the model says "All done!", so that answer is held
// back and the open steps are named in their order. The third reply is accepted with the same
// steps open, so the model is sent back once and not for ever.
TEST_F(RunHooksTest, OpenChecklistStepsSendTheFinalAnswerBackOnce) {
  model->push(
      ScriptedReply()
          .tool_call("c1", "todo",
                     R"({"todos":[{"content":"Read the data","status":"completed"},)"
                     R"({"content":"Chart it","status":"pending"},{"content":"Write it up","status":"pending"}]})")
          .finish());
  model->push(ScriptedReply().text("All done!").finish());
  model->push(ScriptedReply().text("Still all done.").finish());
  const RunEnd end = run();
  ASSERT_EQ(model->request_count(), 3u);
  EXPECT_EQ(end.retries, 1u);
  EXPECT_EQ(end.final_text, "Still all done.");
  EXPECT_EQ(last_user_text(2), turn_recovery::send_back_message({"Chart it", "Write it up"}));
  // The held-back reply stays in front of the send-back message.
  const auto& messages = model->requests()[2].messages;
  // Guards the `size() - 2` below, which would wrap round to a huge index on a shorter list.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(std::get<llm::AssistantMessage>(messages[messages.size() - 2]).text(), "All done!");
}

// Requests 0 and 1 are ordinary turns that call a tool. Request 2 is turn 3 of 4, so it already
// forbids tools and ends with the final-turn message; the text reply then ends the run and turn 4
// is not used.
TEST_F(RunHooksTest, TheLastTurnsGoOutWithoutToolsAndAskForAReport) {
  record.max_turns = 2;  // limit 4: turns 3 and 4 are the last
  model->push(ScriptedReply().tool_call("c1", "ask", "{}").finish());
  model->push(ScriptedReply().tool_call("c2", "ask", "{}").finish());
  model->push(ScriptedReply().text("Here is where things stand.").finish());
  const RunEnd end = run();
  ASSERT_EQ(model->request_count(), 3u);
  for (size_t n : {0u, 1u}) {
    // An unset choice passes as well: these turns only must not forbid tools.
    const auto& choice = model->requests()[n].tool_choice;
    EXPECT_TRUE(!choice || choice->kind != llm::ToolChoice::Kind::None) << n;
  }
  const llm::CompletionRequest& last = model->requests()[2];
  ASSERT_TRUE(last.tool_choice.has_value());
  EXPECT_EQ(last.tool_choice->kind, llm::ToolChoice::Kind::None);
  // The tools are still described in the request; it is the choice of None that keeps the model
  // from calling them.
  EXPECT_FALSE(last.tools.empty());
  EXPECT_EQ(last_user_text(2), std::string(turn_recovery::kFinalTurnMessage));
  EXPECT_EQ(end.final_text, "Here is where things stand.");
}

// Steering through the loop, against the test manager.
proto::SessionMessages queue_with(std::string id, std::string content) {
  proto::SessionMessages q;
  proto::Message* m = q.add_messages();
  m->set_id(std::move(id));
  m->set_role("user");
  m->set_content(std::move(content));
  m->set_user_id("u-1");
  return q;
}

// Adds a steering hook that talks to a fake manager. Tests push the manager's replies before the
// run, then compare the status updates it received with what the hook still counts as unread.
class SteeringRunTest : public RunHooksTest {
 protected:
  SteeringRunTest() {
    env_.set("SECURE", "0");
    auto client = test_support::fake_manager_client(fake_);
    // Kept as a second client, since the first is moved into the hook below.
    client_.emplace(client);
    steering::SteeringHook::Options hook_options;
    hook_options.session_id = "sess-1";
    hook_options.in_reply_to = "user-1";
    hook_options.assistant_id = "asst-1";
    hook_options.clock = &clock_;
    steering_ = std::make_shared<steering::SteeringHook>(std::move(client), std::move(hook_options));
    // The fixture keeps its own pointer because `run()` moves `record` away, and the tests
    // question the hook after the run.
    record.steering = steering_;
  }

  std::vector<proto::UpdateMessageStatusRequest> updates() const {
    return fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
  }

  manager::WorkspaceManagerClient steering_client() const { return *client_; }

  config::test::ScopedEnv env_;
  test_support::FakeWorkspaceManager fake_;
  std::optional<manager::WorkspaceManagerClient> client_;
  base::ManualClock clock_;
  std::shared_ptr<steering::SteeringHook> steering_;
};

// The queued message is added to the result of call c1, after a blank line and the notice, and not
// sent as a separate user message. One update marks it "done" and records the reply it was steered
// into.
TEST_F(SteeringRunTest, AMessageQueuedDuringAToolCallReachesTheNextRequest) {
  fake_.push("GetPendingMessages", test_support::Reply::message(queue_with("m-2", "use the March numbers")));
  model->push(ScriptedReply().tool_call("c1", "ask", "{}").finish());
  model->push(ScriptedReply().text("Using March.").finish());
  const RunEnd end = run();
  EXPECT_EQ(end.final_text, "Using March.");
  EXPECT_EQ(tool_result_in(1, "c1"),
            "done: {}\n\n" + std::string(steering::kSteeringNotice) + "\n@u-1: use the March numbers");
  const auto claims = updates();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].message_id(), "m-2");
  EXPECT_EQ(claims[0].status(), "done");
  EXPECT_EQ(claims[0].metadata_json(), R"({"steered_into":"asst-1"})");
  // The next request carried it: nothing to put back.
  EXPECT_TRUE(steering_->unread_claims().empty());
}

// The message is claimed after the tool call, but the request that should carry it fails. It
// therefore stays unread, and requeueing sends a second update that sets it back to "queued".
TEST_F(SteeringRunTest, ARunThatFailsAfterTheClaimPutsTheMessageBack) {
  fake_.push("GetPendingMessages", test_support::Reply::message(queue_with("m-2", "actually stop")));
  model->push(ScriptedReply().tool_call("c1", "ask", "{}").finish());
  model->push(ScriptedReply().fail("upstream went away", 502));
  const RunEnd end = run();
  // Makes sure the run ended in an error; the unread claim below means nothing if the model
  // answered.
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(steering_->unread_claims(), std::vector<std::string>{"m-2"});

  // What the runner does with a run that ended this way.
  runtime::testing::run([&]() { return steering_->requeue_unread(); });
  const auto all = updates();
  // Checked first because `all[1]` would be out of range if nothing was put back.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].message_id(), "m-2");
  EXPECT_EQ(all[1].status(), "queued");
}

}  // namespace
}  // namespace agent::build

namespace agent::build {
namespace {

// The tool call carries a placeholder that the fake manager can resolve, so the run has both a
// reveal and a tool call to trace.
TEST_F(SteeringRunTest, PersonalDataSpansLandOnTheRunsTrace) {
  // The build gets a copy, yet the spans are read from this object after the run, so the test
  // relies on copies sharing one trace.
  const trace::RunTrace run_trace;
  record.trace = run_trace;
  record.pii_client = steering_client();
  proto::RevealPiiResponse revealed;
  (*revealed.mutable_values())["<<person::7>>"] = "Ann Example";
  fake_.push("RevealPii", test_support::Reply::message(revealed));
  model->push(ScriptedReply().tool_call("c1", "ask", R"({"to":"<<person::7>>"})").finish());
  model->push(ScriptedReply().text("Sent.").finish());
  run();
  const std::string json = run_trace.to_json();
  // Only the presence of the two names is checked, not their order or nesting; the full JSON is
  // printed on failure.
  EXPECT_NE(json.find("\"pii_reveal\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"tool\""), std::string::npos) << json;
}

}  // namespace
}  // namespace agent::build
