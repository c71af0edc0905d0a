#include "git_project_fs/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "base/utf8.h"
#include "git_project_fs/fs.h"
#include "git_project_fs/git_test_support.h"
#include "runtime/testing.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using test::commit;
using test::git_ok;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::HasSubstr;

// Every file of main's .git with its bytes, but what the agent may write
// for the session: its branch (ref and reflog), its worktree entry's HEAD,
// index and logs, and git's own object store growth.
std::map<std::string, std::string> snapshot(const fs::path& git, const std::string& branch) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(git)) {
    const std::string rel = fs::relative(e.path(), git).string();
    if (rel.starts_with("objects/") || rel == "refs/heads/" + branch || rel == "logs/refs/heads/" + branch) continue;
    if (rel.starts_with("worktrees/") &&
        (rel.ends_with("/HEAD") || rel.ends_with("/index") || rel.find("/logs") != std::string::npos)) {
      continue;
    }
    files[rel] = e.is_regular_file() ? read_text(e.path()) : std::string("<dir>");
  }
  return files;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = tmp_.path() / "p1";
    test::init_repo(main_);
    commit(main_, "a.c", "int a;");
    auto made = runtime::testing::run([&]() { return gfs_.init_session_worktree("p1", "s1", "work", std::nullopt); });
    ASSERT_TRUE(made) << made.error().to_string();
    wt_ = made->worktree;
    branch_ = made->branch;
    store_ = *session_store_of(wt_);
  }

  // The session's own git as the jail runs it: at main's entry it finds the
  // store's, whose commondir names the store. Its exit status and output.
  std::pair<int, std::string> session_git(const std::string& args) {
    const std::string cmd = "cd '" + wt_.string() + "' && GIT_DIR='" + store_.entry().string() +
                            "' GIT_WORK_TREE=. git -c user.name=s -c user.email=s@s " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    return {WEXITSTATUS(status), out};
  }
  std::string session_ok(const std::string& args) {
    auto [status, out] = session_git(args);
    EXPECT_EQ(status, 0) << args << ": " << out;
    return std::string(base::trim(out));
  }

  void bring_in() {
    auto brought = runtime::testing::run([&]() { return bring_in_session_store(wt_); });
    ASSERT_TRUE(brought) << brought.error().to_string();
  }
  void prepare() {
    auto prepared = runtime::testing::run([&]() { return prepare_session_store(wt_); });
    ASSERT_TRUE(prepared) << prepared.error().to_string();
  }
  std::string main_commit(const std::string& ref) { return git_ok(main_, {"rev-parse", ref}); }

  TempDir tmp_;
  GitProjectFs gfs_{tmp_.path()};
  fs::path main_, wt_;
  std::string branch_;
  SessionStore store_;
};

TEST_F(SessionStoreTest, TheSessionsCommitsReachMainOnlyThroughTheAgentsGit) {
  const std::string base = main_commit("HEAD");
  write_text(wt_ / "b.c", "int b;\n");
  session_ok("add b.c");
  session_ok("commit -q -m in-session");
  write_text(wt_ / "c.c", "staged\n");
  session_ok("add c.c");
  const std::string tip = session_ok("rev-parse HEAD");
  // Nothing of main changed while the session worked.
  EXPECT_EQ(main_commit("refs/heads/" + branch_), base);
  EXPECT_FALSE(fs::exists(store_.main / ".git/objects" / tip.substr(0, 2) / tip.substr(2)));

  auto measured = runtime::testing::run([&]() { return gfs_.finalize_session_at("p1", "s1", wt_, ""); });
  ASSERT_TRUE(measured) << measured.error().to_string();
  EXPECT_EQ(measured->first, tip);
  EXPECT_EQ(measured->second, 1);  // one commit ahead; c.c staged
  EXPECT_EQ(main_commit("refs/heads/" + branch_), tip);
  EXPECT_EQ(read_text(store_.main_entry() / "HEAD"), "ref: refs/heads/" + branch_ + "\n");
  EXPECT_EQ(read_text(store_.main_entry() / "index"), read_text(store_.entry() / "index"));
  EXPECT_EQ(git_ok(wt_, {"status", "--porcelain"}), "A  c.c");
  git_ok(main_, {"fsck", "--strict"});
  // The next run finds the worktree as it was.
  auto again = runtime::testing::run([&]() { return gfs_.init_session_worktree("p1", "s1", "work", std::nullopt); });
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(session_ok("rev-parse HEAD"), tip);
  EXPECT_EQ(session_ok("status --porcelain"), "A  c.c");
}

// What a session's git can write in its store never reaches main, whatever
// it writes there; main's files are as they were, but for its branch.
TEST_F(SessionStoreTest, NothingElseOfTheStoreEntersMain) {
  const fs::path s = store_.dir;
  const std::string readme = git_ok(main_, {"rev-parse", "HEAD:README.md"});
  git_ok(main_, {"branch", "nivra/other"});
  const auto before = snapshot(main_ / ".git", branch_);
  struct Write {
    std::string name;
    std::function<void()> write;
  };
  const Write writes[] = {
      {"a lock beside another branch", [&] { write_text(s / "refs/heads/nivra/other.lock", "x\n"); }},
      {"a branch named HEAD", [&] { write_text(s / "refs/heads/HEAD", readme + "\n"); }},
      {"a lock on main's branch", [&] { write_text(s / "refs/heads/main.lock", "x\n"); }},
      {"another branch moved", [&] { write_text(s / "refs/heads/nivra/other", readme + "\n"); }},
      {"the store's HEAD", [&] { write_text(s / "HEAD", "ref: refs/heads/nowhere\n"); }},
      {"a forged loose object of main's README",
       [&] { write_text(s / "objects" / readme.substr(0, 2) / readme.substr(2), "forged"); }},
      {"a config lock and a commondir",
       [&] {
         write_text(s / "config.lock", "x\n");
         write_text(s / "commondir", (main_ / ".git").string() + "\n");
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    w.write();
    bring_in();
    EXPECT_EQ(snapshot(main_ / ".git", branch_), before);
    EXPECT_EQ(git_ok(main_, {"show", "HEAD:README.md"}), "first");
  }
  git_ok(main_, {"fsck", "--strict"});
}

TEST_F(SessionStoreTest, ABranchTheStoreAndMainBothMovedStaysInTheStore) {
  // The user moves the session's branch in main while the session commits.
  const std::string users = git_ok(main_, {"commit-tree", "-p", "HEAD", "-m", "user", "HEAD^{tree}"});
  git_ok(main_, {"update-ref", "refs/heads/" + branch_, users});
  session_ok("commit -q --allow-empty -m session");
  const std::string sessions = session_ok("rev-parse HEAD");
  bring_in();
  EXPECT_EQ(main_commit("refs/heads/" + branch_), users);
  // The next start keeps the session's commits in its store, and replacing
  // the worktree moves the store aside instead of dropping them.
  prepare();
  EXPECT_EQ(session_ok("rev-parse HEAD"), sessions);
  runtime::testing::run([&]() { return retire_session_store(wt_); });
  bool kept = false;
  for (const auto& e : fs::directory_iterator(store_.dir.parent_path())) {
    kept = kept || e.path().filename().string().starts_with("s1.kept-");
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fs::exists(store_.dir));
}

TEST_F(SessionStoreTest, AStoreLeftAsItWasFollowsMain) {
  const std::string users = git_ok(main_, {"commit-tree", "-p", "HEAD", "-m", "user", "HEAD^{tree}"});
  git_ok(main_, {"update-ref", "refs/heads/" + branch_, users});
  git_ok(main_, {"tag", "v1"});
  prepare();
  EXPECT_EQ(session_ok("rev-parse refs/heads/" + branch_), users);
  EXPECT_EQ(session_ok("rev-parse v1"), main_commit("v1"));
}

TEST_F(SessionStoreTest, ObjectsGitRefusesLeaveMainsBranchAsItWas) {
  const std::string base = main_commit("HEAD");
  // A commit whose tree names a blob stored under an id its bytes do not
  // hash to: a real object's file copied to another object's name.
  write_text(tmp_.path() / "forged.txt", "forged\n");
  const std::string real = session_ok("hash-object -w " + (tmp_.path() / "forged.txt").string());
  const std::string fake(40, '7');
  fs::create_directories(store_.dir / "objects/77");
  fs::copy_file(store_.dir / "objects" / real.substr(0, 2) / real.substr(2),
                store_.dir / "objects/77" / fake.substr(2));
  write_text(tmp_.path() / "tree.txt", "100644 blob " + fake + "\tx\n");
  const std::string tree = session_ok("mktree --missing < " + (tmp_.path() / "tree.txt").string());
  const std::string bad = session_ok("commit-tree -p HEAD -m bad " + tree);
  session_ok("update-ref refs/heads/" + branch_ + " " + bad);
  bring_in();
  EXPECT_EQ(main_commit("refs/heads/" + branch_), base);
  git_ok(main_, {"fsck", "--strict"});
}

TEST_F(SessionStoreTest, TheWorktreesHeadComesOnlyAsTheSessionsBranchOrACommitMainHolds) {
  const std::string head = main_commit("HEAD");
  struct Case {
    std::string store_head;
    std::string main_head;  // what main's entry then says
  };
  const Case cases[] = {
      {"ref: refs/heads/main\n", "ref: refs/heads/" + branch_ + "\n"},
      {std::string(40, 'a') + "\n", "ref: refs/heads/" + branch_ + "\n"},
      {"garbage\n", "ref: refs/heads/" + branch_ + "\n"},
      {head + "\n", head + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store_head);
    write_text(store_.entry() / "HEAD", c.store_head);
    bring_in();
    EXPECT_EQ(read_text(store_.main_entry() / "HEAD"), c.main_head);
  }
}

// A branch the manager named, at the top of refs/heads, comes in the same way.
TEST_F(SessionStoreTest, ATopLevelBranchComesInLikeAnyOther) {
  auto made = runtime::testing::run([&]() { return gfs_.init_session_worktree("p1", "s2", "work", "feature-a"); });
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(made->branch, "feature-a");
  wt_ = made->worktree;
  store_ = *session_store_of(wt_);
  session_ok("commit -q --allow-empty -m top");
  auto measured = runtime::testing::run([&]() { return gfs_.finalize_session_at("p1", "s2", wt_, ""); });
  ASSERT_TRUE(measured) << measured.error().to_string();
  EXPECT_EQ(git_ok(main_, {"log", "--format=%s", "-1", "feature-a"}), "top");
}

}  // namespace
}  // namespace git_project_fs
