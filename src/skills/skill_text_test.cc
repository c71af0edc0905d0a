#include "skills/skill_text.h"

#include <gtest/gtest.h>

namespace skills {
namespace {

// The shared component rule takes the text as given: no trimming and no
// "./" prefix handling, which are each reader's own.
TEST(SkillText, CleanRelativeSegments) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b", "a/b"},     {"a//b/", "a/b"},     {".//x", "x"},         {"./a/./b", "a/b"},       {" a", " a"},
      {"", std::nullopt}, {"/x", std::nullopt}, {"./.", std::nullopt}, {"a/../b", std::nullopt}, {"..", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(clean_relative_segments(text), expected) << text;
  // The skill-file reader drops a leading "./" run first, so what is then
  // absolute stays refused.
  EXPECT_EQ(sanitize_skill_rel_path(".//x"), std::nullopt);
}

TEST(SkillText, SanitizeRelativePath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"scripts/run.py", "scripts/run.py"},
      {"./scripts//run.py", "scripts/run.py"},
      {"a/./b/", "a/b"},
      {"././a", "a"},
      {"  references/a.md ", "references/a.md"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"/etc/x", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_skill_rel_path(text), expected) << text;
  EXPECT_TRUE(is_under_scripts("scripts"));
  EXPECT_TRUE(is_under_scripts("scripts/x"));
  EXPECT_FALSE(is_under_scripts("scriptsx/y"));
  EXPECT_FALSE(is_under_scripts("x/scripts/y"));
}

TEST(SkillText, LineWindows) {
  struct Case {
    int64_t offset;
    std::optional<int64_t> limit;
    std::string expected;
  };
  const std::string text = "a\r\nb\nc\n";
  const std::vector<Case> cases = {
      {1, std::nullopt, "a\nb\nc"},
      {2, 1, "b"},
      {4, std::nullopt, ""},
      {-5, std::nullopt, "a\nb\nc"},
      {0, 2, "a\nb"},
      {1, 0, "a\nb\nc"},
      {1, -1, "a\nb\nc"},
      {3, 100, "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(slice_lines(text, c.offset, c.limit), c.expected) << c.offset;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(slice_lines(ten, 3, 2), "line3\nline4");
  EXPECT_EQ(slice_lines(ten, 11, std::nullopt), "");
  EXPECT_EQ(slice_lines("no end", 1, std::nullopt), "no end");
  EXPECT_EQ(slice_lines("a\rb\n", 1, std::nullopt), "a\rb");
}

TEST(SkillText, RedactsSecrets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x-access-token:ghs_abc123@github.com/o/r.git", "https://x-access-token:***@github.com/o/r.git"},
      {"token ghp_AbC123_xyz-9 end", "token ghp_*** end"},
      {"github_pat_11ABC_def and xoxb-123-456", "github_pat_*** and xoxb-***"},
      {"my-key-is-sk-abc123", "my-key-is-sk-***"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"authorization:bearer   tok", "authorization:bearer   ***"},
      {"AUTHORIZATION: BEARER tok rest", "AUTHORIZATION: BEARER *** rest"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redact_secrets(text), expected) << text;
}

TEST(SkillText, TruncatesAtCharacterBoundary) {
  const std::string five_thousand(5000, 'x');
  const std::string cut = truncate_output(five_thousand, 4096);
  EXPECT_EQ(cut, std::string(4064, 'x') + "\n\xE2\x80\xA6[truncated, 5000 bytes total]");
  EXPECT_EQ(truncate_output(std::string(4096, 'x'), 4096), std::string(4096, 'x'));
  // "é" at bytes 4063..4064 would be split: the cut moves before it.
  const std::string accent = std::string(4063, 'x') + "\xC3\xA9" + std::string(1000, 'y');
  EXPECT_EQ(truncate_output(accent, 4096), std::string(4063, 'x') + "\n\xE2\x80\xA6[truncated, 5065 bytes total]");
  EXPECT_EQ(truncate_output("abcdef", 4), "\n\xE2\x80\xA6[truncated, 6 bytes total]");
}

}  // namespace
}  // namespace skills
