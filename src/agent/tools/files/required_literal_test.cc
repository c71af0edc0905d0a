// The literal grep looks for before it runs the expression: what it reads
// from a table of patterns, where it finds it, and, on a corpus made for
// every way of searching (a literal alone, a literal then the expression, a
// literal that stops at too many lines and hands over, one scan of the whole
// text, and every line), that grep's matching lines are the ones ripgrep
// finds.
#include "agent/tools/files/required_literal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/files/grep.h"
#include "agent/tools/files/tool_test_support.h"
#include "base/json.h"
#include "base/quote.h"
#include "tests/support/run_command.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;

TEST(RequiredLiteral, WhatEveryMatchContains) {
  struct Case {
    std::string pattern;
    std::string literal;
    bool whole;
  };
  const std::string deep = std::string(100, '(') + "abc" + std::string(100, ')');
  const Case cases[] = {
      {"foo", "foo", true},
      {"foo\\.bar\\*", "foo.bar*", true},
      {"\\Qa.b|c\\E", "a.b|c", true},
      {"\\x41\\x{42}\\x{e9}", "AB\xC3\xA9", true},
      {"(?P<name>abc)d", "abcd", true},
      {"(?:ab)(cd)", "abcd", true},
      {"(?s)abc", "abc", true},
      {"a\\_b", "a_b", true},
      {"a{,3}", "a{,3}", true},  // not a repetition: literal braces
      {"x{2", "x{2", true},
      {".*_q_q.*", "_q_q", false},
      {"^import ", "import ", false},
      {"\\bword\\b", "word", false},
      {"foo.bar", "foo", false},
      {"\\d+pxl", "pxl", false},
      {"[abc]def", "def", false},
      {"[]a]bc", "bc", false},
      {"[^]a[]bc", "bc", false},
      {"[[:alpha:]]xyz", "xyz", false},
      {"\\pLabc\\p{Greek}", "abc", false},
      {"colou?r", "colo", false},
      {"x{2,5}yz", "xyz", false},
      {"x+?yz", "xyz", false},
      {"(foox|foobar)bazz", "bazz", false},
      {"(abcd|xabcdy)", "abcd", false},
      {"é+t", "\xC3\xA9t", false},
      {"ab(?i)cd", "ab", false},
      {"(?i:ab)cd", "cd", false},
      {"(?i)foo123", "123", false},
      {"(?i)(?-i)foo", "foo", true},
      {"ab\\nc", "ab\nc", true},
      {"foo|bar", "", false},
      {"a|", "", false},
      {"(?i)foo", "", false},
      {"(?i)é", "", false},
      {"x*", "", false},
      {"(abc)?", "", false},
      {"[0-9]{3}", "", false},
      {"\\0012", "", false},  // octal: given up
      {"a[\\101]b", "", false},
      {deep, "", false},  // nested too deep: given up
      {"", "", true},
  };
  for (const auto& c : cases) {
    const auto got = grep::required_literal(c.pattern);
    EXPECT_EQ(got.text, c.literal) << c.pattern;
    EXPECT_EQ(got.whole, c.whole) << c.pattern;
  }
  // Long patterns are not read at all.
  EXPECT_EQ(grep::required_literal(std::string(5000, 'a')).text, "");
  EXPECT_EQ(grep::required_literal(std::string(300, 'a')).text.size(), 256u);
}

TEST(LiteralFinder, FindsEveryOccurrenceWhereverItsRareByteLies) {
  const std::string text = "xxqzxqzq_zqzqq_q_q_q_qzz_q_q";
  for (const std::string lit : {"q", "_q_q", "zq", "qz", "xxq", "q_q", "zz_q_q", "nope", "_q_q_q_qzz_q_qX"}) {
    const grep::LiteralFinder finder(lit);
    for (size_t from = 0; from <= text.size() + 1; ++from) {
      EXPECT_EQ(finder.find(text, from), from <= text.size() ? text.find(lit, from) : std::string::npos)
          << lit << " from " << from;
    }
  }
  EXPECT_EQ(grep::LiteralFinder("ab").find("", 0), std::string::npos);
}

std::string run(const std::string& command) { return test_support::run_command(command).output; }

using test_support::lines_of;

TEST(GrepSearch, FindsTheLinesRipgrepFinds) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"alpha", "beta", "colour", "color",   "12px", "3pxl", "foo.bar",  "fooXbar",
                                          "_q_q",  "q_q",  "import", "éét",     "ét",   "Éte",  "word",     "wordy",
                                          "the",   "then", "XYZ",    "xyz",     "a",    "b",    "value_42", "tab\there",
                                          "Ωmega", "中文", "x",      "(paren)", "[br]", "end$"};
  for (int f = 0; f < 30; ++f) {
    std::string content;
    const int lines = 5 + static_cast<int>(rng() % 15);
    for (int l = 0; l < lines; ++l) {
      const int n = static_cast<int>(rng() % 6);
      for (int w = 0; w < n; ++w) content += (w ? " " : "") + words[rng() % words.size()];
      content += '\n';
    }
    if (f % 3 == 0) content += "import the end";  // no final line feed
    testing::put(root / ("d" + std::to_string(f % 4)) / ("f" + std::to_string(f) + ".txt"), content);
  }
  // A literal that stops at many lines without a match, then one with it.
  std::string many;
  for (int i = 0; i < 400; ++i) many += "the thing\n";
  many += "the9 thing\nthe thing\n";
  testing::put(root / "many/the.txt", many);
  testing::put(root / "lines/split.txt", "ends with a\nb starts\n\n\nlast a\n");
  testing::put(root / "lines/blank.txt", "\nx\n\n");  // an empty match at the very end is on no line

  const std::string patterns[] = {
      "_q_q",
      "foo.bar",
      "foo\\.bar",
      ".*_q_q.*",
      "\\d+pxl",
      "^import",
      "import the end$",
      "colou?r",
      "(?i)colou?r",
      "\\bword\\b",
      "[A-Z]{3}",
      "the\\d",
      "^$",
      "a\\sb",
      "a$",
      "^b",
      "ét",
      "é+t",
      "(?i)éte",
      "value_[0-9]+",
      "\\(paren\\)",
      "\\[br\\]",
      "end\\$",
      "Ωmega|中文",
      "\\Aimport",
      "(?m)^import",
      "tab\\t",
      "x{2,}",
      "q_q$",
      "(?s)beta.alpha",
  };
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    base::Json args = base::Json::object();
    args["pattern"] = pattern;
    const std::string ours = testing::call_tool(tool, args.dump()).text;
    ASSERT_EQ(ours.find("Stopped at 200"), std::string::npos) << "too many matches to compare";
    std::set<std::string> got;
    if (ours != "No matches found.") got = lines_of(ours.substr(ours.find('\n') + 1));
    const std::set<std::string> expected =
        lines_of(run("rg -n --no-heading --with-filename --hidden --no-ignore -e " + base::shell_quoted(pattern) + " " +
                     base::shell_quoted(root.native())));
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace agent::tools::files
