#include "config/dotenv.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "config/test_env.h"
#include "tests/support/temp_dir.h"

namespace config::dotenv {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvParseTest, Grammar) {
  struct Case {
    std::string text;
    Pairs pairs;
    bool malformed;
  };
  const Case cases[] = {
      {"", {}, false},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}, false},
      {"\n  \n# comment\n   # indented comment\nA=1\n", {{"A", "1"}}, false},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, false},
      {"export A=1\nexport\tB = 2", {{"A", "1"}, {"B", "2"}}, false},
      {"export=1", {{"export", "1"}}, false},
      {"  A  =  spaced  ", {{"A", "spaced"}}, false},
      {"A=", {{"A", ""}}, false},
      {"A= # only a comment", {{"A", ""}}, false},
      {"A=v # trailing comment", {{"A", "v"}}, false},
      {"A=v#not-a-comment", {{"A", "v#not-a-comment"}}, false},
      {"A.b_C9=x", {{"A.b_C9", "x"}}, false},
      {"A='single $X \\n \"q\"'", {{"A", "single $X \\n \"q\""}}, false},
      {"A=\"double \\\"q\\\" \\\\ \\$X \\n end\"", {{"A", "double \"q\" \\ $X \n end"}}, false},
      {"A=\"a # b\" # c", {{"A", "a # b"}}, false},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}, false},
      {"A='multi\r\nline'", {{"A", "multi\nline"}}, false},
      {"A=\"con\"'cat'ed", {{"A", "concated"}}, false},
      {"A=esc\\ aped", {{"A", "esc aped"}}, false},
      {"A=$HOME", {{"A", "$HOME"}}, false},  // no expansion
      {"A=x\nB=1 2\nC=3", {{"A", "x"}}, true},
      {"A=x\nnot an assignment\nC=3", {{"A", "x"}}, true},
      {"A=x\nKEY\nC=3", {{"A", "x"}}, true},
      {"A=x\n1BAD=2", {{"A", "x"}}, true},
      {"A=x\n.BAD=2", {{"A", "x"}}, true},
      {"A=x\nB=\"unclosed\nC=3", {{"A", "x"}}, true},
      {"A=x\nB='unclosed", {{"A", "x"}}, true},
      {"A=x\nB=\"bad \\t escape\"", {{"A", "x"}}, true},
      {"A=x\nB=trailing\\", {{"A", "x"}}, true},
      {"A=x\nB=\xff\nC=3", {{"A", "x"}}, true},
      {std::string("A=x\nB=nul\0x\nC=3", 15), {{"A", "x"}}, true},
      {"A=x\nK\xc3\xa9=1", {{"A", "x"}}, true},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.text);
    EXPECT_EQ(parsed.pairs, c.pairs) << c.text;
    EXPECT_EQ(parsed.malformed, c.malformed) << c.text;
  }
}

// Outside /tmp, where every jailed command may write (a `.env` there is
// never loaded).
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/var/tmp/dotenv_test_XXXXXX";
    root_ = fs::canonical(::mkdtemp(tmpl));
  }
  ~TempTree() {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Mode 0644 whatever the umask: only its owner may write it.
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
    fs::permissions(root_ / rel, fs::perms(0644), fs::perm_options::replace);
  }

 private:
  fs::path root_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Changes the working directory and the environment: the cases run one after
// another in this one test, each restoring both.
TEST(DotenvLoadTest, SearchAndApply) {
  TempTree tree;
  test::ScopedEnv workspace;
  workspace.set("WORKSPACE_ROOT", (tree.root() / "ws").string());
  tree.write("parent/.env", "DOTENV_T_A=from_parent\nDOTENV_T_B=parent_b\n");
  fs::create_directories(tree.root() / "parent/child/grandchild");
  const fs::path parent = tree.root() / "parent";
  const fs::path child = parent / "child";

  {  // a parent's file is loaded when the working directory has none
    test::ScopedEnv env;
    env.unset("DOTENV_T_A");
    env.unset("DOTENV_T_B");
    ScopedCwd cwd(child / "grandchild");
    load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "from_parent");
    EXPECT_EQ(env_or("DOTENV_T_B", "<unset>"), "parent_b");
  }
  EXPECT_EQ(std::getenv("DOTENV_T_A"), nullptr);

  tree.write("parent/child/.env", "DOTENV_T_A=from_child\n");
  {  // a file in the working directory hides the parent's
    test::ScopedEnv env;
    env.unset("DOTENV_T_A");
    env.unset("DOTENV_T_B");
    ScopedCwd cwd(child);
    load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "from_child");
    EXPECT_EQ(env_or("DOTENV_T_B", "<unset>"), "<unset>");
  }
  {  // set variables keep their value, even an empty one; a non-UTF-8 value counts as unset
    test::ScopedEnv env;
    tree.write("parent/child/.env", "DOTENV_T_A=file\nDOTENV_T_B=file\nDOTENV_T_C=file\nDOTENV_T_C=second\n");
    env.set("DOTENV_T_A", "");
    env.set("DOTENV_T_B", "bad\xff");
    env.unset("DOTENV_T_C");
    ScopedCwd cwd(child);
    load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "");
    EXPECT_EQ(env_or("DOTENV_T_B", "<unset>"), "file");
    EXPECT_EQ(env_or("DOTENV_T_C", "<unset>"), "file");  // the first assignment wins
  }
  {  // the first malformed line ends the loading; pairs before it stay
    test::ScopedEnv env;
    tree.write("parent/child/.env", "DOTENV_T_A=1\nthis is not valid\nDOTENV_T_B=2\n");
    env.unset("DOTENV_T_A");
    env.unset("DOTENV_T_B");
    ScopedCwd cwd(child);
    const Outcome outcome = load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "1");
    EXPECT_EQ(env_or("DOTENV_T_B", "<unset>"), "<unset>");
    ASSERT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.stopped->file, child / ".env");
    EXPECT_EQ(outcome.stopped->line, 2u);
    EXPECT_EQ(outcome.loaded, child / ".env");
  }
  fs::remove(child / ".env");
  fs::create_directories(child / ".env");
  {  // a directory named .env is passed over
    test::ScopedEnv env;
    env.unset("DOTENV_T_A");
    ScopedCwd cwd(child);
    load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "from_parent");
  }
  fs::remove(child / ".env");
  {  // a .env that is a link to a regular file is used; a link loop cannot be examined: nothing loaded
    test::ScopedEnv env;
    env.unset("DOTENV_T_A");
    tree.write("elsewhere/env.txt", "DOTENV_T_A=linked\n");
    fs::create_symlink(tree.root() / "elsewhere/env.txt", child / ".env");
    ScopedCwd cwd(child);
    load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "linked");
    ::unsetenv("DOTENV_T_A");
    fs::remove(child / ".env");
    fs::create_symlink(".env", child / ".env");
    load_from_cwd();
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "<unset>");
  }
  if (::geteuid() != 0) {  // root can examine anything
    // a candidate that cannot be examined stops the search: nothing loaded
    fs::create_directories(tree.root() / "locked/inner");
    tree.write("locked/.env", "DOTENV_T_A=locked\n");
    tree.write(".env", "DOTENV_T_A=top\n");
    const fs::path inner = tree.root() / "locked/inner";
    test::ScopedEnv env;
    env.unset("DOTENV_T_A");
    {
      ScopedCwd cwd(inner);
      fs::permissions(tree.root() / "locked", fs::perms::owner_write, fs::perm_options::replace);
      load_from_cwd();
      fs::permissions(tree.root() / "locked", fs::perms::owner_all, fs::perm_options::replace);
    }
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "<unset>");
  }
}

// A `.env` that a jailed command, another user or a group member could have
// written is passed over, named with why, and the search goes on upwards to
// the user's own (here at the top of the tree); one elsewhere loads as ever.
// Every file met is recorded for the jail to hide.
TEST(DotenvLoadTest, AFileOthersCouldHaveWrittenIsPassedOver) {
  constexpr std::string_view kJail = "a jailed command may write where it lies";
  constexpr std::string_view kOwner = "not owned by the user running the agent";
  constexpr std::string_view kOthers = "writable by others";
  constexpr std::string_view kShared = "writable by a group others may be in";
  TempTree tree;
  test_support::TempDir in_tmp;  // below /tmp, as every jail may write it
  const fs::path top = tree.root();
  const fs::path ws = top / "ws";
  const fs::path proj = top / "proj";
  tree.write(".env", "DOTENV_T_A=the-users\n");
  std::ofstream(in_tmp.path() / "planted.env") << "DOTENV_T_A=planted\n";
  struct Case {
    std::string name;
    fs::path cwd;
    // Each written with another value and then spoilt, deepest first: the
    // order of the search, and why each is passed over.
    std::vector<std::pair<fs::path, std::string_view>> planted;
    std::function<void(const fs::path&)> spoil = {};
    bool reaches_the_users = true;      // the search goes on to the top of the tree
    bool workspace_root_unset = false;  // the home's default instead
    bool needs_root = false;
  };
  auto chmod_to = [](fs::perms mode) {
    return [mode](const fs::path& p) { fs::permissions(p, mode, fs::perm_options::replace); };
  };
  const fs::path deep_in_tmp = in_tmp.path() / "deep";
  const fs::path session = ws / "p/.nivra/sessions/s";
  const fs::path private_home = ws / ".nivra/sandbox-home";
  const fs::path default_ws = top / "home/.nivra/workspace";
  const Case cases[] = {
      {"below /tmp", deep_in_tmp / "er", {{deep_in_tmp / ".env", kJail}}, {}, false},
      {"in the workspace root", ws, {{ws / ".env", kJail}}},
      {"in a session copy and the workspace root", session, {{session / ".env", kJail}, {ws / ".env", kJail}}},
      {"in the private sandbox home", private_home / "tmp", {{private_home / ".env", kJail}}},
      {"in the default workspace root", default_ws, {{default_ws / ".env", kJail}}, {}, true, true},
      {"owned by another user",
       proj,
       {{proj / ".env", kOwner}},
       [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       true,
       false,
       true},
      {"writable by a group of another name",
       proj,
       {{proj / ".env", kShared}},
       [&](const fs::path& p) {
         ASSERT_EQ(::chown(p.c_str(), ::geteuid(), 65534), 0);
         chmod_to(fs::perms(0664))(p);
       },
       true,
       false,
       true},
      {"writable by others", proj, {{proj / ".env", kOthers}}, chmod_to(fs::perms(0606))},
      {"a link to a file below /tmp",
       proj,
       {{proj / ".env", kJail}},
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(in_tmp.path() / "planted.env", p);
       }},
      {"nothing in the way of the user's own", proj, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    fs::create_directories(c.cwd);
    for (const auto& planted : c.planted) {
      const fs::path& p = planted.first;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::trunc) << "DOTENV_T_A=planted\n";
      fs::permissions(p, fs::perms(0600), fs::perm_options::replace);
      if (c.spoil) c.spoil(p);
    }
    test::ScopedEnv env;
    env.unset("DOTENV_T_A");
    env.put("WORKSPACE_ROOT", c.workspace_root_unset ? nullptr : ws.c_str());
    env.set("HOME", (top / "home").string());
    base::record_dotenv_files({});
    Outcome outcome;
    {
      ScopedCwd cwd(c.cwd);
      outcome = load_from_cwd();
    }
    const std::optional<fs::path> loaded = c.reaches_the_users ? std::optional(top / ".env") : std::nullopt;
    EXPECT_EQ(outcome.loaded, loaded);
    std::vector<fs::path> met;
    for (const auto& planted : c.planted) met.push_back(planted.first);
    if (loaded) met.push_back(*loaded);
    EXPECT_EQ(base::dotenv_files(), met);
    EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), c.reaches_the_users ? "the-users" : "<unset>");
    ASSERT_EQ(outcome.passed_over.size(), c.planted.size());
    for (size_t i = 0; i < c.planted.size(); ++i) {
      EXPECT_EQ(outcome.passed_over[i].file, c.planted[i].first);
      EXPECT_EQ(outcome.passed_over[i].reason, c.planted[i].second);
    }
    for (const auto& planted : c.planted) fs::remove(planted.first);
  }
  // The user's own file in the working directory loads as ever.
  tree.write("proj/.env", "DOTENV_T_A=the-projects\n");
  test::ScopedEnv env;
  env.unset("DOTENV_T_A");
  env.set("WORKSPACE_ROOT", ws.string());
  ScopedCwd cwd(proj);
  const Outcome outcome = load_from_cwd();
  EXPECT_EQ(outcome.loaded, proj / ".env");
  EXPECT_TRUE(outcome.passed_over.empty());
  EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "the-projects");
}

// Group write leaves a `.env` the user's alone only in the user's private
// group: the user's primary group, named as the user, with no other member,
// listed or by its primary group. Others-write never does.
TEST(DotenvLoadTest, GroupWriteIsTheUsersAloneOnlyInItsPrivateGroup) {
  struct FakeAccounts final : Accounts {
    std::map<uid_t, Account> users;
    std::map<gid_t, Group> groups;
    std::map<gid_t, uid_t> primary_of;  // another account's primary group
    std::optional<Account> user(uid_t uid) const override {
      auto it = users.find(uid);
      return it == users.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<Group> group(gid_t gid) const override {
      auto it = groups.find(gid);
      return it == groups.end() ? std::nullopt : std::optional(it->second);
    }
    bool primary_of_another(gid_t gid, uid_t uid) const override {
      auto it = primary_of.find(gid);
      return it != primary_of.end() && it->second != uid;
    }
  };
  static constexpr uid_t kAlice = 1000;
  constexpr std::string_view kOthers = "writable by others";
  constexpr std::string_view kShared = "writable by a group others may be in";
  struct Case {
    std::string name;
    mode_t mode;
    gid_t gid;
    std::function<void(FakeAccounts&)> change = {};
    std::optional<std::string_view> why = std::nullopt;  // none: alice's alone
  };
  const Case cases[] = {
      {"the private group, as Debian makes it", 0664, 1000},
      {"the private group listing only the user", 0664, 1000,
       [](FakeAccounts& a) { a.groups[1000].members = {"alice"}; }},
      {"only the owner may write", 0644, 100},
      {"the private group with another member", 0664, 1000,
       [](FakeAccounts& a) {
         a.groups[1000].members = {"alice", "bob"};
       },
       kShared},
      {"the private group as another account's primary group", 0664, 1000,
       [](FakeAccounts& a) { a.primary_of[1000] = 1001; }, kShared},
      {"the primary group of another name", 0664, 1000, [](FakeAccounts& a) { a.groups[1000].name = "staff"; },
       kShared},
      {"a group of another name, not the primary one", 0664, 100, {}, kShared},
      {"a group named as the user, not the primary one", 0664, 1002, {}, kShared},
      {"a group the database does not know", 0664, 4242, [](FakeAccounts& a) { a.users[kAlice].gid = 4242; }, kShared},
      {"a user the database does not know", 0664, 1000, [](FakeAccounts& a) { a.users.clear(); }, kShared},
      {"others-write in the private group", 0666, 1000, {}, kOthers},
      {"others-write alone", 0646, 1000, {}, kOthers},
  };
  for (const Case& c : cases) {
    FakeAccounts accounts;
    accounts.users[kAlice] = Account{"alice", 1000};
    accounts.groups[1000] = Group{"alice", {}};
    accounts.groups[100] = Group{"users", {}};
    accounts.groups[1002] = Group{"alice", {}};
    if (c.change) c.change(accounts);
    EXPECT_EQ(why_writable_by_others(c.mode, c.gid, kAlice, accounts), c.why) << c.name;
  }
}

// The user's own `.env`, 0664 in the user's private group (root's is one on
// Debian), is loaded through the system's account database.
TEST(DotenvLoadTest, TheUsersOwnFileWritableByItsPrivateGroupIsLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can choose the file's group";
  const struct group* root_group = ::getgrgid(0);
  if (root_group == nullptr || std::string_view(root_group->gr_name) != "root" || root_group->gr_mem[0] != nullptr) {
    GTEST_SKIP() << "root's group is not private here";
  }
  TempTree tree;
  tree.write("own/.env", "DOTENV_T_A=the-users-own\n");
  ASSERT_EQ(::chown((tree.root() / "own/.env").c_str(), 0, 0), 0);
  fs::permissions(tree.root() / "own/.env", fs::perms(0664), fs::perm_options::replace);
  test::ScopedEnv env;
  env.unset("DOTENV_T_A");
  env.set("WORKSPACE_ROOT", (tree.root() / "ws").string());
  ScopedCwd cwd(tree.root() / "own");
  const Outcome outcome = load_from_cwd();
  EXPECT_EQ(outcome.loaded, tree.root() / "own/.env");
  EXPECT_TRUE(outcome.passed_over.empty());
  EXPECT_EQ(env_or("DOTENV_T_A", "<unset>"), "the-users-own");
}

TEST(DotenvApplyTest, SetsOnlyUnsetVariables) {
  test::ScopedEnv env;
  env.set("DOTENV_T_SET", "kept");
  env.unset("DOTENV_T_NEW");
  apply({{"DOTENV_T_SET", "x"}, {"DOTENV_T_NEW", "y"}, {"DOTENV_T_NEW", "z"}});
  EXPECT_EQ(env_or("DOTENV_T_SET", "<unset>"), "kept");
  EXPECT_EQ(env_or("DOTENV_T_NEW", "<unset>"), "y");
}

}  // namespace
}  // namespace config::dotenv
