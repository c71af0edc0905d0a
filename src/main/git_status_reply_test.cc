#include "main/git_status_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/test_env.h"
#include "git_project_fs/git_test_support.h"
#include "runtime/testing.h"

namespace stdin_agent {
namespace {

namespace fs = std::filesystem;
using git_project_fs::AheadState;
using git_project_fs::GitStatusRequest;
using git_project_fs::WorktreeStatus;
using git_project_fs::test::git_ok;
using ::testing::HasSubstr;
using ::testing::Not;

GitStatusRequest request(std::string request_id, std::string session_id) {
  GitStatusRequest r;
  r.request_id = std::move(request_id);
  r.session_id = std::move(session_id);
  r.project_id = "p1";
  return r;
}

TEST(GitStatusReply, ExactLinesForEachOutcome) {
  struct Case {
    const char* name;
    GitStatusRequest request;
    base::Result<WorktreeStatus> status;
    std::string line;
  };
  const Case cases[] = {
      {"measured", request("r1", "s1"), WorktreeStatus{2, 1, AheadState::kKnown, "nivra/work-s1", "abc123"},
       R"({"type":"git_status_result","request_id":"r1","session_id":"s1","success":true,"dirty_count":2,)"
       R"("ahead_count":1,"ahead_state":"known","head_branch":"nivra/work-s1","head_commit_sha":"abc123"})"},
      {"unknown ahead, ids echoed as sent", request("", " s1 "), WorktreeStatus{0, 0, AheadState::kUnknown, "", ""},
       R"({"type":"git_status_result","request_id":"","session_id":" s1 ","success":true,"dirty_count":0,)"
       R"("ahead_count":0,"ahead_state":"unknown","head_branch":"","head_commit_sha":""})"},
      {"stores set aside, listed last", request("r4", "s1"),
       WorktreeStatus{0, 0, AheadState::kKnown, "nivra/work-s1", "abc123", {"/w/p1/.nivra/git-stores/s1.kept-1"}},
       R"({"type":"git_status_result","request_id":"r4","session_id":"s1","success":true,"dirty_count":0,)"
       R"("ahead_count":0,"ahead_state":"known","head_branch":"nivra/work-s1","head_commit_sha":"abc123",)"
       R"("kept_stores":["/w/p1/.nivra/git-stores/s1.kept-1"]})"},
      {"refused ids", request("r2", ".."), base::fail("project_id and session_id are required"),
       R"({"type":"git_status_result","request_id":"r2","session_id":"..","success":false,)"
       R"("error":"project_id and session_id are required"})"},
      {"only the outermost message", request("r3", "s1"),
       base::fail(base::Error("inner detail").context("session worktree not found at '/w/p1'")),
       R"({"type":"git_status_result","request_id":"r3","session_id":"s1","success":false,)"
       R"("error":"session worktree not found at '/w/p1'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::to_compact(git_status_reply(c.request, c.status)), c.line);
  }
}

TEST(GitStatusReply, AnErrorNeverCarriesAToken) {
  const base::Json reply = git_status_reply(
      request("r1", "s1"), base::fail("git fetch failed: https://x-access-token:ghs_SECRET@github.com/o/r.git"));
  EXPECT_EQ(reply["success"], false);
  const std::string error = reply["error"].get<std::string>();
  EXPECT_THAT(error, HasSubstr("git fetch failed: "));
  EXPECT_THAT(error, Not(HasSubstr("ghs_SECRET")));
}

// A workspace with project "p1" whose session "s1" has its worktree; the
// task reads the root from the environment, as the process does.
TEST(AnswerGitStatus, WritesOneLinePerRequestForTheDefaultWorkspaceRoot) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path() / "workspace";
  git_project_fs::test::init_repo(root / "p1");
  const fs::path worktree = root / "p1" / ".nivra" / "worktrees" / "s1";
  git_ok(root / "p1", {"worktree", "add", "-q", "-b", "nivra/work-s1", worktree.string()});
  const std::string sha = git_ok(worktree, {"rev-parse", "HEAD"});
  config::test::ScopedEnv env;
  env.set("WORKSPACE_ROOT", root.string());

  std::vector<std::string> lines;
  const auto write = [&lines](std::string_view line) { lines.emplace_back(line); };
  runtime::testing::run([&]() { return answer_git_status(request("", "s1"), write); });
  runtime::testing::run([&]() { return answer_git_status(request("r2", "s9"), write); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"type":"git_status_result","request_id":"","session_id":"s1","success":true,"dirty_count":0,)"
                      R"("ahead_count":0,"ahead_state":"known","head_branch":"nivra/work-s1","head_commit_sha":")" +
                          sha + R"("})");
  EXPECT_EQ(lines[1], R"({"type":"git_status_result","request_id":"r2","session_id":"s9","success":false,)"
                      R"("error":"session worktree not found at ')" +
                          (root / "p1/.nivra/worktrees/s9").string() + R"('"})");
}

}  // namespace
}  // namespace stdin_agent
