#include "project_fs/scoping.h"

#include <gtest/gtest.h>

#include <string>

namespace project_fs::scoping {
namespace {

TEST(IsPlainPathSegment, Table) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {" abc ", true},  {"a.b", true},  {"3f2a-77b0", true}, {"", false},
      {"  ", false},    {".", false},   {"..", false},       {" .. ", false},
      {"a/b", false},   {"a\\b", false}, {std::string("a\0b", 3), false},
      {"a\nb", false},  {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_path_segment(c.text), c.plain) << "'" << c.text << "'";
}

TEST(ProjectMainFromSessionRoot, Table) {
  struct Case {
    std::string root;
    std::optional<std::string> main;
  };
  const Case cases[] = {
      {"/w/p/.nivra/worktrees/s", "/w/p"},
      {"/w/p/.nivra/sessions/s", "/w/p"},
      {"/w/p/.nivra/sessions/s/", "/w/p"},
      {"/w//p/./.nivra/worktrees/s", "/w/p"},
      {"rel/p/.nivra/worktrees/s", "rel/p"},
      {"/.nivra/worktrees/s", "/"},
      {"/w/p/.nivra/scratch/s", std::nullopt},
      {"/w/p", std::nullopt},
      {".nivra/sessions/s", std::nullopt},
      {"/w/p/.nivra/worktrees/..", std::nullopt},
      {"/w/p/nivra/worktrees/s", std::nullopt},
      {"/w/p/.nivra/Worktrees/s", std::nullopt},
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

}  // namespace
}  // namespace project_fs::scoping
