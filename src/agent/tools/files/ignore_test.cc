// One pattern line against git's own verdict (git check-ignore as the
// oracle), then the pieces git has no word on: brace alternatives of the
// include glob and the errors of a bad line.
#include "agent/tools/files/ignore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;

// Holds no expected result: git supplies it when the test runs.
struct Case {
  std::string pattern;
  std::string path;
  bool is_dir;
};

// Whether git ignores `path` under a .gitignore holding the one pattern.
// check-ignore also counts a path as ignored when a directory above it is,
// so every case's parent directories stay unmatched.
bool git_ignores(const fs::path& repo, const Case& c) {
  // The temporary stream is destroyed at the end of the statement, so the file is written out
  // before git reads it. Truncating leaves no pattern from the case before.
  std::ofstream(repo / ".gitignore", std::ios::trunc) << c.pattern << "\n";
  // The cleared environment and disabled configs keep a developer's own ignore settings out of the
  // verdict. Nothing is created at the path, so the trailing "/" is what tells git it is a
  // directory. Single quotes keep the shell from expanding a path such as "*x"; a new case must
  // not contain a single quote itself.
  const std::string command = "cd '" + repo.string() +
                              "' && env -i PATH=/usr/bin:/bin HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
                              "GIT_CONFIG_GLOBAL=/dev/null git check-ignore -q --no-index '" +
                              c.path + (c.is_dir ? "/" : "") + "'";
  return std::system(command.c_str()) == 0;
}

// Runs each pattern through both matchers and compares the verdicts, so a new row needs no
// expected value, only a pattern that fits on one line.
TEST(IgnoreRule, AgreesWithGitCheckIgnore) {
  test_support::TempDir dir;
  // Asserted, since without a working git every case would read as not ignored.
  ASSERT_EQ(std::system(("git init -q '" + dir.path().string() + "'").c_str()), 0);
  const std::vector<Case> cases = {
      {"*.o", "a.o", false},
      {"*.o", "x/y/a.o", false},
      {"*.o", "a.oo", false},
      {"/a.o", "x/a.o", false},
      {"/a.o", "a.o", false},
      {"doc/*.txt", "doc/a.txt", false},
      {"doc/*.txt", "doc/x/a.txt", false},
      {"doc/*.txt", "x/doc/a.txt", false},
      {"build/", "build", true},
      {"build/", "build", false},
      {"build/", "x/build", true},
      {"**/foo", "foo", false},
      {"**/foo", "a/b/foo", false},
      {"a/**/b", "a/b", false},
      {"a/**/b", "a/x/y/b", false},
      {"a/**", "a/x/y", false},
      {"a**b", "axxb", false},
      {"a**b", "ax/xb", false},
      {"*", "anything", false},
      {"f?o", "foo", false},
      {"f?o", "f/o", false},
      {"[a-c]x", "bx", false},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", false},
      {"[]]x", "]x", false},
      {"[[:digit:]]z", "7z", false},
      {"[[:digit:]]z", "az", false},
      {"\\*x", "*x", false},
      {"\\*x", "ax", false},
      {"a\\ ", "a ", false},
      {"a  ", "a", false},
      {"x/*", "x/y", false},
      {"*/y", "x/y", false},
      {"*/y", "w/x/y", false},
      {"a/*/c", "a/b/c", false},
      {"a/*/c", "a/b/b/c", false},
      {"ab*", "ab", false},
      {"*b", "b", false},
      {"a*c*e", "abcde", false},
      {"[a", "[a", false},
      {"**", "a/b/c", false},
      {"foo/**/", "foo/x", true},
  };
  for (const auto& c : cases) {
    auto rule = IgnoreRule::parse(c.pattern);
    // A line that fails to parse counts as not ignoring, which is how "[a" on the path "[a" is
    // compared. Testing `rule` first also guards the dereference.
    const bool ours = rule && rule->matches(c.path, c.is_dir) && !rule->negated();
    EXPECT_EQ(ours, git_ignores(dir.path(), c))
        << "'" << c.pattern << "' on '" << c.path << "'" << (c.is_dir ? " (dir)" : "");
  }
}

// Checks the flags parse sets, then how a whole file treats bad and overriding lines. "!keep/" is
// not anchored because its only slash is the trailing one.
TEST(IgnoreRule, LineSyntax) {
  EXPECT_TRUE(IgnoreRule::parse("# comment")->is_empty());
  EXPECT_TRUE(IgnoreRule::parse("")->is_empty());
  EXPECT_TRUE(IgnoreRule::parse("   ")->is_empty());
  auto neg = IgnoreRule::parse("!keep/");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->negated());
  EXPECT_TRUE(neg->directory_only());
  EXPECT_FALSE(neg->anchored());
  EXPECT_TRUE(IgnoreRule::parse("a/b")->anchored());
  EXPECT_FALSE(IgnoreRule::parse("[abc"));
  EXPECT_EQ(IgnoreRule::parse("[abc").error(), "unclosed character class; missing ']'");
  // The invalid middle line must vanish without taking its neighbours along, and the "\r" must go
  // or the last rule would not match "keep.log".
  IgnoreRules rules = IgnoreRules::parse("*.log\n[bad\n!keep.log\r\n");
  EXPECT_EQ(rules.match("a.log", false), IgnoreMatch::Ignore);
  // Both remaining rules match this name; the later, negated one wins.
  EXPECT_EQ(rules.match("keep.log", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(rules.match("a.txt", false), IgnoreMatch::None);
}

// Every row is matched as a file, which is why "src/" fails on "src". In the last row the escaped
// "{" opens no group, so its "}" is an ordinary character too.
TEST(IgnoreRule, IncludeGlobsWithBraces) {
  struct Row {
    std::string glob;
    std::string path;
    bool matches;
  };
  const Row rows[] = {
      {"*.{ts,tsx}", "a.ts", true},   {"*.{ts,tsx}", "src/a.tsx", true},  {"*.{ts,tsx}", "a.js", false},
      {"src/*.ts", "src/a.ts", true}, {"src/*.ts", "src/x/a.ts", false},  {"src/**", "src/x/a.ts", true},
      {"src/", "src", false},         {"{a,b}/{c,d}.md", "b/c.md", true}, {"\\{a}", "{a}", true},
  };
  for (const auto& row : rows) {
    auto rule = IgnoreRule::parse(row.glob, /*braces=*/true);
    ASSERT_TRUE(rule) << row.glob;
    EXPECT_EQ(rule->matches(row.path, false), row.matches) << row.glob << " on " << row.path;
  }
  EXPECT_EQ(IgnoreRule::parse("*.{ts", true).error(), "unclosed alternate group; missing '}'");
  // The inner "{" is reported as soon as it is met, before any closing brace is looked at.
  EXPECT_EQ(IgnoreRule::parse("{a,{b}}", true).error(), "nested alternate groups are not allowed");
}

}  // namespace
}  // namespace agent::tools::files
