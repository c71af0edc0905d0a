#include "git_project_fs/main_repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "git_project_fs/fs.h"
#include "git_project_fs/git_test_support.h"
#include "git_project_fs/repository_links.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using test::commit;
using test::git_in;
using test::git_ok;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::HasSubstr;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A project's main repository as the agent clones one: default branch
// "trunk" from an upstream (so origin/HEAD names it, and origin/trunk is
// packed), a session worktree on its own branch beside it.
struct Clone {
  Clone() {
    const fs::path upstream = tmp.path() / "upstream";
    fs::create_directories(upstream);
    git_ok(upstream, {"init", "-q", "-b", "trunk"});
    commit(upstream, "README.md", "first");
    head = git_ok(upstream, {"rev-parse", "HEAD"});
    main = tmp.path() / "ws/proj";
    git_ok(tmp.path(), {"clone", "-q", upstream.string(), main.string()});
    wt = main / ".nivra/worktrees/s1";
    git_ok(main, {"worktree", "add", "-q", "-b", "nivra/work-s1", wt.string()});
    git = main / ".git";
  }

  TempDir tmp;
  std::string head;
  fs::path main;
  fs::path wt;
  fs::path git;
};

// What the agent's git needs of main after a command planted something:
// HEAD on the default branch's commit, every ref readable (a fetch, a new
// session's worktree), nothing left that leads to another object store.
void expect_usable(const Clone& c) {
  EXPECT_EQ(git_ok(c.main, {"rev-parse", "HEAD"}), c.head);
  EXPECT_EQ(git_ok(c.main, {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
  EXPECT_TRUE(git_in(c.main, {"for-each-ref"}).has_value());
  EXPECT_TRUE(git_in(c.main, {"fetch", "-q", "origin"}).has_value());
  const fs::path next = c.main / ".nivra/worktrees/s2";
  git_ok(c.main, {"worktree", "add", "-q", "-b", "nivra/work-s2", next.string()});
  EXPECT_EQ(read_text(next / "README.md"), "first\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(c.git / "objects/info/alternates")));
}

TEST(MainRepository, WhatACommandPlantedIsRepairedWithAWarning) {
  struct Case {
    std::string name;
    std::function<void(const Clone&)> plant;
    std::string warning;
  };
  const std::string missing(40, '1');
  const Case cases[] = {
      {"HEAD on a branch that does not exist",
       [](const Clone& c) { write_text(c.git / "HEAD", "ref: refs/heads/nowhere\n"); },
       "pointed the main repository's HEAD back at its default branch"},
      {"HEAD that is no ref", [](const Clone& c) { write_text(c.git / "HEAD", "garbage\n"); },
       "pointed the main repository's HEAD back at its default branch"},
      {"HEAD outside refs/heads", [](const Clone& c) { write_text(c.git / "HEAD", "ref: ../../elsewhere\n"); },
       "pointed the main repository's HEAD back at its default branch"},
      {"HEAD a link to a ref file elsewhere",
       [](const Clone& c) {
         write_text(c.wt / "head", "ref: refs/heads/nivra/work-s1\n");
         fs::remove(c.git / "HEAD");
         fs::create_symlink(c.wt / "head", c.git / "HEAD");
       },
       "pointed the main repository's HEAD back at its default branch"},
      {"the default branch's ref garbage", [](const Clone& c) { write_text(c.git / "refs/heads/trunk", "garbage\n"); },
       "made the main repository's branch again from its remote"},
      {"the default branch on a missing commit",
       [&missing](const Clone& c) { write_text(c.git / "refs/heads/trunk", missing + "\n"); },
       "made the main repository's branch again from its remote"},
      {"a new ref beside a session's branch with the null id",
       [](const Clone& c) { write_text(c.git / "refs/heads/nivra/new", std::string(40, '0') + "\n"); },
       "removed a broken ref from the main repository"},
      {"a session's branch on a missing commit",
       [&missing](const Clone& c) { write_text(c.git / "refs/heads/nivra/work-s1", missing + "\n"); },
       "removed a broken ref from the main repository"},
      {"a ref that is a link",
       [](const Clone& c) { fs::create_symlink(c.git / "HEAD", c.git / "refs/heads/nivra/linked"); },
       "removed a broken ref from the main repository"},
      {"a line of garbage in packed-refs",
       [](const Clone& c) { std::ofstream(c.git / "packed-refs", std::ios::app) << "garbage line\n"; },
       "dropped lines git cannot read from the main repository"},
      {"alternates into the session's worktree",
       [](const Clone& c) {
         fs::create_directories(c.wt / "evil/objects");
         write_text(c.git / "objects/info/alternates", (c.wt / "evil/objects").string() + "\n");
       },
       "removed a file planted in the main repository"},
      {"alternates relative, to no store",
       [](const Clone& c) { write_text(c.git / "objects/info/alternates", "../../nowhere\n"); },
       "removed a file planted in the main repository"},
      {"objects/info a link",
       [](const Clone& c) {
         fs::remove_all(c.git / "objects/info");
         fs::create_directories(c.wt / "info");
         write_text(c.wt / "info/alternates", (c.wt / "evil").string() + "\n");
         fs::create_directory_symlink(c.wt / "info", c.git / "objects/info");
       },
       "removed a file planted in the main repository"},
      {"shallow that is no list of commits", [](const Clone& c) { write_text(c.git / "shallow", "garbage\n"); },
       "removed a file git cannot read"},
      {"a gitdir in main's .git", [](const Clone& c) { write_text(c.git / "gitdir", "/tmp/x\n"); },
       "removed a file planted in the main repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clone clone;
    c.plant(clone);
    telemetry::CaptureSink sink;
    ASSERT_TRUE(check_repository_links(clone.main).has_value());
    EXPECT_EQ(sink.count(c.warning), 1u);
    expect_usable(clone);
  }
}

// What cannot be repaired without guessing is refused before git runs, with
// the path named; nothing is followed.
TEST(MainRepository, WhatCannotBeRepairedIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const Clone&)> plant;
    std::string refusal;
  };
  const Case cases[] = {
      {"packed-refs a link",
       [](const Clone& c) {
         fs::rename(c.git / "packed-refs", c.wt / "packed");
         fs::create_symlink(c.wt / "packed", c.git / "packed-refs");
       },
       "packed-refs' is not a regular file"},
      {"shallow a link",
       [](const Clone& c) {
         write_text(c.wt / "cuts", "");
         fs::create_symlink(c.wt / "cuts", c.git / "shallow");
       },
       "shallow' is not a regular file"},
      {"objects a link",
       [](const Clone& c) {
         fs::rename(c.git / "objects", c.wt / "objects");
         fs::create_directory_symlink(c.wt / "objects", c.git / "objects");
       },
       "objects' is not a directory"},
      {"HEAD garbage with no default branch recorded",
       [](const Clone& c) {
         fs::remove(c.git / "refs/remotes/origin/HEAD");
         write_text(c.git / "HEAD", "garbage\n");
       },
       "HEAD' names no branch and no commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clone clone;
    c.plant(clone);
    auto checked = check_repository_links(clone.main);
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error().to_string(), HasSubstr(std::string(kLinksChanged)));
    EXPECT_THAT(checked.error().to_string(), HasSubstr(c.refusal));
    auto ran = git_in(clone.wt, {"status"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().to_string(), HasSubstr("refused"));
  }
}

// A healthy repository is left exactly as it is, its packed refs, shallow
// cuts and an alternate store outside the workspace included; a new
// repository without a commit is left for git to report.
TEST(MainRepository, WhatGitWroteIsLeftAlone) {
  Clone clone;
  TempDir store_dir("/var/tmp");
  const fs::path store = store_dir.path() / "objects";
  fs::create_directories(store);
  write_text(clone.git / "objects/info/alternates", store.string() + "\n");
  write_text(clone.git / "shallow", clone.head + "\n");
  git_ok(clone.main, {"pack-refs", "--all"});
  const std::string packed = read_text(clone.git / "packed-refs");
  telemetry::CaptureSink sink;
  ASSERT_TRUE(check_repository_links(clone.main).has_value());
  ASSERT_TRUE(check_repository_links(clone.wt).has_value());
  EXPECT_EQ(read_text(clone.git / "packed-refs"), packed);
  EXPECT_EQ(read_text(clone.git / "shallow"), clone.head + "\n");
  EXPECT_EQ(read_text(clone.git / "objects/info/alternates"), store.string() + "\n");
  EXPECT_EQ(read_text(clone.git / "HEAD"), "ref: refs/heads/trunk\n");
  EXPECT_EQ(git_ok(clone.wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "nivra/work-s1");
  for (const auto& line : sink.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("WARN"))) << line;

  TempDir fresh_dir;
  const fs::path fresh = fresh_dir.path() / "new";
  fs::create_directories(fresh);
  git_ok(fresh, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(check_repository_links(fresh).has_value());
  EXPECT_EQ(read_text(fresh / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(git_in(fresh, {"rev-parse", "HEAD"}).has_value());
}

}  // namespace
}  // namespace git_project_fs
