// The end of a run's file scope against the fake manager and its file store:
// a regular session merged home with its conflicts reported, a read-only
// copy thrown away, and a run without a project left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "config/test_env.h"
#include "runner/agent_runner.h"
#include "runner/runner_test_support.h"
#include "runtime/testing.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

class RunFsTest : public test::RunnerTest {
 protected:
  RunFsTest() : store_(fake_) {
    turn_.session_id = "s1";
    turn_.assistant_id = "asst-1";
  }

  RunScope scope_for(const std::string& session, bool read_only) {
    project_fs::SessionInitRequest request;
    request.project_id = "p1";
    request.session_id = session;
    request.file_system_type = "regular";
    auto context = runtime::testing::run([&]() { return runner_->project_fs()->init_session(request); });
    EXPECT_TRUE(context) << context.error().to_string();
    RunScope scope;
    scope.fs_context = *context;
    scope.read_only_project = read_only;
    return scope;
  }

  std::vector<project_fs::FileConflictInfo> finalize(const RunScope& scope) {
    return runtime::testing::run([&]() { return runner_->finalize_run_fs(turn_, scope, true, "done"); });
  }

  test_support::FakeFileStore store_;
  SessionTurn turn_;
};

TEST_F(RunFsTest, ARegularSessionIsMergedAndItsConflictsReported) {
  store_.put("p1", "a.txt", "base\n");
  store_.put("p1", "b.txt", "base\n");
  RunScope s1 = scope_for("s1", false);
  RunScope s2 = scope_for("s2", false);
  write_file(s1.fs_context->session_dir / "a.txt", "from s1\n");
  write_file(s2.fs_context->session_dir / "a.txt", "from s2\n");
  write_file(s2.fs_context->session_dir / "b.txt", "only s2\n");
  ASSERT_TRUE(finalize(s1).empty());
  EXPECT_TRUE(fake_.requests("PublishAgentEvent").empty());
  EXPECT_TRUE(fake_.requests("UpdateMessageStatus").empty());

  const auto conflicts = finalize(s2);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "a.txt");
  EXPECT_EQ(store_.file("p1", "b.txt")->content, "only s2\n");
  EXPECT_EQ(read_file(root_.path() / "p1/a.txt"), "from s1\n");

  const auto events = fake_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
  ASSERT_EQ(events.size(), 1u);
  const base::Json conflict_json = project_fs::to_json(conflicts[0]);
  EXPECT_EQ(events[0].event(),
            "{\"type\":\"project_file_conflicts\",\"data\":{\"session_id\":\"s1\",\"message_id\":"
            "\"asst-1\",\"conflicts\":[" +
                base::to_compact(conflict_json) + "]}}");
  const auto updates = fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].status(), "done");
  EXPECT_FALSE(updates[0].has_content());
  EXPECT_EQ(updates[0].metadata_json(), "{\"file_conflicts\":[" + base::to_compact(conflict_json) + "]}");
}

TEST_F(RunFsTest, ConflictsWithoutAnAssistantMessageAreStoredButNotPublished) {
  store_.put("p1", "a.txt", "base\n");
  RunScope s1 = scope_for("s1", false);
  RunScope s2 = scope_for("s2", false);
  write_file(s1.fs_context->session_dir / "a.txt", "from s1\n");
  write_file(s2.fs_context->session_dir / "a.txt", "from s2\n");
  ASSERT_TRUE(finalize(s1).empty());
  turn_.assistant_id.clear();
  EXPECT_EQ(finalize(s2).size(), 1u);
  EXPECT_TRUE(fake_.requests("PublishAgentEvent").empty());
  EXPECT_EQ(fake_.requests("UpdateMessageStatus").size(), 1u);
}

TEST_F(RunFsTest, AReadOnlyCopyIsDiscardedWithoutSync) {
  store_.put("p1", "a.txt", "base\n");
  RunScope scope = scope_for("s1", true);
  write_file(scope.fs_context->session_dir / "a.txt", "never synced\n");
  const size_t calls = fake_.requests().size();
  EXPECT_TRUE(finalize(scope).empty());
  EXPECT_FALSE(fs::exists(scope.fs_context->session_dir));
  EXPECT_EQ(read_file(root_.path() / "p1/a.txt"), "base\n");
  EXPECT_EQ(fake_.requests().size(), calls);
  EXPECT_TRUE(finalize(scope).empty());  // already gone: still fine
}

TEST_F(RunFsTest, ARunWithoutAProjectDirectoryDoesNothing) {
  EXPECT_TRUE(finalize(RunScope{}).empty());
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace runner
