#include "main/checkpoint_flush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "base/json.h"
#include "proto/workspace_manager.h"
#include "runtime/loop.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace stdin_agent {
namespace {

namespace checkpoint = agent::checkpoint;

namespace fs = std::filesystem;
using checkpoint::PauseCheckpoint;
using test_support::FakeWorkspaceManager;
using test_support::Reply;
using ::testing::ElementsAre;

PauseCheckpoint open_checkpoint(std::string session_id, std::string kind = "ask") {
  PauseCheckpoint cp;
  cp.session_id = session_id;
  cp.assistant_message_id = "am-" + session_id;
  cp.user_message_id = "um-" + session_id;
  cp.tool_call_id = "call-" + session_id;
  cp.kind = std::move(kind);
  return cp;
}

// One request to the manager as the test reads it back: the method and what
// it carried.
std::string describe(const test_support::RecordedRequest& r) {
  if (r.method == "CreateAssistantMessage") {
    auto m = r.as<proto::CreateAssistantMessageRequest>();
    return "row " + m.session_id() + " " + m.parent_message_id() + " " + m.role() + " " + m.content();
  }
  if (r.method == "UpdateMessageStatus") {
    auto m = r.as<proto::UpdateMessageStatusRequest>();
    return "status " + m.session_id() + " " + m.message_id() + " " + m.status() +
           (m.has_content() ? " content=" + m.content() : " no-content");
  }
  return r.method;
}

class CheckpointFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(manager_.address(), "wt-test");
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    client_.emplace(std::move(*client));
  }

  void put(const PauseCheckpoint& cp) {
    auto written = checkpoint::write_checkpoint_at(root_, cp);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }
  PauseCheckpoint on_disk(const std::string& session_id) {
    auto loaded = checkpoint::load_checkpoint_at(root_, session_id);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    return loaded && *loaded ? **loaded : PauseCheckpoint{};
  }
  void flush() {
    loop_.block_on([this] { return flush_open_checkpoints_at(*client_, root_); });
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : manager_.requests()) out.push_back(describe(r));
    return out;
  }

  telemetry::CaptureSink sink_{"trace"};
  FakeWorkspaceManager manager_;
  runtime::EventLoop loop_;
  std::optional<manager::WorkspaceManagerClient> client_;
  test_support::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(CheckpointFlushTest, OpenCheckpointsBecomeColdPausesOnceAndArePersisted) {
  PauseCheckpoint a = open_checkpoint("a");
  a.partial_text = "half an answer";
  PauseCheckpoint b = open_checkpoint("b", "run_tool");
  PauseCheckpoint done = open_checkpoint("c");
  done.persisted = true;
  put(b);
  put(done);
  put(a);

  flush();

  EXPECT_EQ(sink_.count("shutdown: flushing open pause checkpoints to cold pause"), 1u);
  const auto counted = sink_.with_message("shutdown: flushing open pause checkpoints to cold pause");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(counted[0], "count")->value()), 2u);
  EXPECT_THAT(
      sent(),
      ElementsAre(R"(row a am-a tool_call {"tool_call_id":"call-a","tool_name":"ask","arguments":{}})",
                  R"(row a am-a tool_result {"tool_call_id":"call-a","status":"paused","output":"awaiting approval"})",
                  "status a am-a paused content=half an answer",
                  R"(row b am-b tool_call {"tool_call_id":"call-b","tool_name":"run_tool","arguments":{}})",
                  R"(row b am-b tool_result {"tool_call_id":"call-b","status":"paused","output":"awaiting approval"})",
                  "status b am-b paused no-content"));
  EXPECT_EQ(sink_.count("shutdown: flushed pause checkpoint to cold pause"), 2u);

  // The files stay (a later run resumes from them) but are marked, so the
  // next exit sends nothing again.
  EXPECT_TRUE(on_disk("a").persisted);
  EXPECT_TRUE(on_disk("b").persisted);
  EXPECT_EQ(on_disk("a").tool_call_id, "call-a");
  const size_t before = manager_.requests().size();
  sink_.clear();
  flush();
  EXPECT_EQ(manager_.requests().size(), before);
  EXPECT_EQ(sink_.count("shutdown: flushing open pause checkpoints to cold pause"), 0u);
}

TEST_F(CheckpointFlushTest, ToolNameIsRunToolOnlyForThatExactKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ask", "ask"}, {"run_tool", "run_tool"}, {"computer", "ask"}, {"", "ask"}, {"Run_tool", "ask"}};
  for (size_t i = 0; i < cases.size(); ++i) put(open_checkpoint("s" + std::to_string(i), cases[i].first));
  flush();
  const auto rows = manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage");
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.role() == "tool_call")
      names.push_back(base::parse_strict(row.content())->at("tool_name").get<std::string>());
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  EXPECT_EQ(names, expected);
}

// A failed call skips what depends on it, still sets the message paused when
// it can, and leaves the checkpoint open so the next exit tries again.
TEST_F(CheckpointFlushTest, FailedCallsLeaveTheCheckpointOpen) {
  struct Case {
    std::string name;
    std::vector<Reply> rows;  // answers of the two CreateAssistantMessage calls
    Reply status;
    std::vector<std::string> roles_sent;
    std::string warning;
    std::string error;  // the tool_call row is logged with its chain, the others in display form
  };
  const std::string display =
      "workspace manager rpc failed: no (The system is not in a state required for the "
      "operation's execution)";
  const auto refused = Reply::status(grpc::StatusCode::FAILED_PRECONDITION, "no");
  const auto created = Reply::message(proto::AssistantMessageCreated());
  const auto updated = Reply::message(proto::UpdateMessageStatusResponse());
  const std::vector<Case> cases = {
      {"tool_call refused",
       {refused},
       updated,
       {"tool_call"},
       "shutdown: failed to persist tool_call for pause checkpoint",
       display + ": no"},
      {"tool_result refused",
       {created, refused},
       updated,
       {"tool_call", "tool_result"},
       "shutdown: failed to persist tool_result for pause checkpoint",
       display},
      {"status refused",
       {created, created},
       refused,
       {"tool_call", "tool_result"},
       "shutdown: failed to finalize assistant as paused",
       display},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkspaceManager manager;
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(manager.address(), "wt-test");
    ASSERT_TRUE(client.has_value());
    for (const Reply& r : c.rows) manager.push("CreateAssistantMessage", r);
    manager.push("UpdateMessageStatus", c.status);
    sink_.clear();
    put(open_checkpoint("s"));

    loop_.block_on([&] { return flush_open_checkpoints_at(*client, root_); });

    std::vector<std::string> roles;
    for (const auto& row : manager.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
      roles.push_back(row.role());
    }
    EXPECT_EQ(roles, c.roles_sent);
    EXPECT_EQ(manager.attempts("UpdateMessageStatus"), 1u);
    const auto warnings = sink_.with_message(c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(std::get<std::string>(telemetry::find_field(warnings[0], "session_id")->value()), "s");
    EXPECT_EQ(std::get<std::string>(telemetry::find_field(warnings[0], "error")->value()), c.error);
    EXPECT_FALSE(on_disk("s").persisted);
  }
}

TEST_F(CheckpointFlushTest, IncompleteCheckpointsSendNothing) {
  PauseCheckpoint no_call = open_checkpoint("x");
  no_call.tool_call_id.clear();
  PauseCheckpoint no_assistant = open_checkpoint("y");
  no_assistant.assistant_message_id.clear();
  put(no_call);
  put(no_assistant);
  flush();
  EXPECT_TRUE(manager_.requests().empty());
  EXPECT_EQ(sink_.count("shutdown: skipping incomplete pause checkpoint"), 2u);
  EXPECT_FALSE(on_disk("x").persisted);
}

// A run still alive during the flush may pause again and replace the file;
// the new pause was not sent and must stay open.
TEST_F(CheckpointFlushTest, APauseWrittenDuringTheFlushIsNotMarked) {
  put(open_checkpoint("s"));
  PauseCheckpoint newer = open_checkpoint("s");
  newer.tool_call_id = "call-newer";
  manager_.push("UpdateMessageStatus", Reply::handler([this, newer](const test_support::RecordedRequest&) {
                  EXPECT_TRUE(checkpoint::write_checkpoint_at(root_, newer).has_value());
                  return Reply::message(proto::UpdateMessageStatusResponse());
                }));
  flush();
  const PauseCheckpoint now = on_disk("s");
  EXPECT_EQ(now.tool_call_id, "call-newer");
  EXPECT_FALSE(now.persisted);
}

TEST_F(CheckpointFlushTest, AnUnlistableDirectoryEndsTheFlushWithAWarning) {
  fs::create_directories(root_ / ".nivra");
  std::ofstream(root_ / ".nivra" / "agent-state") << "not a directory";
  flush();
  EXPECT_EQ(sink_.count("shutdown: failed to list pause checkpoints"), 1u);
  EXPECT_TRUE(manager_.requests().empty());
}

}  // namespace
}  // namespace stdin_agent
