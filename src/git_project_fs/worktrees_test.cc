#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "base/beneath.h"
#include "git_project_fs/fs.h"
#include "git_project_fs/git_http_remote_test_support.h"
#include "git_project_fs/git_test_support.h"
#include "git_project_fs/session_store.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using test::commit;
using test::git_ok;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TEST(BranchNames, SlugsAndSessionBranches) {
  struct Case {
    std::string text;
    std::string slug;
  };
  const Case slugs[] = {
      {"Fix the Login Page!", "fix-the-login-page"},
      {"feature/add-OAuth_support", "feature-add-oauth-support"},
      {"--Hello--World--", "hello-world"},
      {"Ünïcode Ärger", "ncode-rger"},
      {"İstanbul", "istanbul"},
      {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to an ASCII k
      {"___", "work"},
      {"", "work"},
      {"   ", "work"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"abcdefghij abcdefghij abcdefghi x", "abcdefghij-abcdefghij-abcdefghi"},
  };
  for (const auto& c : slugs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_branch_slug(c.text), c.slug);
  }
  struct Name {
    std::string session_id;
    std::string source;
    std::string branch;
  };
  const Name names[] = {
      {"3f2a9c1e-77b0-4c1e-9d2a-0f5e6b7c8d90", "Fix login", "nivra/fix-login-3f2a9c1e"},
      {"ab-cd", "work", "nivra/work-abcd"},
      {"  ", "x", "nivra/x-session"},
      {"---", "x", "nivra/x-session"},
      {"s1", "", "nivra/work-s1"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.session_id);
    EXPECT_EQ(session_branch_name_with_slug(n.session_id, n.source), n.branch);
  }
}

// A directory nobody may write into while this lives, root included (the
// immutable flag; without the right to set it, its write bits go), as a
// main repository the agent may read but not write. held() tells whether it
// took.
class Unwritable {
 public:
  explicit Unwritable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) return;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags_) == 0) {
      int frozen = flags_ | FS_IMMUTABLE_FL;
      if (::ioctl(fd_.get(), FS_IOC_SETFLAGS, &frozen) == 0) {
        held_ = kFlag;
        return;
      }
    }
    struct stat st {};
    if (::geteuid() != 0 && ::fstat(fd_.get(), &st) == 0 && ::fchmod(fd_.get(), st.st_mode & 0555) == 0) {
      mode_ = st.st_mode & 07777;
      held_ = kMode;
    }
  }
  ~Unwritable() {
    if (held_ == kFlag) ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags_);
    if (held_ == kMode) ::fchmod(fd_.get(), mode_);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  bool held() const { return held_ != kNone; }

 private:
  enum Held { kNone, kFlag, kMode };
  base::UniqueFd fd_;
  int flags_ = 0;
  mode_t mode_ = 0;
  Held held_ = kNone;
};

// A served repository whose default branch is "trunk", a workspace root and
// the test remote that wants the token.
class GitProjectTest : public ::testing::Test {
 protected:
  GitProjectTest() : remote_(tmp_.path() / "served", kToken), gfs_(tmp_.path() / "root") {
    fs::create_directories(tmp_.path() / "served");
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    git_ok(work_, {"init", "-q", "-b", "trunk"});
    commit(work_, "README.md", "first");
    git_ok(tmp_.path(), {"init", "-q", "--bare", "-b", "trunk", served().string()});
    git_ok(work_, {"push", "-q", served().string(), "trunk"});
    fs::create_directories(tmp_.path() / "root");
  }
  fs::path served() const { return tmp_.path() / "served" / "r.git"; }
  InstallationCredential auth() const { return {kToken, remote_.url("r.git")}; }
  fs::path main() const { return gfs_.project_main_dir("p1"); }

  base::Result<void> clone(std::string branch = "trunk") {
    return runtime::testing::run([&]() { return gfs_.ensure_clone_with("p1", auth(), branch); });
  }
  base::Result<SessionWorktree> worktree(std::string session, std::optional<std::string> slug = std::nullopt,
                                         std::optional<std::string> preferred = std::nullopt) {
    return runtime::testing::run([&]() { return gfs_.init_session_worktree("p1", session, slug, preferred); });
  }

  static constexpr const char* kToken = "ghs_worktree_test_token";
  TempDir tmp_;
  test::GitHttpRemote remote_;
  GitProjectFs gfs_;
  fs::path work_;
};

TEST_F(GitProjectTest, ClonesPullsAndKeepsTheTokenOutOfTheRepository) {
  ASSERT_TRUE(clone()) << clone().error().to_string();
  EXPECT_EQ(git_ok(main(), {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk");
  EXPECT_EQ(git_ok(main(), {"config", "--get", "remote.origin.url"}), remote_.url("r.git"));
  EXPECT_THAT(test::read_text(main() / ".git" / "info" / "exclude"), HasSubstr(".nivra/\n"));
  EXPECT_THAT(test::read_text(main() / ".git" / "config"), Not(HasSubstr(kToken)));
  EXPECT_THAT(remote_.leaks(), ::testing::IsEmpty());

  commit(work_, "b.txt", "second");
  git_ok(work_, {"push", "-q", served().string(), "trunk"});
  auto pulled = clone();
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_TRUE(fs::exists(main() / "b.txt"));
  EXPECT_EQ(git_ok(main(), {"config", "--get", "remote.origin.pushurl"}), remote_.url("r.git"));
}

TEST_F(GitProjectTest, AMainDirectoryWithoutGitIsReplacedOnlyWhenItHoldsNothingButState) {
  test::write_text(main() / "notes.txt", "mine\n");
  auto refused = clone();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("holds files but is not a git repository"));
  EXPECT_EQ(test::read_text(main() / "notes.txt"), "mine\n");

  fs::remove(main() / "notes.txt");
  test::write_text(main() / ".nivra" / "leftover", "x");
  auto cloned = clone();
  ASSERT_TRUE(cloned) << cloned.error().to_string();
  EXPECT_TRUE(fs::exists(main() / "README.md"));
}

TEST_F(GitProjectTest, BranchAndProjectNamesThatReadAsOptionsAreRefused) {
  for (const char* branch : {"-uexec", "--upload-pack=touch x", "a..b"}) {
    SCOPED_TRACE(branch);
    auto out = clone(branch);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().to_string(), HasSubstr("invalid branch name"));
  }
  for (const char* project : {"", "..", "a/b", ".nivra", ".git"}) {
    auto out = runtime::testing::run([&]() { return gfs_.ensure_clone_with(project, auth(), "trunk"); });
    EXPECT_FALSE(out);
  }
  EXPECT_FALSE(fs::exists(main()));
  EXPECT_FALSE(fs::exists(tmp_.path() / "root" / ".nivra"));
}

TEST_F(GitProjectTest, SessionWorktreesNewReusedTakenNamesAndReadOnly) {
  ASSERT_TRUE(clone());
  const std::string main_head = git_ok(main(), {"rev-parse", "HEAD"});
  auto made = worktree("3f2a9c1e-77b0", std::string("Fix login"));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->worktree, main() / ".nivra" / "worktrees" / "3f2a9c1e-77b0");
  EXPECT_EQ(made->branch, "nivra/fix-login-3f2a9c1e");
  EXPECT_EQ(made->base_commit_sha, main_head);
  // Main's status does not see the worktrees.
  EXPECT_EQ(git_ok(main(), {"status", "--porcelain"}), "");

  // Reused unchanged, with its work.
  test::write_text(made->worktree / "wip.txt", "wip\n");
  auto again = worktree("3f2a9c1e-77b0", std::string("Other text"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->branch, "nivra/fix-login-3f2a9c1e");
  EXPECT_TRUE(fs::exists(made->worktree / "wip.txt"));

  // A taken preferred branch gets the next free number.
  git_ok(main(), {"branch", "feature"});
  git_ok(main(), {"branch", "feature-1"});
  auto preferred = worktree("s2", std::nullopt, std::string("feature"));
  ASSERT_TRUE(preferred) << preferred.error().to_string();
  EXPECT_EQ(preferred->branch, "feature-2");

  // A read-only run never gets the session's writable worktree.
  auto ro = runtime::testing::run([&]() { return gfs_.init_read_only_worktree("p1", "3f2a9c1e-77b0"); });
  ASSERT_TRUE(ro) << ro.error().to_string();
  EXPECT_NE(ro->worktree, made->worktree);
  EXPECT_EQ(ro->base_commit_sha, main_head);
  EXPECT_TRUE(fs::exists(made->worktree / "wip.txt"));
  EXPECT_EQ(git_ok(ro->worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");

  // A dirty read-only worktree is not thrown away.
  test::write_text(ro->worktree / "README.md", "edited\n");
  auto again_ro = runtime::testing::run([&]() { return gfs_.init_read_only_worktree("p1", "3f2a9c1e-77b0"); });
  ASSERT_FALSE(again_ro);
  EXPECT_THAT(again_ro.error().to_string(), HasSubstr("has uncommitted changes"));
  EXPECT_EQ(test::read_text(ro->worktree / "README.md"), "edited\n");

  // Discard removes the read-only worktree and leaves the session's.
  runtime::testing::run([&]() { return gfs_.remove_session_worktree("p1", ro->worktree); });
  EXPECT_FALSE(fs::exists(ro->worktree));
  EXPECT_TRUE(fs::exists(made->worktree / "wip.txt"));

  // An empty session id never names the worktrees directory.
  for (const char* bad : {"", "  ", "..", "a/b", ".nivra", " .git"}) {
    EXPECT_FALSE(worktree(bad));
  }
}

// Replacing a worktree that is not ready takes git's word that it holds no
// uncommitted work; without that word only a directory that holds no
// checkout goes.
TEST_F(GitProjectTest, AWorktreeGitCannotReadIsKeptUnlessItHoldsNoCheckout) {
  ASSERT_TRUE(clone());
  auto read_only = [&](const std::string& session) {
    return runtime::testing::run([&]() { return gfs_.init_read_only_worktree("p1", session); });
  };
  struct Road {
    std::string name;
    std::function<base::Result<SessionWorktree>()> init;
  };
  const Road roads[] = {{"session", [&] { return worktree("s1"); }}, {"read-only", [&] { return read_only("s2"); }}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto made = road.init();
    ASSERT_TRUE(made) << made.error().to_string();
    test::write_text(made->worktree / "wip.txt", "uncommitted\n");
    // Git's state of the worktree is gone, so git cannot read it.
    fs::remove_all(main() / ".git" / "worktrees" / made->worktree.filename());
    auto again = road.init();
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().to_string(),
                HasSubstr("cannot be replaced: git could not tell whether it has uncommitted changes: git status"));
    EXPECT_EQ(test::read_text(made->worktree / "wip.txt"), "uncommitted\n");
  }

  // An empty directory, or one without .git, holds no checkout: it is
  // replaced by a new worktree.
  const fs::path worktrees = main() / ".nivra" / "worktrees";
  fs::create_directories(worktrees / "s3");
  test::write_text(worktrees / "s4" / "stray.txt", "x");
  for (const char* session : {"s3", "s4"}) {
    SCOPED_TRACE(session);
    auto made = worktree(session);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(fs::exists(made->worktree / "README.md"));
    EXPECT_FALSE(fs::exists(made->worktree / "stray.txt"));
  }
}

// The host's status answers, from main's view, when the session's work
// cannot come into main (its worktree entry there cannot be written): the
// failure is warned about, and the work, which stays in the session's store,
// comes in with the first status after main can take it.
TEST_F(GitProjectTest, TheHostsStatusAnswersWhenTheSessionsWorkCannotComeIn) {
  ASSERT_TRUE(clone());
  auto made = worktree("s1");
  ASSERT_TRUE(made) << made.error().to_string();
  const SessionStore store = *session_store_of(made->worktree);
  // The session's git stages a file: its index is the store's.
  test::write_text(made->worktree / "staged.c", "staged\n");
  git_ok(tmp_.path(),
         {"--git-dir=" + store.entry().string(), "--work-tree=" + made->worktree.string(), "add", "staged.c"});
  auto status = [&] { return runtime::testing::run([&]() { return gfs_.worktree_status(" p1", "s1 ", {}); }); };
  {
    Unwritable frozen(store.main_entry());
    if (!frozen.held()) GTEST_SKIP() << "cannot make '" << store.main_entry() << "' unwritable here";
    telemetry::CaptureSink sink;
    auto answered = status();
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->head_branch, made->branch);
    EXPECT_EQ(answered->head_commit_sha, made->base_commit_sha);
    EXPECT_EQ(answered->dirty_count, 1);  // main does not know staged.c yet
    auto warned = sink.with_message("bringing in the session's git store failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*telemetry::find_field(warned[0], "session_id"), telemetry::FieldValue("s1"));
  }
  auto later = status();
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_EQ(later->dirty_count, 1);
  EXPECT_EQ(git_ok(made->worktree, {"status", "--porcelain"}), "A  staged.c");
}

TEST_F(GitProjectTest, AFailedAddNeverDeletesABranchThatExistedBefore) {
  ASSERT_TRUE(clone());
  // The base name and all nineteen numbered names are taken, so the last
  // resort "<base>-s3" is used as it is; it is checked out elsewhere, so the
  // add fails.
  const std::string base = "nivra/work-s3";
  git_ok(main(), {"branch", base});
  for (int i = 1; i < 20; ++i) git_ok(main(), {"branch", base + "-" + std::to_string(i)});
  git_ok(main(), {"checkout", "-q", "-b", base + "-s3"});
  commit(main(), "kept.txt", "kept work");
  const std::string tip = git_ok(main(), {"rev-parse", "HEAD"});
  git_ok(main(), {"checkout", "-q", "trunk"});
  git_ok(main(), {"worktree", "add", "-q", (tmp_.path() / "elsewhere").string(), base + "-s3"});
  auto made = worktree("s3");
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().to_string(), HasSubstr("git worktree add failed for session 's3'"));
  EXPECT_EQ(git_ok(main(), {"rev-parse", base + "-s3"}), tip);
}

TEST_F(GitProjectTest, FinalisationCountsAgainstTheRealDefaultBranch) {
  ASSERT_TRUE(clone());
  auto made = worktree("s1");
  ASSERT_TRUE(made) << made.error().to_string();
  auto measure = [&]() {
    return runtime::testing::run([&]() { return gfs_.finalize_session_at("p1", "s1", made->worktree, ""); });
  };
  auto clean = measure();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_EQ(clean->second, 0);

  struct Step {
    int commits;
    int dirty;
    int32_t expected;
  };
  // Cumulative: 2 dirty; then 3 commits ahead with 1 dirty; then 5 dirty.
  const Step steps[] = {{0, 2, 2}, {3, 1, 3}, {0, 5, 5}};
  int n = 0;
  for (const auto& step : steps) {
    for (const auto& entry : fs::directory_iterator(made->worktree)) {
      if (entry.path().filename().string().starts_with("dirty")) fs::remove(entry.path());
    }
    for (int i = 0; i < step.commits; ++i) commit(made->worktree, "c" + std::to_string(n++) + ".txt", "commit");
    for (int i = 0; i < step.dirty; ++i) test::write_text(made->worktree / ("dirty" + std::to_string(i)), "x");
    auto got = measure();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->second, step.expected);
    EXPECT_EQ(got->first, git_ok(made->worktree, {"rev-parse", "HEAD"}));
  }

  auto blank = runtime::testing::run([&]() { return gfs_.finalize_session_at("p1", " ", made->worktree, ""); });
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "project_id and session_id are required");
}

}  // namespace
}  // namespace git_project_fs
