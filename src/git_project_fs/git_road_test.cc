// The git road of the project filesystem end to end: the fake manager hands
// out an installation-token URL for a repository served over https by git
// http-backend (which wants the token's header), and ProjectFs clones,
// pulls, gives sessions their worktrees, registers, measures and discards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/test_env.h"
#include "git_project_fs/git_http_remote_test_support.h"
#include "git_project_fs/git_road.h"
#include "git_project_fs/git_test_support.h"
#include "git_project_fs/status_task.h"
#include "manager/client.h"
#include "project_fs/project_fs.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using project_fs::SessionFsContext;
using project_fs::SessionInitRequest;
using test::commit;
using test::git_ok;
using test_support::Reply;
using ::testing::HasSubstr;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class GitRoadTest : public ::testing::Test {
 protected:
  GitRoadTest() : remote_(tmp_.path() / "served", kToken, test::GitHttpRemote::Scheme::kHttps) {
    env_.set("SECURE", "0");
    env_.set("GIT_SSL_CAINFO", remote_.ca_file().string());
    fs::create_directories(tmp_.path() / "served");
    fs::create_directories(root());
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    // The project's default branch is "trunk": nothing may assume "main".
    git_ok(work_, {"init", "-q", "-b", "trunk"});
    commit(work_, "README.md", "first");
    git_ok(tmp_.path(), {"init", "-q", "--bare", "-b", "trunk", served().string()});
    push("trunk");

    client_.emplace(test_support::fake_manager_client(fake_));
    road_ = std::make_shared<GitSessionRoad>(*client_, root());
    project_fs::ProjectFsOptions fs_options;
    fs_options.root = root();
    fs_options.git = road_;
    fs_ = project_fs::ProjectFs::create(*client_, fs_options);

    fake_.set_default("GetGitCloneCredentials", Reply::message(remote_.clone_credentials("r.git", "trunk")));
  }

  fs::path root() const { return tmp_.path() / "root"; }
  fs::path main() const { return root() / "p1"; }
  fs::path served() const { return tmp_.path() / "served" / "r.git"; }
  fs::path worktree_of(const std::string& session) const { return main() / ".nivra" / "worktrees" / session; }
  void push(const std::string& refspec) { git_ok(work_, {"push", "-q", served().string(), refspec}); }

  // The manager's answer to the preferred-branch lookup.
  void lookup_answers(const std::string& branch) {
    proto::GitSessionInitResponse reply;
    reply.set_ok(true);
    reply.set_branch_name(branch);
    fake_.push("GitSessionInit", Reply::message(reply));
  }

  base::Result<SessionFsContext> init(const std::string& session, std::optional<std::string> reuse = std::nullopt,
                                      bool read_only = false, std::optional<std::string> kind = "git") {
    SessionInitRequest request;
    request.project_id = "p1";
    request.session_id = session;
    request.file_system_type = std::move(kind);
    request.reuse_git_session_id = std::move(reuse);
    request.slug_source = "Fix login";
    request.read_only = read_only;
    return runtime::testing::run([&]() { return fs_->init_session(request); });
  }
  base::Result<project_fs::FinalizeSessionResult> finalize(const SessionFsContext& context) {
    return runtime::testing::run([&]() { return fs_->finalize_session(context); });
  }
  base::Result<SessionWorktree> from_ref(const std::string& session, const std::string& branch,
                                         std::optional<std::string> url) {
    return runtime::testing::run(
        [&]() { return road_->git().init_session_worktree_from_ref("p1", session, branch, "", url); });
  }
  std::vector<proto::GitSessionInitRequest> inits() const {
    return fake_.requests_as<proto::GitSessionInitRequest>("GitSessionInit");
  }

  static constexpr const char* kToken = "ghs_road_test_token";
  config::test::ScopedEnv env_;
  test::TempDir tmp_;
  test::GitHttpRemote remote_;
  test_support::FakeWorkspaceManager fake_;
  std::optional<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<GitSessionRoad> road_;
  std::shared_ptr<project_fs::ProjectFs> fs_;
  fs::path work_;
};

TEST_F(GitRoadTest, NewReusedAndReadOnlySessionsFinalisedAndDiscarded) {
  // A new session: clone, its own branch, registered after the lookup.
  auto s1 = init("s1");
  ASSERT_TRUE(s1) << s1.error().to_string();
  EXPECT_TRUE(remote_.scanned());
  EXPECT_THAT(remote_.leaks(), ::testing::IsEmpty());
  EXPECT_EQ(git_ok(main(), {"config", "--get", "remote.origin.url"}), remote_.url("r.git"));
  const std::string main_head = git_ok(main(), {"rev-parse", "HEAD"});
  EXPECT_EQ(s1->file_system_type, "git");
  EXPECT_EQ(s1->main_dir, main());
  EXPECT_EQ(s1->session_dir, worktree_of("s1"));
  EXPECT_EQ(s1->branch, "nivra/fix-login-s1");
  EXPECT_EQ(s1->worktree_path, worktree_of("s1").string());
  EXPECT_EQ(s1->base_commit_sha, main_head);
  EXPECT_EQ(s1->worktree_session_id, "s1");
  EXPECT_TRUE(s1->clone_initialized);
  auto sent = inits();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].session_id(), "s1");
  EXPECT_EQ(sent[0].base_commit_sha(), std::string(kLookupBranchSentinel));
  EXPECT_EQ(sent[0].branch(), "");
  EXPECT_EQ(sent[1].project_id(), "p1");
  EXPECT_EQ(sent[1].session_id(), "s1");
  EXPECT_EQ(sent[1].reuse_session_id(), "");
  EXPECT_EQ(sent[1].branch(), "nivra/fix-login-s1");
  EXPECT_EQ(sent[1].worktree_path(), worktree_of("s1").string());
  EXPECT_EQ(sent[1].base_commit_sha(), main_head);

  // Three commits ahead of the default branch and one dirty file: 3.
  for (int i = 0; i < 3; ++i) commit(s1->session_dir, "c" + std::to_string(i) + ".txt", "work");
  test::write_text(s1->session_dir / "dirty.txt", "x");
  auto measured = finalize(*s1);
  ASSERT_TRUE(measured) << measured.error().to_string();
  EXPECT_EQ(measured->changed_files_count, 3);
  EXPECT_EQ(measured->head_commit_sha, git_ok(s1->session_dir, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(measured->conflicts.empty());
  auto finals = fake_.requests_as<proto::GitSessionFinalizeRequest>("GitSessionFinalize");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].project_id(), "p1");
  EXPECT_EQ(finals[0].session_id(), "s1");
  // The worktree and its work stay.
  EXPECT_TRUE(fs::exists(s1->session_dir / "dirty.txt"));

  // The next session pulls main first.
  commit(work_, "later.txt", "later");
  push("trunk");
  auto s2 = init("s2");
  ASSERT_TRUE(s2) << s2.error().to_string();
  EXPECT_TRUE(fs::exists(main() / "later.txt"));
  EXPECT_TRUE(fs::exists(s2->session_dir / "later.txt"));
  EXPECT_EQ(s2->branch, "nivra/fix-login-s2");
  EXPECT_EQ(git_ok(main(), {"config", "--get", "remote.origin.url"}), remote_.url("r.git"));

  // A session that reuses s1's worktree works in it and is reported as s1.
  const size_t before = inits().size();
  auto s3 = init("s3", std::string(" s1 "));
  ASSERT_TRUE(s3) << s3.error().to_string();
  EXPECT_EQ(s3->session_dir, worktree_of("s1"));
  EXPECT_EQ(s3->branch, "nivra/fix-login-s1");
  EXPECT_EQ(s3->worktree_session_id, "s1");
  EXPECT_EQ(s3->base_commit_sha, git_ok(worktree_of("s1"), {"rev-parse", "HEAD"}));
  EXPECT_TRUE(fs::exists(s3->session_dir / "dirty.txt"));
  sent = inits();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].session_id(), "s1");  // the lookup asks for the owner's branch
  EXPECT_EQ(sent[before + 1].session_id(), "s3");
  EXPECT_EQ(sent[before + 1].reuse_session_id(), "s1");
  EXPECT_EQ(sent[before + 1].branch(), "nivra/fix-login-s1");
  // Main has been pulled since s1 began; its shallow history is cut at each
  // pulled tip, and s1's start still counts as main's, not as s1's work.
  auto remeasured = finalize(*s3);
  ASSERT_TRUE(remeasured) << remeasured.error().to_string();
  EXPECT_EQ(remeasured->changed_files_count, 3);
  finals = fake_.requests_as<proto::GitSessionFinalizeRequest>("GitSessionFinalize");
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1].session_id(), "s1");
  // A clean session stays clean after main moves on.
  commit(work_, "later2.txt", "later again");
  push("trunk");
  ASSERT_TRUE(init("s4"));
  auto clean = finalize(*s2);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_EQ(clean->changed_files_count, 0);

  // A read-only run gets a detached worktree of its own and no registration;
  // discarding it leaves the session's writable worktree alone.
  const size_t before_ro = inits().size();
  auto ro = init("s1", std::nullopt, true);
  ASSERT_TRUE(ro) << ro.error().to_string();
  EXPECT_NE(ro->session_dir, worktree_of("s1"));
  EXPECT_FALSE(ro->branch.has_value());
  EXPECT_EQ(ro->base_commit_sha, git_ok(main(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(ro->worktree_session_id, "s1");
  EXPECT_EQ(inits().size(), before_ro);
  auto discarded = runtime::testing::run([&]() { return fs_->discard_session(*ro); });
  ASSERT_TRUE(discarded);
  EXPECT_FALSE(fs::exists(ro->session_dir));
  EXPECT_TRUE(fs::exists(worktree_of("s1") / "dirty.txt"));
}

TEST_F(GitRoadTest, CredentialAnswersThatEndInitialisation) {
  struct Case {
    const char* name;
    std::optional<proto::GetGitCloneCredentialsResponse> reply;  // absent: the call fails
    const char* error;
  };
  proto::GetGitCloneCredentialsResponse refused;
  refused.set_error("  no installation  ");
  proto::GetGitCloneCredentialsResponse refused_blank;
  proto::GetGitCloneCredentialsResponse no_url;
  no_url.set_ok(true);
  no_url.set_clone_url("   ");
  const Case cases[] = {
      {"call fails", std::nullopt, "fetch git clone credentials"},
      {"not ok", refused, "git clone credentials unavailable: no installation"},
      {"not ok, no text", refused_blank, "git clone credentials unavailable: unknown error"},
      {"no URL", no_url, "git clone credentials missing clone URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push("GetGitCloneCredentials",
               c.reply ? Reply::message(*c.reply) : Reply::status(grpc::StatusCode::FAILED_PRECONDITION, "denied"));
    auto out = init("s1");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.error));
  }
  EXPECT_FALSE(fs::exists(main()));
}

TEST_F(GitRoadTest, FailedRegistrationAndFinalizeCallsAreLoggedAndHarmless) {
  telemetry::CaptureSink sink;
  fake_.push("GitSessionInit", Reply::status(grpc::StatusCode::NOT_FOUND, "none"));       // the lookup
  fake_.push("GitSessionInit", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no"));  // the registration
  auto s1 = init("s1");
  ASSERT_TRUE(s1) << s1.error().to_string();
  EXPECT_EQ(sink.count("workspace manager GitSessionInit RPC failed"), 1u);
  EXPECT_EQ(sink.count("session filesystem ready (git worktree)"), 1u);

  proto::GitSessionFinalizeResponse not_ok;
  not_ok.set_error("branch protected");
  fake_.push("GitSessionFinalize", Reply::message(not_ok));
  fake_.push("GitSessionFinalize", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad"));
  for (const char* warning : {"GitSessionFinalize returned not-ok", "GitSessionFinalize RPC failed"}) {
    auto measured = finalize(*s1);
    ASSERT_TRUE(measured) << measured.error().to_string();
    EXPECT_EQ(measured->changed_files_count, 0);
    auto lines = sink.with_message(warning);
    ASSERT_EQ(lines.size(), 1u) << warning;
    EXPECT_EQ(*telemetry::find_field(lines[0], "session_id"), telemetry::FieldValue("s1"));
  }
  // A gone worktree is the finalisation's error, and nothing is sent.
  fs::remove_all(s1->session_dir);
  EXPECT_FALSE(finalize(*s1));
  EXPECT_EQ(fake_.requests("GitSessionFinalize").size(), 2u);
}

TEST_F(GitRoadTest, AnExistingCloneIsKeptWhenTheURLHoldsNoToken) {
  ASSERT_TRUE(init("s1"));
  telemetry::CaptureSink sink;
  proto::GetGitCloneCredentialsResponse plain;
  plain.set_ok(true);
  plain.set_clone_url(remote_.url("r.git"));
  plain.set_default_branch("trunk");
  fake_.set_default("GetGitCloneCredentials", Reply::message(plain));
  auto s2 = init("s2");
  ASSERT_TRUE(s2) << s2.error().to_string();
  auto warned = sink.with_message("git pull on ensure_clone failed; continuing with existing clone");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(std::get<std::string>(telemetry::find_field(warned[0], "error")->value()),
              HasSubstr("authenticated clone URL with installation token is required for pull"));

  // A project not cloned yet cannot be cloned from such a URL.
  auto fresh = runtime::testing::run([&]() { return road_->git().ensure_clone("p2", remote_.url("r.git"), "trunk"); });
  ASSERT_FALSE(fresh);
  EXPECT_THAT(fresh.error().to_string(), HasSubstr("authenticated clone URL with installation token is required"));
  EXPECT_FALSE(fs::exists(root() / "p2"));
}

TEST_F(GitRoadTest, AReusedWorktreeIsRecreatedOnItsStoredBranch) {
  auto s1 = init("s1");
  ASSERT_TRUE(s1) << s1.error().to_string();
  commit(s1->session_dir, "kept.txt", "kept");
  const std::string tip = git_ok(s1->session_dir, {"rev-parse", "HEAD"});
  runtime::testing::run([&]() { return road_->git().remove_session_worktree("p1", s1->session_dir); });
  ASSERT_FALSE(fs::exists(s1->session_dir));

  // The manager remembers the branch: the worktree comes back on it.
  lookup_answers("nivra/fix-login-s1");
  auto again = init("s5", std::string("s1"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->session_dir, worktree_of("s1"));
  EXPECT_EQ(again->branch, "nivra/fix-login-s1");
  EXPECT_EQ(again->base_commit_sha, tip);
  EXPECT_TRUE(fs::exists(again->session_dir / "kept.txt"));

  // A branch only the remote has is fetched with the token and made local.
  git_ok(work_, {"checkout", "-q", "-b", "feature/x"});
  commit(work_, "feature.txt", "feature");
  push("feature/x");
  lookup_answers("feature/x");
  auto feature = init("s6", std::string("r6"));
  ASSERT_TRUE(feature) << feature.error().to_string();
  EXPECT_EQ(feature->branch, "feature/x");
  EXPECT_TRUE(fs::exists(feature->session_dir / "feature.txt"));
  EXPECT_EQ(git_ok(main(), {"rev-parse", "refs/heads/feature/x"}), git_ok(work_, {"rev-parse", "HEAD"}));
  EXPECT_THAT(remote_.leaks(), ::testing::IsEmpty());

  // A stored branch found nowhere: outside nivra/ the reuse fails, inside
  // it a new worktree comes from main.
  lookup_answers("gone");
  auto gone = init("s7", std::string("r7"));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().to_string(),
              HasSubstr("recreate reuse worktree for session 'r7' on branch 'gone': branch 'gone' not found on "
                        "origin or locally"));
  lookup_answers("nivra/gone-r8");
  auto fallback = init("s8", std::string("r8"));
  ASSERT_TRUE(fallback) << fallback.error().to_string();
  EXPECT_EQ(fallback->session_dir, worktree_of("r8"));
  EXPECT_EQ(fallback->branch, "nivra/gone-r8");
}

TEST_F(GitRoadTest, ALocalBranchMovesToItsRemoteOnlyOnAFastForward) {
  ASSERT_TRUE(init("s1"));
  const std::string url = remote_.installation_url("r.git");
  const std::string trunk = git_ok(main(), {"rev-parse", "HEAD"});

  // Behind: the remote has one more commit; the local branch catches up.
  git_ok(main(), {"branch", "behind", trunk});
  git_ok(work_, {"checkout", "-q", "-b", "behind", "trunk"});
  commit(work_, "remote-behind.txt", "remote ahead");
  push("behind");
  const std::string remote_tip = git_ok(work_, {"rev-parse", "HEAD"});
  auto caught_up = from_ref("a1", "behind", url);
  ASSERT_TRUE(caught_up) << caught_up.error().to_string();
  EXPECT_EQ(git_ok(main(), {"rev-parse", "refs/heads/behind"}), remote_tip);
  EXPECT_EQ(caught_up->head_commit_sha, remote_tip);
  EXPECT_EQ(caught_up->base_commit_sha, trunk);

  // Diverged: the local branch holds a commit the remote lacks; it stays.
  git_ok(work_, {"checkout", "-q", "-b", "diverged", "trunk"});
  commit(work_, "remote-only.txt", "remote work");
  push("diverged");
  git_ok(main(), {"checkout", "-q", "-b", "diverged", trunk});
  commit(main(), "local-only.txt", "local work");
  const std::string local_tip = git_ok(main(), {"rev-parse", "HEAD"});
  git_ok(main(), {"checkout", "-q", "trunk"});
  auto kept = from_ref("a2", "diverged", url);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(git_ok(main(), {"rev-parse", "refs/heads/diverged"}), local_tip);
  EXPECT_TRUE(fs::exists(kept->worktree / "local-only.txt"));

  // A ready worktree is reused as it is, without a fetch or a move.
  auto reused = from_ref("a2", "other-name", url);
  ASSERT_TRUE(reused) << reused.error().to_string();
  EXPECT_EQ(reused->branch, "diverged");
  EXPECT_EQ(reused->head_commit_sha, local_tip);
}

// Main is a depth-1 clone: each pull cuts its history at the new tip. What a
// session reads as its own is what main's branch lacks, never main's older
// commits, whether the session's branch started at an older tip of main or
// came from the remote with history main's clone never held.
TEST_F(GitRoadTest, MainsShallowHistoryNeverCountsAsASessionsOwn) {
  // On the remote: "feature/old" starts in trunk's history, two commits back.
  commit(work_, "old1.txt", "old one");
  git_ok(work_, {"checkout", "-q", "-b", "feature/old"});
  commit(work_, "feature1.txt", "feature one");
  commit(work_, "feature2.txt", "feature two");
  push("feature/old");
  git_ok(work_, {"checkout", "-q", "trunk"});
  commit(work_, "later1.txt", "later one");
  commit(work_, "later2.txt", "later two");
  push("trunk");

  auto s1 = init("s1");
  ASSERT_TRUE(s1) << s1.error().to_string();
  commit(work_, "later3.txt", "later three");
  push("trunk");
  ASSERT_TRUE(init("s2"));  // pulls main on: s1's start is now a cut point
  ASSERT_NE(git_ok(main(), {"rev-parse", "HEAD"}), s1->base_commit_sha);

  const std::string url = remote_.installation_url("r.git");
  auto status_of = [&](const std::string& session) {
    GitStatusRequest r;
    r.request_id = "r1";
    r.session_id = session;
    r.project_id = "p1";
    r.authenticated_clone_url = url;
    r.default_branch = "trunk";
    return runtime::testing::run([&]() { return git_status(road_->git(), r); });
  };
  auto measured = [&](const std::string& session, const fs::path& worktree) {
    auto out = runtime::testing::run([&]() { return road_->git().finalize_session_at("p1", session, worktree, ""); });
    return out ? out->second : -1;
  };

  // A clean session started at an older tip of main: nothing of its own.
  auto clean = status_of("s1");
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_EQ(clean->ahead_state, AheadState::kKnown);
  EXPECT_EQ(clean->ahead_count, 0);
  EXPECT_EQ(measured("s1", s1->session_dir), 0);
  commit(s1->session_dir, "mine.txt", "mine");
  auto one = status_of("s1");
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->ahead_count, 1);
  EXPECT_EQ(measured("s1", s1->session_dir), 1);

  // A branch from the remote brings its two commits, not trunk's history
  // behind them; a commit made in the session adds one.
  const std::string first_commit = git_ok(work_, {"rev-list", "--max-parents=0", "trunk"});
  auto feature = from_ref("f1", "feature/old", url);
  ASSERT_TRUE(feature) << feature.error().to_string();
  EXPECT_EQ(feature->head_commit_sha, git_ok(work_, {"rev-parse", "feature/old"}));
  EXPECT_TRUE(fs::exists(feature->worktree / "old1.txt"));
  EXPECT_FALSE(test::git_in(main(), {"cat-file", "-e", first_commit + "^{commit}"}));
  EXPECT_EQ(measured("f1", feature->worktree), 2);
  commit(feature->worktree, "session.txt", "session work");
  EXPECT_EQ(measured("f1", feature->worktree), 3);
  // Still so once main is pulled on again.
  commit(work_, "later4.txt", "later four");
  push("trunk");
  ASSERT_TRUE(init("s3"));
  EXPECT_EQ(measured("f1", feature->worktree), 3);
  EXPECT_EQ(measured("s1", s1->session_dir), 1);

  // A branch that starts at main's tip links up to it (so it can be merged
  // with main's branch) and holds its one commit.
  git_ok(work_, {"checkout", "-q", "-b", "feature/new", "trunk"});
  commit(work_, "new.txt", "new feature");
  push("feature/new");
  git_ok(work_, {"checkout", "-q", "trunk"});
  auto fresh = from_ref("n1", "feature/new", url);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_TRUE(test::git_in(main(), {"merge-base", "--is-ancestor", "trunk", "feature/new"}));
  EXPECT_EQ(measured("n1", fresh->worktree), 1);

  // A branch wholly in trunk's history holds nothing of its own.
  git_ok(work_, {"branch", "merged", "trunk~3"});
  push("merged");
  auto merged = from_ref("m1", "merged", url);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(measured("m1", merged->worktree), 0);
  EXPECT_THAT(remote_.leaks(), ::testing::IsEmpty());
}

TEST_F(GitRoadTest, CheckoutsOfARefThatCannotBeMade) {
  ASSERT_TRUE(init("s1"));
  const std::string url = remote_.installation_url("r.git");
  struct Case {
    const char* session;
    const char* branch;
    std::optional<std::string> url;
    const char* error;
  };
  const Case cases[] = {
      {"b1", "  ", url, "project_id, session_id, and branch are required for checkout"},
      {"b2", "missing", url, "branch 'missing' not found on origin or locally"},
      // s1's branch is checked out in s1's worktree.
      {"b3", "nivra/fix-login-s1", url, "branch 'nivra/fix-login-s1' is already checked out in another worktree"},
      {"b4", "-uexec", url, "invalid branch name '-uexec'"},
      // A URL without an installation token fetches nothing.
      {"b5", "never-fetched", remote_.url("r.git"), "branch 'never-fetched' not found on origin or locally"},
  };
  git_ok(work_, {"branch", "never-fetched", "trunk"});
  push("never-fetched");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto out = from_ref(c.session, c.branch, c.url);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
  }
}

// Every file of a checkout but git's and the agent's own, with its bytes.
std::map<std::string, std::string> user_files(const fs::path& main) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(main); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == ".git" || name == ".nivra")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), main).string()] = test::read_text(it->path());
  }
  return files;
}

// Main's checkout is the user's: the pull at each git session's start moves
// it to the fetched tip only where that loses nothing of theirs. Otherwise
// HEAD, the branch and every file stay as they were, with a warning that
// says why, and once the user has lifted the reason the next pull moves it.
TEST_F(GitRoadTest, APullMovesMainsCheckoutOnlyWhereThatLosesNothing) {
  const std::string url = remote_.installation_url("r.git");
  using Step = std::function<void(const fs::path& main, const std::string& incoming)>;
  struct Case {
    const char* name;
    Step set_up;         // the user's doing in main, after its clone
    const char* reason;  // why main stays; nullptr: it moves
    Step lift;           // the user lifts the reason; nullptr: nothing does
  };
  const Step to_trunk = [](const fs::path& main, const std::string&) { git_ok(main, {"checkout", "-q", "trunk"}); };
  const Step move_aside = [](const fs::path& main, const std::string& incoming) {
    fs::rename(main / incoming, main / (incoming + ".mine"));
  };
  const Case cases[] = {
      {"nothing of the user's in the way", nullptr, nullptr, nullptr},
      {"detached HEAD",
       [](const fs::path& main, const std::string&) {
         git_ok(main, {"checkout", "-q", "--detach"});
       },
       "HEAD is detached", to_trunk},
      {"HEAD on another branch",
       [](const fs::path& main, const std::string&) {
         git_ok(main, {"checkout", "-q", "-b", "topic"});
       },
       "HEAD is on refs/heads/topic", to_trunk},
      {"commits the remote did not have",
       [](const fs::path& main, const std::string&) { commit(main, "local.txt", "local work"); },
       "the branch has commits the remote did not have", nullptr},
      {"a tracked file changed",
       [](const fs::path& main, const std::string&) { test::write_text(main / "README.md", "edited\n"); },
       "it has uncommitted changes",
       [](const fs::path& main, const std::string&) {
         git_ok(main, {"checkout", "-q", "--", "README.md"});
       }},
      {"an untracked file in the fetched tree's way",
       [](const fs::path& main, const std::string& incoming) { test::write_text(main / incoming, "mine\n"); },
       "untracked working tree files would be overwritten by checkout", move_aside},
      {"an ignored file in the fetched tree's way",
       [](const fs::path& main, const std::string& incoming) {
         std::ofstream(main / ".git/info/exclude", std::ios::app) << incoming << "\n";
         test::write_text(main / incoming, "mine\n");
       },
       "untracked working tree files would be overwritten by checkout", move_aside},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "pull" + std::to_string(n);
    const std::string incoming = "incoming" + std::to_string(n++) + ".txt";
    auto pull = [&] {
      return runtime::testing::run([&]() { return road_->git().ensure_clone(project, url, "trunk"); });
    };
    ASSERT_TRUE(pull());
    const fs::path main = root() / project;
    test::write_text(main / "notes.txt", "the user's notes\n");  // untracked, in nobody's way
    if (c.set_up) c.set_up(main, incoming);
    const std::string head = test::read_text(main / ".git/HEAD");
    const std::string before = git_ok(main, {"rev-parse", "refs/heads/trunk"});
    const auto files = user_files(main);
    // The remote moves on and adds the file.
    test::write_text(work_ / incoming, "remote\n");
    git_ok(work_, {"add", incoming});
    git_ok(work_, {"commit", "-q", "-m", incoming});
    push("trunk");
    const std::string tip = git_ok(work_, {"rev-parse", "HEAD"});

    telemetry::CaptureSink sink;
    ASSERT_TRUE(pull());
    // Moved: on the fetched tip, the fetched file there, every other file as
    // the user left it.
    auto moved = [&](const std::map<std::string, std::string>& users) {
      EXPECT_EQ(test::read_text(main / ".git/HEAD"), "ref: refs/heads/trunk\n");
      EXPECT_EQ(git_ok(main, {"rev-parse", "refs/heads/trunk"}), tip);
      EXPECT_EQ(git_ok(main, {"status", "--porcelain", "--untracked-files=no"}), "");
      auto now = user_files(main);
      EXPECT_EQ(now[incoming], "remote\n");
      now.erase(incoming);
      EXPECT_EQ(now, users);
    };
    if (!c.reason) {
      moved(files);
      EXPECT_EQ(sink.count("main checkout left as it is; it does not follow the default branch"), 0u);
      EXPECT_EQ(sink.count("git pull on ensure_clone failed; continuing with existing clone"), 0u);
      continue;
    }
    EXPECT_EQ(test::read_text(main / ".git/HEAD"), head);
    EXPECT_EQ(git_ok(main, {"rev-parse", "refs/heads/trunk"}), before);
    EXPECT_EQ(user_files(main), files);
    // The keep rules name the reason; what git refused names the file.
    std::string said;
    for (const auto& r : sink.with_message("main checkout left as it is; it does not follow the default branch")) {
      said += std::get<std::string>(telemetry::find_field(r, "reason")->value()) + "\n";
    }
    for (const auto& r : sink.with_message("git pull on ensure_clone failed; continuing with existing clone")) {
      said += std::get<std::string>(telemetry::find_field(r, "error")->value()) + "\n";
    }
    EXPECT_THAT(said, HasSubstr(c.reason));
    if (std::string_view(c.reason).find("overwritten") != std::string_view::npos) {
      EXPECT_THAT(said, HasSubstr(incoming));
    }
    if (!c.lift) {
      ASSERT_TRUE(pull());
      EXPECT_EQ(git_ok(main, {"rev-parse", "refs/heads/trunk"}), before);
      continue;
    }
    c.lift(main, incoming);
    const auto lifted = user_files(main);
    ASSERT_TRUE(pull());
    moved(lifted);
  }
  EXPECT_THAT(remote_.leaks(), ::testing::IsEmpty());
}

TEST_F(GitRoadTest, AnUnknownKindIsDecidedByTheCredentialAnswer) {
  auto inferred = init("s1", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(inferred) << inferred.error().to_string();
  EXPECT_EQ(inferred->file_system_type, "git");
  EXPECT_EQ(inferred->session_dir, worktree_of("s1"));
  // The answer that decided the kind serves the clone too.
  EXPECT_EQ(fake_.requests("GetGitCloneCredentials").size(), 1u);
  // A known kind asks once, for the clone.
  auto known = init("s2");
  ASSERT_TRUE(known) << known.error().to_string();
  EXPECT_EQ(fake_.requests("GetGitCloneCredentials").size(), 2u);
}

}  // namespace
}  // namespace git_project_fs
