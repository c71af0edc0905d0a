// The end of a git session's run: the runner's project filesystem measures
// the worktree (real git), tells the fake manager with GitSessionFinalize and
// publishes the status-invalidate and pending-merge events; a read-only
// run's worktree is removed instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/test_env.h"
#include "git_project_fs/fs.h"
#include "git_project_fs/git_http_remote_test_support.h"
#include "git_project_fs/git_test_support.h"
#include "runner/agent_runner.h"
#include "runner/git_session_events.h"
#include "runner/runner_test_support.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using git_project_fs::test::commit;
using git_project_fs::test::git_ok;
using test_support::Reply;

// Worktrees are made by the fixture's own GitProjectFs, while the finalisation under test runs
// through the runner's filesystem. Both work below the same root_, so the runner finds the
// directories that gfs_ created.
class GitRunFsTest : public test::RunnerTest {
 protected:
  // gfs_ takes its path from root_, which belongs to the base class and is therefore already
  // constructed here.
  GitRunFsTest() : gfs_(root_.path()) {
    turn_.session_id = "s1";
    turn_.assistant_id = "asst-1";
    proto::GitSessionFinalizeResponse ok;
    // A default answer with ok set lets finalisation go through unless a test replaces it.
    ok.set_ok(true);
    fake_.set_default("GitSessionFinalize", Reply::message(ok));
    // A project whose default branch is "trunk".
    fs::create_directories(main());
    // The commit that follows is needed too: a session worktree is branched from an existing
    // commit, and an empty repository has none.
    git_ok(main(), {"init", "-q", "-b", "trunk"});
    commit(main(), "README.md", "first");
  }

  fs::path main() const { return root_.path() / "p1"; }

  // A git scope whose worktree belongs to `owner`.
  RunScope scope_for(const std::string& owner, std::optional<std::string> worktree_session_id, bool read_only) {
    // The worktree is created under the owner's id, while the context below keeps session_id at
    // "s1". With the owner "w1" the two ids differ, so a test can tell which one was sent.
    auto made = runtime::testing::run([&]() { return gfs_.init_session_worktree("p1", owner, "work", std::nullopt); });
    EXPECT_TRUE(made) << made.error().to_string();
    project_fs::SessionFsContext context;
    context.project_id = "p1";
    context.session_id = "s1";
    context.file_system_type = "git";
    context.main_dir = main();
    context.session_dir = made->worktree;
    context.branch = made->branch;
    context.base_commit_sha = made->base_commit_sha;
    // Passed separately from the owner so that a test can leave it empty and reach the fallback to
    // the session id.
    context.worktree_session_id = std::move(worktree_session_id);
    RunScope scope;
    scope.is_git_project = true;
    scope.read_only_project = read_only;
    scope.fs_context = std::move(context);
    return scope;
  }

  // Returns the conflicts the runner reports. The tests here expect none, even where finalisation
  // fails.
  std::vector<project_fs::FileConflictInfo> finalize(const RunScope& scope) {
    return runtime::testing::run([&]() { return runner_->finalize_run_fs(turn_, scope, true, "done"); });
  }
  // Gives the event texts in the order the fake manager recorded them, which the ElementsAre
  // checks rely on.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
      out.push_back(r.event());
    }
    return out;
  }

  git_project_fs::GitProjectFs gfs_;
  SessionTurn turn_;
};

TEST(GitSessionEvents, TheCountAndTheHeadAppearOnlyWhenTheyMean) {
  struct Case {
    int32_t count;
    std::optional<std::string> head;
    const char* invalidate;
    const char* pending;
  };
  // The middle case separates the two builders: with a count of 0 the invalidate event leaves the
  // key out, while the pending-merge event still writes 0. In the last case the missing head drops
  // its key from both instead of writing null.
  const Case cases[] = {
      {3, "abc",
       R"({"type":"git_session_status_invalidate","data":{"session_id":"w1","changed_files_count":3,"head_commit_sha":"abc"}})",
       R"({"type":"git_session_pending_merge","data":{"session_id":"w1","changed_files_count":3,"head_commit_sha":"abc"}})"},
      {0, "abc", R"({"type":"git_session_status_invalidate","data":{"session_id":"w1","head_commit_sha":"abc"}})",
       R"({"type":"git_session_pending_merge","data":{"session_id":"w1","changed_files_count":0,"head_commit_sha":"abc"}})"},
      {2, std::nullopt,
       R"({"type":"git_session_status_invalidate","data":{"session_id":"w1","changed_files_count":2}})",
       R"({"type":"git_session_pending_merge","data":{"session_id":"w1","changed_files_count":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invalidate);
    EXPECT_EQ(git_session_status_invalidate_json("w1", c.count, c.head), c.invalidate);
    EXPECT_EQ(git_session_pending_merge_json("w1", c.count, c.head), c.pending);
  }
}

TEST_F(GitRunFsTest, AChangedSessionIsFinalisedUnderItsWorktreeOwnerAndAnnounced) {
  RunScope scope = scope_for("w1", "w1", false);
  const fs::path wt = scope.fs_context->session_dir;
  // One file is committed and two are left uncommitted. The events below carry a count of 2, so
  // the committed a.txt is not counted.
  commit(wt, "a.txt", "one");
  git_project_fs::test::write_text(wt / "b.txt", "dirty");
  git_project_fs::test::write_text(wt / "c.txt", "dirty");
  // Read after the commit and before finalisation. The events must carry this same head, so
  // finalising may not add a commit for the uncommitted files.
  const std::string head = git_ok(wt, {"rev-parse", "HEAD"});

  EXPECT_TRUE(finalize(scope).empty());
  const auto finals = fake_.requests_as<proto::GitSessionFinalizeRequest>("GitSessionFinalize");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].project_id(), "p1");
  // The turn's session is "s1", but the request and both events go out under the worktree's owner.
  EXPECT_EQ(finals[0].session_id(), "w1");
  EXPECT_THAT(events(), ::testing::ElementsAre(git_session_status_invalidate_json("w1", 2, head),
                                               git_session_pending_merge_json("w1", 2, head)));
  // The work stays where it was.
  EXPECT_TRUE(fs::exists(wt / "b.txt"));
}

TEST_F(GitRunFsTest, ACleanSessionOnlyInvalidatesAndAnEmptyOwnerFallsBackToTheSession) {
  // The owner id is present but empty, which is not the same as nullopt. It must count as no
  // owner, so "s1" is sent.
  RunScope scope = scope_for("s1", std::string(), false);
  const std::string head = git_ok(scope.fs_context->session_dir, {"rev-parse", "HEAD"});
  EXPECT_TRUE(finalize(scope).empty());
  EXPECT_EQ(fake_.requests_as<proto::GitSessionFinalizeRequest>("GitSessionFinalize").at(0).session_id(), "s1");
  // With no changed files the count key is absent and no pending-merge event follows the first
  // one.
  EXPECT_THAT(events(), ::testing::ElementsAre(
                            R"({"type":"git_session_status_invalidate","data":{"session_id":"s1","head_commit_sha":")" +
                            head + "\"}}"));
}

TEST_F(GitRunFsTest, FailedPublishesAreDroppedSilentlyAndBothAreTried) {
  fake_.set_default("PublishAgentEvent", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no"));
  RunScope scope = scope_for("w1", "w1", false);
  // The uncommitted file makes the count positive; without it only one event would be due and the
  // second publish could not be observed.
  git_project_fs::test::write_text(scope.fs_context->session_dir / "b.txt", "dirty");
  telemetry::CaptureSink sink("warn");
  EXPECT_TRUE(finalize(scope).empty());
  // Two requests mean one try for each event: the failure of the first does not stop the second.
  EXPECT_EQ(fake_.requests("PublishAgentEvent").size(), 2u);
  // The client logs its failed calls; the runner adds nothing.
  for (const auto& record : sink.records()) EXPECT_FALSE(record.target.starts_with("agent::runner")) << record.message;
}

TEST_F(GitRunFsTest, AFailedFinalisationSendsNothingAndAReadOnlyWorktreeIsRemoved) {
  RunScope gone = scope_for("w1", "w1", false);
  // With the directory gone the worktree cannot be measured. The failure is logged once, and
  // neither the manager call nor the events are made.
  fs::remove_all(gone.fs_context->session_dir);
  telemetry::CaptureSink sink;
  EXPECT_TRUE(finalize(gone).empty());
  EXPECT_EQ(sink.count("project fs finalize failed"), 1u);
  EXPECT_TRUE(fake_.requests("GitSessionFinalize").empty());
  EXPECT_TRUE(events().empty());

  RunScope read_only = scope_for("w2", "w2", true);
  // Removal replaces finalisation for a read-only run. The last check covers both halves of the
  // test: the fake manager has received no request at all.
  EXPECT_TRUE(finalize(read_only).empty());
  EXPECT_FALSE(fs::exists(read_only.fs_context->session_dir));
  EXPECT_TRUE(fake_.requests().empty());
}

// The runner's own project filesystem takes the git road: credentials from the
// manager, a clone over https with the installation token, the session's
// worktree registered, and at the run's end the finalisation and events.
TEST_F(GitRunFsTest, TheRunnersProjectFilesystemClonesAndFinalisesAGitSession) {
  constexpr const char* kToken = "ghs_runner_road_token";
  git_project_fs::test::TempDir served_root;
  git_project_fs::test::GitHttpRemote remote(served_root.path(), kToken,
                                             git_project_fs::test::GitHttpRemote::Scheme::kHttps);
  // Must be set before the clone, since git checks the https server's certificate against this CA
  // file.
  env_.set("GIT_SSL_CAINFO", remote.ca_file().string());
  // The served repository is a bare clone of the fixture's project, which is why README.md is
  // expected in the session's worktree later.
  git_ok(served_root.path(), {"clone", "-q", "--bare", main().string(), (served_root.path() / "r.git").string()});
  proto::GetGitCloneCredentialsResponse creds;
  creds.set_ok(true);
  creds.set_authenticated_clone_url(remote.installation_url("r.git"));
  creds.set_default_branch("trunk");
  fake_.set_default("GetGitCloneCredentials", Reply::message(creds));

  project_fs::SessionInitRequest request;
  request.project_id = "p2";
  request.session_id = "s1";
  request.file_system_type = "git";
  request.slug_source = "Add a page";
  // Uses the runner's own filesystem rather than gfs_, so the credentials lookup, the clone and
  // the registration all take part.
  auto context = runtime::testing::run([&]() { return runner_->project_fs()->init_session(request); });
  ASSERT_TRUE(context) << context.error().to_string();
  EXPECT_EQ(context->session_dir, root_.path() / "p2" / ".nivra" / "worktrees" / "s1");
  // The branch name joins the slug and the session id: "Add a page" becomes "add-a-page", then
  // "-s1" is added.
  EXPECT_EQ(context->branch, "nivra/add-a-page-s1");
  EXPECT_TRUE(fs::exists(context->session_dir / "README.md"));
  EXPECT_THAT(remote.leaks(), ::testing::IsEmpty());
  const auto registered = fake_.requests_as<proto::GitSessionInitRequest>("GitSessionInit");
  // Two registrations are expected, and the second one carries the final branch name, so the index
  // below depends on this count.
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[1].branch(), "nivra/add-a-page-s1");

  // Left uncommitted, so this single file gives the count of 1 in both events.
  git_project_fs::test::write_text(context->session_dir / "page.html", "<p>hi</p>");
  RunScope scope;
  scope.is_git_project = true;
  scope.fs_context = *context;
  EXPECT_TRUE(finalize(scope).empty());
  const std::string head = git_ok(context->session_dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(fake_.requests_as<proto::GitSessionFinalizeRequest>("GitSessionFinalize").at(0).session_id(), "s1");
  EXPECT_THAT(events(), ::testing::ElementsAre(git_session_status_invalidate_json("s1", 1, head),
                                               git_session_pending_merge_json("s1", 1, head)));
}

}  // namespace
}  // namespace runner
