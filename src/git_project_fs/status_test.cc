#include "git_project_fs/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_project_fs/fs.h"
#include "git_project_fs/git_test_support.h"
#include "git_project_fs/status_task.h"
#include "runtime/testing.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using test::commit;
using test::git_ok;
using test::init_repo;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A workspace with project "p1": a main repository on "main" whose origin is
// a bare repository, and session "s1" in a worktree on "nivra/work-s1",
// pushed to origin.
class WorktreeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "workspace";
    main_ = root_ / "p1";
    origin_ = tmp_.path() / "origin.git";
    fs::create_directories(origin_);
    git_ok(origin_, {"init", "-q", "--bare", "-b", "main"});
    init_repo(main_);
    git_ok(main_, {"remote", "add", "origin", origin_.string()});
    git_ok(main_, {"push", "-q", "origin", "main"});
    worktree_ = add_worktree("s1");
    git_ok(worktree_, {"push", "-q", "origin", "nivra/work-s1"});
  }

  fs::path add_worktree(const std::string& session) {
    const fs::path dir = main_ / ".nivra" / "worktrees" / session;
    git_ok(main_, {"worktree", "add", "-q", "-b", "nivra/work-" + session, dir.string()});
    return dir;
  }

  // Moves origin's session branch on by one commit from another clone.
  std::string advance_origin_branch() {
    const fs::path other = tmp_.path() / "other";
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), other.string()});
    git_ok(other, {"checkout", "-q", "nivra/work-s1"});
    commit(other, "remote.txt", "from elsewhere");
    git_ok(other, {"push", "-q", "origin", "nivra/work-s1"});
    return git_ok(other, {"rev-parse", "HEAD"});
  }

  GitStatusRequest request(std::string session = "s1") const {
    GitStatusRequest r;
    r.request_id = "r1";
    r.session_id = std::move(session);
    r.project_id = "p1";
    return r;
  }

  base::Result<WorktreeStatus> status(GitStatusRequest r) const {
    return runtime::testing::run([&]() { return git_status(GitProjectFs(root_), r); });
  }

  test::TempDir tmp_;
  fs::path root_, main_, origin_, worktree_;
};

TEST_F(WorktreeStatusTest, ACleanWorktreeGivesItsWholeStatus) {
  const std::string sha = git_ok(worktree_, {"rev-parse", "HEAD"});
  EXPECT_EQ(status(request()), (WorktreeStatus{0, 0, AheadState::kKnown, "nivra/work-s1", sha}));
}

TEST_F(WorktreeStatusTest, CountsChangedStagedAndEachUntrackedFile) {
  test::write_text(worktree_ / "README.md", "changed\n");
  test::write_text(worktree_ / "staged.txt", "s\n");
  git_ok(worktree_, {"add", "staged.txt"});
  test::write_text(worktree_ / "new" / "dir" / "a.txt", "a\n");
  test::write_text(worktree_ / "new" / "dir" / "b.txt", "b\n");
  const auto got = status(request());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->dirty_count, 4);
}

TEST_F(WorktreeStatusTest, RefreshesTheTrackingBranchAndCountsLocalCommitsAhead) {
  commit(worktree_, "one.txt", "one");
  commit(worktree_, "two.txt", "two");
  const std::string remote_tip = advance_origin_branch();
  for (const char* remote_name : {static_cast<const char*>(nullptr), "  ", " origin "}) {
    SCOPED_TRACE(remote_name ? remote_name : "<absent>");
    GitStatusRequest r = request();
    if (remote_name) r.remote_name = remote_name;
    const auto got = status(r);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->ahead_count, 2);
    EXPECT_EQ(got->ahead_state, AheadState::kKnown);
    EXPECT_EQ(git_ok(worktree_, {"rev-parse", "refs/remotes/origin/nivra/work-s1"}), remote_tip);
    git_ok(worktree_, {"update-ref", "refs/remotes/origin/nivra/work-s1", "main"});
  }
}

TEST_F(WorktreeStatusTest, FallsBackToTheUpstreamThenToTheBaseBranch) {
  // No remote counterpart and no upstream: only the base branch answers.
  const fs::path s2 = add_worktree("s2");
  commit(s2, "a.txt", "a");
  commit(s2, "b.txt", "b");
  commit(s2, "c.txt", "c");
  struct Case {
    std::optional<std::string> default_branch;
    std::optional<bool> allow_fallback;
    int ahead;
    std::string state;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3, "known"},
      {"  ", true, 3, "known"},
      {"main", false, 0, "unknown"},
      {"nope", true, 0, "unknown"},
      // An option in place of a name is never handed to git.
      {"--output=" + (tmp_.path() / "written").string(), true, 0, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_branch.value_or("<absent>"));
    GitStatusRequest r = request("s2");
    r.default_branch = c.default_branch;
    r.allow_base_ahead_fallback = c.allow_fallback;
    const auto got = status(r);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->head_branch, "nivra/work-s2");
    EXPECT_EQ(got->ahead_count, c.ahead);
    EXPECT_EQ(ahead_state_text(got->ahead_state), c.state);
  }
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("written")) << entry.path();
  }

  // A remote without the branch, but an upstream set: the upstream answers
  // before the base branch is asked.
  git_ok(worktree_, {"branch", "-q", "--set-upstream-to=origin/nivra/work-s1"});
  commit(worktree_, "up.txt", "up");
  GitStatusRequest r = request();
  r.remote_name = "nosuchremote";
  r.allow_base_ahead_fallback = false;
  const auto got = status(r);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->ahead_count, 1);
  EXPECT_EQ(got->ahead_state, AheadState::kKnown);
}

TEST_F(WorktreeStatusTest, ADetachedHeadReportsHeadAndCountsFromTheBaseBranch) {
  git_ok(worktree_, {"checkout", "-q", "--detach"});
  commit(worktree_, "d.txt", "detached");
  const auto got = status(request());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (WorktreeStatus{0, 1, AheadState::kKnown, "HEAD", git_ok(worktree_, {"rev-parse", "HEAD"})}));

  GitStatusRequest no_fallback = request();
  no_fallback.allow_base_ahead_fallback = false;
  const auto unknown = status(no_fallback);
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_EQ(unknown->ahead_count, 0);
  EXPECT_EQ(unknown->ahead_state, AheadState::kUnknown);
}

TEST_F(WorktreeStatusTest, AnAuthenticatedUrlOfAnotherFormRefreshesNothing) {
  const std::string before = git_ok(worktree_, {"rev-parse", "refs/remotes/origin/nivra/work-s1"});
  advance_origin_branch();
  for (const char* url : {"https://user:pw@example.com/o/r.git", "https://x-access-token:t@user:pw@example.com/r",
                          "git@github.com:o/r.git"}) {
    SCOPED_TRACE(url);
    GitStatusRequest r = request();
    r.authenticated_clone_url = url;
    EXPECT_TRUE(status(r));
    EXPECT_EQ(git_ok(main_, {"config", "--get", "remote.origin.url"}), origin_.string());
    EXPECT_EQ(git_ok(worktree_, {"rev-parse", "refs/remotes/origin/nivra/work-s1"}), before);
  }
}

TEST_F(WorktreeStatusTest, AnInstallationTokenUrlLeavesOnlyTheCleanUrlInTheConfig) {
  GitStatusRequest r = request();
  // Nothing listens there: the fetch fails and the status goes on.
  r.authenticated_clone_url = " https://x-access-token:ghs_TOKEN@127.0.0.1:1/o/r.git ";
  const auto got = status(r);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->ahead_state, AheadState::kKnown);
  EXPECT_EQ(git_ok(main_, {"config", "--get", "remote.origin.url"}), "https://127.0.0.1:1/o/r.git");
  EXPECT_EQ(git_ok(main_, {"config", "--get", "remote.origin.pushurl"}), "https://127.0.0.1:1/o/r.git");
  EXPECT_THAT(test::read_text(main_ / ".git" / "config"), Not(HasSubstr("ghs_TOKEN")));
}

TEST_F(WorktreeStatusTest, FailuresStartWithTheMessageTheHostIsShown) {
  fs::create_directories(main_ / ".nivra" / "worktrees" / "empty");
  test::write_text(main_ / ".nivra" / "worktrees" / "file", "not a directory\n");
  struct Case {
    std::string project;
    std::string session;
    std::string error_start;
  };
  const Case cases[] = {
      {"p1", "s9", "session worktree not found at '" + (main_ / ".nivra/worktrees/s9").string() + "'"},
      {"p9", "s1", "session worktree not found at '" + (root_ / "p9/.nivra/worktrees/s1").string() + "'"},
      {"p1", "file", "session worktree not found at '"},
      {"p1", "empty",
       "git rev-parse --is-inside-work-tree failed in '" + (main_ / ".nivra/worktrees/empty").string() + "': fatal:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    GitStatusRequest r = request(c.session);
    r.project_id = c.project;
    const auto got = status(r);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().outermost(), StartsWith(c.error_start));
  }
}

TEST_F(WorktreeStatusTest, IdsThatAreNotPlainSegmentsAreRefused) {
  const std::pair<std::string, std::string> ids[] = {
      {"p1", ".."},   {"p1", "a/b"}, {"p1", ""}, {"p1", "  "},  {"p1", "."},
      {"p1", "a\\b"}, {"..", "s1"},  {"", "s1"}, {"p/1", "s1"}, {"p1", std::string("s\0", 2)},
  };
  for (const auto& [project, session] : ids) {
    SCOPED_TRACE(project + " / " + session);
    GitStatusRequest r = request(session);
    r.project_id = project;
    const auto got = status(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "project_id and session_id are required");
  }
  // Surrounding blanks are trimmed for the path.
  GitStatusRequest padded = request(" s1 ");
  padded.project_id = " p1\t";
  EXPECT_TRUE(status(padded));
}

TEST(WorktreePaths, JoinTrimmedIdsUnderTheRoot) {
  const GitProjectFs git_fs("/w");
  EXPECT_EQ(git_fs.project_main_dir(" p1 "), fs::path("/w/p1"));
  EXPECT_EQ(git_fs.session_worktree_dir("p1\n", "\ts1"), fs::path("/w/p1/.nivra/worktrees/s1"));
}

}  // namespace
}  // namespace git_project_fs
