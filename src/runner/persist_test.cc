// Snapshots and tool exchanges spoken through to the in-process fake manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/test_env.h"
#include "runner/agent_runner.h"
#include "runner/runner_test_support.h"
#include "runtime/testing.h"
#include "tests/support/fake_workspace_manager.h"

namespace runner {
namespace {

using test_support::Reply;

// Builds a tool call step; empty content makes it a pending one, which a snapshot keeps or drops
// depending on keep_pending.
run_steps::Step tool(std::string_view name, std::string_view content) {
  run_steps::Step s;
  s.set_type(std::string(run_steps::kToolCall));
  s.set_name(std::string(name));
  s.set_arguments("{}");
  s.set_content(std::string(content));
  return s;
}

// Both ids are set here, so a test of the missing assistant message has to clear that id itself.
class PersistTest : public test::RunnerTest {
 protected:
  PersistTest() {
    turn_.session_id = "sess-1";
    turn_.assistant_id = "asst-1";
  }

  SessionTurn turn_;
};

// Five calls lead to two requests: the last three have nothing to store or no assistant message to
// store it under.
TEST_F(PersistTest, SnapshotSendsTheStoredFormOrNothing) {
  const run_steps::Steps pending = {tool("read", "A"), tool("bash", "")};
  const run_steps::Steps only_skill = {tool("load_skill", "")};
  const run_steps::Steps none;
  SessionTurn no_assistant = turn_;
  no_assistant.assistant_id.clear();
  runtime::testing::run([&]() -> runtime::Task<void> {
    co_await runner_->persist_agent_run_snapshot(turn_, pending, "so far", true);
    co_await runner_->persist_completed_steps(turn_, pending, false);
    co_await runner_->persist_completed_steps(turn_, only_skill, true);  // nothing left to store
    co_await runner_->persist_completed_steps(turn_, none, true);
    co_await runner_->persist_completed_steps(no_assistant, pending, true);
  });
  auto sent = fake_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message_id(), "asst-1");
  EXPECT_EQ(sent[0].session_id(), "sess-1");
  EXPECT_EQ(sent[0].content(), "so far");
  EXPECT_EQ(sent[0].steps_size(), 2);
  EXPECT_TRUE(sent[0].context_usage().empty());
  EXPECT_EQ(sent[1].content(), "");
  // The same two steps as before, but with keep_pending false the unfinished bash call is dropped
  // and only read remains.
  EXPECT_EQ(sent[1].steps_size(), 1);
}

TEST_F(PersistTest, ExchangesGoOutCallBeforeResultAndSkipOnlyTheFailedOne) {
  // A single queued failure, so only the first request is refused.
  fake_.push("CreateAssistantMessage", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad"));  // first call row
  const run_steps::Steps steps = {tool("read", "A"), tool("write", "B")};
  auto stored = runtime::testing::run(
      [&]() { return runner_->persist_tool_exchanges(turn_, steps, std::nullopt, std::nullopt); });
  auto sent = fake_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage");
  // The refused call for read, then the call and the result for write. A fourth request would mean
  // that the result for read went out without its call.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].role(), "tool_call");
  EXPECT_EQ(sent[1].role(), "tool_call");
  EXPECT_EQ(sent[2].role(), "tool_result");
  EXPECT_EQ(sent[1].parent_message_id(), "asst-1");
  EXPECT_EQ(sent[1].session_id(), "sess-1");
  EXPECT_EQ(sent[2].content(), R"({"tool_call_id":"rf1-asst1","status":"complete","output":"B"})");
  ASSERT_EQ(stored.size(), 1u);
  // The index still refers to the original steps: write is at 1 although it is the only exchange
  // stored.
  EXPECT_EQ(stored[0].step_index, 1u);
  EXPECT_EQ(stored[0].result, sent[2].content());
}

TEST_F(PersistTest, ExchangesNeedAnAssistantMessage) {
  turn_.assistant_id.clear();
  const run_steps::Steps steps = {tool("read", "A")};
  auto stored = runtime::testing::run(
      [&]() { return runner_->persist_tool_exchanges(turn_, steps, std::nullopt, std::nullopt); });
  EXPECT_TRUE(stored.empty());
  // Not even a refused request may appear, since the method returns before it contacts the
  // manager.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace runner
