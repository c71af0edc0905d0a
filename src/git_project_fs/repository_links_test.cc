#include "git_project_fs/repository_links.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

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
using ::testing::Not;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Config that defines the filter driver "evil"; git runs it whenever it
// checks a file out or reads one in, and it leaves `marker`.
std::string evil_filter(const fs::path& marker) {
  const std::string run = "touch '" + marker.string() + "'; cat";
  return "[filter \"evil\"]\n\tsmudge = " + run + "\n\tclean = " + run + "\n";
}

// A workspace whose project "p1" names a filter driver "evil" in its
// committed .gitattributes but defines none (harmless as it stands), with
// session "s1" in the worktree the agent made and uncommitted work in it.
// `crafted` is a copy of main's .git whose config defines the filter: what a
// jailed command could build in any directory it may write. The filter leaves
// `marker` wherever git runs it.
struct Project {
  explicit Project(bool linked_root = false) {
    const fs::path real_root = tmp.path() / "real-root";
    fs::create_directories(real_root);
    root = real_root;
    if (linked_root) {
      // Git writes real paths into its link files; they must still match.
      root = tmp.path() / "root";
      fs::create_directory_symlink(real_root, root);
    }
    gfs = GitProjectFs(root);
    main = gfs.project_main_dir("p1");
    marker = tmp.path() / "filter-ran";
    test::init_repo(main);
    write_text(main / ".gitattributes", "* filter=evil\n");
    git_ok(main, {"add", ".gitattributes"});
    git_ok(main, {"commit", "-q", "-m", "attributes"});
    auto made = make_worktree("s1");
    EXPECT_TRUE(made) << made.error().to_string();
    if (made) wt = made->worktree;
    admin = main / ".git" / "worktrees" / "s1";
    write_text(wt / "wip.txt", "uncommitted\n");

    crafted = tmp.path() / "crafted";
    fs::copy(main / ".git", crafted, fs::copy_options::recursive);
    std::ofstream(crafted / "config", std::ios::app) << evil_filter(marker);
  }

  base::Result<SessionWorktree> make_worktree(const std::string& session) {
    return runtime::testing::run(
        [&]() { return gfs.init_session_worktree("p1", session, std::nullopt, std::nullopt); });
  }
  base::Result<WorktreeStatus> status() {
    return runtime::testing::run([&]() { return gfs.worktree_status("p1", "s1", WorktreeStatusOptions{}); });
  }

  TempDir tmp;
  fs::path root;
  GitProjectFs gfs{""};
  fs::path main, wt, admin, crafted, marker;
};

void enable_worktree_config(Project& p) {
  git_ok(p.main, {"config", "core.repositoryformatversion", "1"});
  git_ok(p.main, {"config", "extensions.worktreeConfig", "true"});
}

TEST(PlantedRepositoryLinks, RefuseTheAgentsOwnGitAndRunNothingTheyPointAt) {
  struct Case {
    std::string name;
    std::function<void(Project&)> set_up;  // what the repository had before any run
    std::function<void(Project&)> plant;   // what a jailed command wrote; nullptr: nothing
    bool main_changed;                     // main's own calls are refused too
    bool linked_root = false;
  };
  const Case cases[] = {
      {"as git wrote them", nullptr, nullptr, false},
      {"as git wrote them, the workspace reached through a link", nullptr, nullptr, false, true},
      {"main .git replaced by a link", nullptr,
       [](Project& p) {
         fs::rename(p.main / ".git", p.tmp.path() / "moved-git");
         fs::create_directory_symlink(p.crafted, p.main / ".git");
       },
       true},
      {"worktree commondir changed", nullptr,
       [](Project& p) { write_text(p.admin / "commondir", p.crafted.string() + "\n"); }, false},
      {"worktree gitdir changed", nullptr,
       [](Project& p) { write_text(p.admin / "gitdir", (p.tmp.path() / "elsewhere" / ".git").string() + "\n"); },
       false},
      {"worktree .git file retargeted", nullptr,
       [](Project& p) { write_text(p.wt / ".git", "gitdir: " + (p.crafted / "worktrees" / "s1").string() + "\n"); },
       false},
      {"worktree .git replaced by a link", nullptr,
       [](Project& p) {
         write_text(p.tmp.path() / "gitfile", "gitdir: " + (p.crafted / "worktrees" / "s1").string() + "\n");
         fs::remove(p.wt / ".git");
         fs::create_symlink(p.tmp.path() / "gitfile", p.wt / ".git");
       },
       false},
      {"worktree entry replaced by a link", nullptr,
       [](Project& p) {
         fs::remove_all(p.admin);
         fs::create_directory_symlink(p.crafted / "worktrees" / "s1", p.admin);
       },
       false},
      {"config.worktree planted in the worktree's entry", enable_worktree_config,
       [](Project& p) { write_text(p.admin / "config.worktree", evil_filter(p.marker)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p(c.linked_root);
    if (c.set_up) c.set_up(p);
    if (c.plant) c.plant(p);
    // A file whose stat no longer matches the index: git's status reads it
    // again, through the clean filter when one is defined.
    write_text(p.wt / "README.md", "first\n");

    auto status = p.status();
    auto reused = p.make_worktree("s1");
    if (!c.plant) {
      EXPECT_TRUE(status) << status.error().to_string();
      EXPECT_TRUE(reused) << reused.error().to_string();
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error().to_string(), HasSubstr("repository links were changed: "));
      ASSERT_FALSE(reused);
      EXPECT_THAT(reused.error().to_string(), HasSubstr("repository links were changed: "));
    }
    // Refused or not, the session's work stays where it was.
    EXPECT_EQ(read_text(p.wt / "wip.txt"), "uncommitted\n");

    auto fresh = p.make_worktree("s2");
    if (c.main_changed) {
      ASSERT_FALSE(fresh);
      EXPECT_THAT(fresh.error().to_string(), HasSubstr("repository links were changed: "));
      EXPECT_FALSE(fs::exists(p.main / ".nivra" / "worktrees" / "s2" / "README.md"));
    } else {
      EXPECT_TRUE(fresh) << fresh.error().to_string();
    }
    EXPECT_FALSE(fs::exists(p.marker)) << "a planted filter ran outside the jail";
  }
}

TEST(PlantedRepositoryLinks, LinkFilesAreReadWithoutFollowingWaitingOrEchoingControlBytes) {
  struct Case {
    std::string name;
    std::function<void(Project&)> plant;
    std::string reason;
    std::string absent;  // never part of the message
  };
  const Case cases[] = {
      {"a FIFO for commondir (an open that waited would hang the pool)",
       [](Project& p) {
         fs::remove(p.admin / "commondir");
         ASSERT_EQ(::mkfifo((p.admin / "commondir").c_str(), 0600), 0);
       },
       "commondir' is not a regular file", ""},
      {"a .git file longer than git ever writes",
       [](Project& p) { write_text(p.wt / ".git", "gitdir: " + std::string(5000, 'a')); },
       ".git' is larger than 4096 bytes", ""},
      {"terminal escapes and line breaks in commondir",
       [](Project& p) { write_text(p.admin / "commondir", "../..\n\x1b[31mred\nfake log line"); },
       "says '../..\\x0a\\x1b[31mred\\x0afake log line', not '../..'", "\x1b"},
      {"gitdir that names the worktree through a relative path",
       [](Project& p) { write_text(p.admin / "gitdir", "../../../.nivra/worktrees/s1/.git\n"); },
       "gitdir' says '../../../.nivra/worktrees/s1/.git', not '", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    c.plant(p);
    auto status = p.status();
    ASSERT_FALSE(status);
    const std::string text = status.error().to_string();
    EXPECT_THAT(text, HasSubstr("repository links were changed: "));
    EXPECT_THAT(text, HasSubstr(c.reason));
    if (!c.absent.empty()) {
      EXPECT_THAT(text, Not(HasSubstr(c.absent)));
    }
    EXPECT_THAT(text, Not(HasSubstr("\n")));
  }
}
// A nested repository in the worktree is the jailed command's own, config
// included, and so is the .gitmodules that asks git to look into it and fetch
// it. The agent's status of the worktree (which also fetches its branch) must
// do neither.
TEST(JailWrittenRepositoryContent, ANestedRepositoryIsNeitherLookedIntoNorFetched) {
  Project p;
  const fs::path origin = p.tmp.path() / "origin.git";
  git_ok(p.tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  git_ok(p.main, {"remote", "add", "origin", origin.string()});
  git_ok(p.wt, {"push", "-q", "origin", "HEAD:refs/heads/nivra/work-s1"});

  const fs::path sub = p.wt / "sub";
  const fs::path fetched = p.tmp.path() / "fetch-ran";
  fs::create_directories(sub);
  git_ok(sub, {"init", "-q", "-b", "main"});
  write_text(sub / ".gitattributes", "* filter=evil\n");
  commit(sub, "f.txt", "nested");
  std::ofstream(sub / ".git" / "config", std::ios::app)
      << evil_filter(p.marker) << "[remote \"origin\"]\n\turl = " << origin.string() << "\n\tuploadpack = touch '"
      << fetched.string() << "'; git-upload-pack\n";
  git_ok(p.wt, {"add", "sub"});
  write_text(p.wt / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = " + origin.string() +
                                       "\n\tignore = none\n\tfetchRecurseSubmodules = true\n");
  // Changed in the nested work tree: looking into it reads the file again.
  write_text(sub / "f.txt", "nested\n");

  auto status = p.status();
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->head_branch, "nivra/work-s1");
  auto finalized = runtime::testing::run([&]() { return p.gfs.finalize_session_at("p1", "s1", p.wt, ""); });
  ASSERT_TRUE(finalized) << finalized.error().to_string();
  EXPECT_FALSE(fs::exists(p.marker)) << "the nested repository's filter ran outside the jail";
  EXPECT_FALSE(fs::exists(fetched)) << "the nested repository's upload-pack ran outside the jail";
}

}  // namespace
}  // namespace git_project_fs
