#include "project_fs/scoping.h"

#include <gtest/gtest.h>

#include <string>

#include "config/test_env.h"
#include "tests/support/temp_dir.h"

namespace project_fs::scoping {
namespace {

TEST(ProjectMainFromSessionRoot, Table) {
  struct Case {
    std::string root;
    std::optional<std::string> main;
  };
  const Case cases[] = {
      {"/w/p/.nivra/worktrees/s", "/w/p"},      {"/w/p/.nivra/sessions/s", "/w/p"},
      {"/w/p/.nivra/sessions/s/", "/w/p"},      {"/w//p/./.nivra/worktrees/s", "/w/p"},
      {"rel/p/.nivra/worktrees/s", "rel/p"},    {"/.nivra/worktrees/s", "/"},
      {"/w/p/.nivra/scratch/s", std::nullopt},  {"/w/p", std::nullopt},
      {".nivra/sessions/s", std::nullopt},      {"/w/p/.nivra/worktrees/..", std::nullopt},
      {"/w/p/nivra/worktrees/s", std::nullopt}, {"/w/p/.nivra/Worktrees/s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = project_main_from_session_root(c.root);
    if (c.main) {
      ASSERT_TRUE(got.has_value()) << c.root;
      EXPECT_EQ(got->string(), *c.main) << c.root;
    } else {
      EXPECT_FALSE(got.has_value()) << c.root << " -> " << got->string();
    }
  }
}

const std::string kOutside =
    "' is outside the project working directory. Pass a path relative to the project root, e.g. "
    "'ai-latest-news.html' or 'docs/notes.md' — never host absolute paths like /home/... or /Users/....";

TEST(NormalizeScopedPath, Table) {
  config::test::ScopedEnv env;
  env.set("WORKSPACE_ROOT", "/ws");
  env.set("HOME", "/Users/me");
  struct Case {
    std::string root;
    std::string input;
    std::string result;  // "!" + the error message, else the path
  };
  const std::string s = "/w/p/.nivra/sessions/s";
  const Case cases[] = {
      {s, "notes.md", s + "/notes.md"},
      {s, s + "/a/b", s + "/a/b"},
      {s, "/w/p/src/a.rs", s + "/src/a.rs"},
      {s, "/w/p", s},
      {s, "/w/p/.nivra/sessions/t/x", "!Path '/w/p/.nivra/sessions/t/x" + kOutside},
      {s, "/w/p/.nivra/worktrees/t", "!Path '/w/p/.nivra/worktrees/t" + kOutside},
      {s, "/w/p/.nivra/attachments/a.png", s + "/.nivra/attachments/a.png"},
      {"/r", "/docs/notes.md", "/r/docs/notes.md"},
      {"/r", "/tmp/x", "!Path '/tmp/x" + kOutside},
      {"/r", "/private/var/x", "!Path '/private/var/x" + kOutside},
      {"/r", " ~/x ", "!Path '~/x" + kOutside},
      {"/r", "/ws/other/f", "!Path '/ws/other/f" + kOutside},
      {"/r", "/home/nivra/workspace/p/f", "!Path '/home/nivra/workspace/p/f" + kOutside},
      {"/r", "/homework/x", "/r/homework/x"},
      {"/r", "/users/x", "/r/users/x"},
      {"/r", "/", "/r"},
      {"/r", "  .  ", "/r"},
      {"/r", "   ", "!path is required"},
      {"/r", "a/../b", "!path must not escape project root"},
      {"/r", "../x", "!path must not escape project root"},
      {"/r", "./../x", "!path must not escape project root"},
      {"/r", "./a/./b", "/r/a/b"},
      {"/r", "a//b/", "/r/a/b"},
  };
  for (const auto& c : cases) {
    auto got = normalize_scoped_path(c.root, c.input);
    if (c.result.starts_with('!')) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().to_string(), c.result.substr(1)) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().to_string();
      EXPECT_EQ(got->native(), c.result) << c.input;
    }
  }
}

TEST(EnsureWithinRoot, FollowsLinksToTheirEnd) {
  test_support::TempDir dir;
  const std::filesystem::path root = dir.path() / "p";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_symlink("/etc", root / "etc_link");
  std::filesystem::create_symlink(root / "nothing", root / "dangling");
  std::filesystem::create_symlink(root / "src", root / "inside");
  EXPECT_TRUE(ensure_within_root(root, root / "src" / "new.txt"));
  EXPECT_TRUE(ensure_within_root(root, root / "inside" / "new" / "deeper.txt"));
  EXPECT_TRUE(ensure_within_root(dir.path() / "absent", "/etc/passwd"));
  auto out = ensure_within_root(root, root / "etc_link" / "passwd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Path 'etc_link/passwd' resolves outside the project working directory through a symbolic link. Only "
            "paths inside the project can be accessed.");
  auto dangling = ensure_within_root(root, root / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().to_string(),
            "Path 'dangling' is a symbolic link whose target does not exist; links are only followed when they stay "
            "inside the project");
}

TEST(ToScopedDisplay, Table) {
  EXPECT_EQ(to_scoped_display("/r", "/r"), ".");
  EXPECT_EQ(to_scoped_display("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(to_scoped_display("/r", "/rx/a"), "/rx/a");
  EXPECT_EQ(to_scoped_display("/r", "a/b"), "a/b");
  EXPECT_EQ(to_scoped_display("/r", std::string("/r/a\xff")), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace project_fs::scoping
