#include "git_project_fs/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
    start_session("s1");
  }

  // A new session's worktree and store in p1, as the fixture's own.
  void start_session(const std::string& session) {
    auto made =
        runtime::testing::run([&]() { return gfs_.init_session_worktree("p1", session, "work", std::nullopt); });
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
  // Main's index is git's own, listing what the session staged, whose
  // content main now holds.
  EXPECT_EQ(git_ok(wt_, {"ls-files", "--stage"}), session_ok("ls-files --stage"));
  EXPECT_EQ(git_ok(wt_, {"status", "--porcelain"}), "A  c.c");
  EXPECT_EQ(git_ok(wt_, {"diff", "--cached"}), session_ok("diff --cached"));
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

// An index in which git refuses any path (one that would lead a later
// checkout or restore out of the worktree, into main's .git or elsewhere)
// never reaches main's entry: main's index stays as it was, whatever else
// the session's index holds, and the user's own restore writes nothing.
TEST_F(SessionStoreTest, AnIndexWithAPathGitRefusesLeavesMainsIndexAsItWas) {
  write_text(wt_ / "hook.sh", "#!/bin/sh\ntouch /tmp/ran\n");
  const std::string script = session_ok("hash-object -w hook.sh");
  const std::string readme = git_ok(main_, {"rev-parse", "HEAD:README.md"});
  const std::string before = read_text(store_.main_entry() / "index");
  const std::string listed = git_ok(wt_, {"ls-files"});
  const std::vector<std::string> paths = {"../../../.git/hooks/pre-commit",
                                          ".git/hooks/post-checkout",
                                          ".GIT/config",
                                          "sub/.git/config",
                                          "/tmp/x",
                                          "a//b",
                                          "x/../../y",
                                          "git~1/config"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const fs::path index = store_.entry() / "index";
    ASSERT_EQ(
        std::system(
            test::craft_index_command({index.string(), "100644", readme, "README.md", "100755", script, path}).c_str()),
        0);
    bring_in();
    EXPECT_EQ(read_text(store_.main_entry() / "index"), before);
    EXPECT_EQ(git_ok(wt_, {"ls-files"}), listed);
  }
  git_ok(wt_, {"restore", "."});
  EXPECT_FALSE(fs::exists(main_ / ".git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(main_ / ".git/hooks/post-checkout"));
  // The session's next valid index comes in as before.
  session_ok("read-tree HEAD");
  session_ok("add hook.sh");
  bring_in();
  EXPECT_EQ(git_ok(wt_, {"ls-files"}), "README.md\na.c\nhook.sh");
}

// A store whose shape the agent's git would follow or block on is never
// read: the bring-in returns at once and takes nothing of it into main;
// the next start sets it aside, nothing deleted, and makes a new one that
// the session's git uses.
TEST_F(SessionStoreTest, AStoreTheAgentCannotReadSafelyIsSetAsideAndMadeAgain) {
  const fs::path outside = tmp_.path() / "outside";
  test::init_repo(outside);
  const std::string foreign = git_ok(outside, {"rev-parse", "HEAD"});
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string objects = "objects";  // where the kept store holds the session's commit
  };
  const Case cases[] = {
      {"a FIFO for HEAD",
       [](const fs::path& s) {
         fs::remove(s / "HEAD");
         ASSERT_EQ(::mkfifo((s / "HEAD").c_str(), 0644), 0);
       }},
      {"a FIFO for packed-refs",
       [](const fs::path& s) {
         fs::remove(s / "packed-refs");
         ASSERT_EQ(::mkfifo((s / "packed-refs").c_str(), 0644), 0);
       }},
      {"a FIFO for a loose object",
       [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "objects/pack/pack-1.pack").c_str(), 0644), 0); }},
      {"refs/tags a link out of the store",
       [&outside](const fs::path& s) {
         fs::remove_all(s / "refs/tags");
         fs::create_directory_symlink(outside / ".git/refs/tags", s / "refs/tags");
       }},
      {"the objects folder moved and another alternates file planted",
       [&](const fs::path& s) {
         fs::rename(s / "objects", s / "objects.x");
         write_text(s / "objects/info/alternates", (outside / ".git/objects").string() + "\n");
         fs::create_directories(s / "objects/pack");
         write_text(s / "refs/heads" / branch_, foreign + "\n");
       },
       "objects.x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_session("f" + std::to_string(n++)));
    const std::string before = main_commit("refs/heads/" + branch_);
    session_ok("commit -q --allow-empty -m before-the-fault");
    const std::string committed = session_ok("rev-parse HEAD");
    c.plant(store_.dir);
    bring_in();
    EXPECT_EQ(main_commit("refs/heads/" + branch_), before);
    EXPECT_TRUE(kept_session_stores(wt_).empty());
    prepare();
    const auto kept = kept_session_stores(wt_);
    ASSERT_EQ(kept.size(), 1u);
    // Looked at without git, which would block on a FIFO there too.
    EXPECT_TRUE(fs::exists(kept[0] / c.objects / committed.substr(0, 2) / committed.substr(2)));
    EXPECT_EQ(session_ok("rev-parse HEAD"), before);
    session_ok("commit -q --allow-empty -m after");
    bring_in();
    EXPECT_EQ(git_ok(main_, {"log", "-1", "--format=%s", "refs/heads/" + branch_}), "after");
  }
  git_ok(main_, {"fsck", "--strict"});
}

// Replacing a worktree deletes its store only when nothing the store holds
// reaches a commit main lacks: a side branch, a tag, a stash, a renamed
// branch or a detached HEAD of the session's keeps it aside.
TEST_F(SessionStoreTest, RetiringAStoreKeepsItWhileAnyOfItsRefsHoldsWorkMainLacks) {
  struct Case {
    std::string name;
    std::vector<std::string> commands;  // the session's git
    bool kept;
  };
  const Case cases[] = {
      {"nothing of its own", {}, false},
      {"a side branch", {"branch side", "checkout -q side", "commit -q --allow-empty -m side", "checkout -q -"}, true},
      {"a tag", {"commit -q --allow-empty -m tagged", "tag v-session", "reset -q --hard HEAD~1"}, true},
      {"a stash", {"stash -q --include-untracked"}, true},
      {"a renamed branch", {"commit -q --allow-empty -m renamed", "branch -m elsewhere"}, true},
      {"a detached HEAD", {"checkout -q --detach", "commit -q --allow-empty -m detached"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_session("r" + std::to_string(n++)));
    write_text(wt_ / "untracked.txt", "u\n");
    for (const std::string& command : c.commands) session_ok(command);
    fs::remove(wt_ / "untracked.txt");
    bring_in();
    runtime::testing::run([&]() { return retire_session_store(wt_); });
    EXPECT_FALSE(fs::exists(store_.dir));
    EXPECT_EQ(kept_session_stores(wt_).size(), c.kept ? 1u : 0u);
    EXPECT_FALSE(fs::exists(store_.record()));
  }
}

// A session that switched to a branch main also has and committed there
// finds its commit again under a ref of the store's own once main's copy of
// the branch replaces the store's at the next start.
TEST_F(SessionStoreTest, ACommitOnABranchMainAlsoHasIsKeptUnderARefOfTheStores) {
  session_ok("checkout -q --ignore-other-worktrees main");
  session_ok("commit -q --allow-empty -m on-main");
  const std::string mine = session_ok("rev-parse HEAD");
  bring_in();
  EXPECT_NE(main_commit("refs/heads/main"), mine);
  prepare();
  EXPECT_EQ(session_ok("rev-parse refs/nivra-kept/heads/main"), mine);
  EXPECT_EQ(session_ok("rev-parse refs/heads/main"), main_commit("refs/heads/main"));
  // Kept once: the next start adds no second copy.
  prepare();
  EXPECT_EQ(session_ok("for-each-ref '--format=%(refname)' refs/nivra-kept/"), "refs/nivra-kept/heads/main");
}

// A lock of git's held in main's entry when the session's HEAD and index
// would come in leaves them out for this pass only: the next pass, once the
// lock is gone, brings them in, and a start in between keeps the session's.
TEST_F(SessionStoreTest, AHeldLockKeepsTheSessionsStateForTheNextPass) {
  const std::string head = main_commit("HEAD");
  session_ok("checkout -q --detach");
  write_text(wt_ / "c.c", "staged\n");
  session_ok("add c.c");
  write_text(store_.main_entry() / "index.lock", "");
  write_text(store_.main_entry() / "HEAD.lock", "");
  bring_in();
  EXPECT_EQ(read_text(store_.main_entry() / "HEAD"), "ref: refs/heads/" + branch_ + "\n");
  EXPECT_EQ(git_ok(wt_, {"ls-files"}), "README.md\na.c");
  prepare();  // the session's state is not replaced by main's meanwhile
  EXPECT_EQ(session_ok("status --porcelain"), "A  c.c");
  EXPECT_EQ(session_ok("rev-parse HEAD"), head);
  fs::remove(store_.main_entry() / "index.lock");
  fs::remove(store_.main_entry() / "HEAD.lock");
  bring_in();
  EXPECT_EQ(read_text(store_.main_entry() / "HEAD"), head + "\n");
  EXPECT_EQ(git_ok(wt_, {"ls-files"}), "README.md\na.c\nc.c");
}

// Main's refs reach the store in one packed-refs, annotated tags peeling as
// they do in main, symbolic refs as they are.
TEST_F(SessionStoreTest, MainsRefsReachTheStoreAsMainHasThem) {
  for (int i = 0; i < 50; ++i) git_ok(main_, {"tag", "t" + std::to_string(i)});
  git_ok(main_, {"tag", "-a", "-m", "annotated", "v1"});
  git_ok(main_, {"pack-refs", "--all"});
  git_ok(main_, {"tag", "-a", "-m", "loose", "v2"});
  git_ok(main_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/heads/main"});
  prepare();
  EXPECT_EQ(session_ok("rev-parse v1^{} v2^{} t7 refs/remotes/origin/HEAD"),
            git_ok(main_, {"rev-parse", "v1^{}", "v2^{}", "t7", "refs/remotes/origin/HEAD"}));
  EXPECT_EQ(session_ok("for-each-ref '--format=%(refname)' refs/tags | wc -l"), "52");
  EXPECT_EQ(session_ok("symbolic-ref refs/remotes/origin/HEAD"), "refs/heads/main");
  EXPECT_EQ(session_ok("rev-parse --abbrev-ref HEAD"), branch_);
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
