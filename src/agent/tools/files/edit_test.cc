// The edit tool and its block matching: parsing, the three passes with their
// tie-breaks, the messages, line endings, and that a failed call leaves the
// file (bytes and mode) exactly as it was, as does a call killed part-way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/tools/files/edit.h"
#include "agent/tools/files/normalize.h"
#include "agent/tools/files/read.h"
#include "agent/tools/files/tool_test_support.h"
#include "base/file.h"
#include "base/json.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::call_tool;
using testing::put;
using testing::slurp;

std::string block(const std::string& search, const std::string& replace) {
  return "<<<<<<< SEARCH\n" + search + "\n=======\n" + replace + "\n>>>>>>> REPLACE\n";
}

std::string edit_args(const std::string& path, const std::optional<std::string>& blocks) {
  base::Json j = base::Json::object();
  j["path"] = path;
  if (blocks) j["block"] = *blocks;
  return j.dump();
}

TEST(NormalizeWithOffsets, Examples) {
  auto a = normalize::normalize_with_offsets("x\ty  \n\n\nz");
  EXPECT_EQ(a.text, "x    y\n\nz\n");
  EXPECT_EQ(a.offsets, (std::vector<size_t>{0, 1, 1, 1, 1, 2, 5, 6, 8, 9, 9}));
  auto b = normalize::normalize_with_offsets("a\r\n");
  EXPECT_EQ(b.text, "a\n");
  EXPECT_EQ(b.offsets, (std::vector<size_t>{0, 1, 3}));
  auto e = normalize::normalize_with_offsets("");
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.offsets, (std::vector<size_t>{0}));
  // Unicode white space at a line's end goes too.
  EXPECT_EQ(normalize::normalize_with_offsets("a\u00a0\u3000\nb").text, "a\nb\n");
}

TEST(LevenshteinSimilarity, BudgetsAndCharacters) {
  EXPECT_EQ(normalize::levenshtein_similarity_at_least("", "", 0.85), 1.0);
  auto abd = normalize::levenshtein_similarity_at_least("abc", "abd", 0.6);
  ASSERT_TRUE(abd);
  EXPECT_DOUBLE_EQ(*abd, 2.0 / 3.0);
  EXPECT_FALSE(normalize::levenshtein_similarity_at_least("abc", "abd", 0.85));
  // Characters, not bytes: one substituted é is one edit.
  auto e = normalize::levenshtein_similarity_at_least("ééééé", "éééée", 0.75);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(*e, 0.8);
  EXPECT_FALSE(normalize::levenshtein_similarity_at_least("a", "abcdef", 0.6));
  auto k = normalize::levenshtein_similarity_at_least("kitten", "sitting", 0.5);
  ASSERT_TRUE(k);
  EXPECT_DOUBLE_EQ(*k, 1.0 - 3.0 / 7.0);
}

TEST(MatchPasses, ExactNormalizedAndAmbiguous) {
  using namespace edit;
  // Twice byte for byte: the first, the tool counts.
  auto twice = find_exact_or_normalized("ab\nab\n", "ab");
  ASSERT_TRUE(twice);
  EXPECT_EQ(std::get<Exact>(*twice).start, 0u);
  // A tab in the file is found by four spaces; two spaces are not.
  auto tab = find_exact_or_normalized("x\n\tfoo();\ny\n", "    foo();");
  ASSERT_TRUE(tab);
  EXPECT_EQ(std::get<Normalized>(*tab).start, 2u);
  EXPECT_EQ(std::get<Normalized>(*tab).end, 9u);  // the line break stays
  // Two spaces occur inside the tab's four: the match starts at the tab.
  auto two = find_exact_or_normalized("x\n\tfoo();\ny\n", "  foo();");
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<Normalized>(*two).start, 2u);
  EXPECT_FALSE(find_exact_or_normalized("x\n\tfoo();\ny\n", "   bar();"));
  // One blank line in the search covers three in the file.
  const std::string three = "a\n\n\n\nb\n";
  auto blank = find_exact_or_normalized(three, "a  \n\nb\n");
  ASSERT_TRUE(blank);
  EXPECT_EQ(std::get<Normalized>(*blank).start, 0u);
  EXPECT_EQ(std::get<Normalized>(*blank).end, three.size());
  // Only blank lines: ambiguous everywhere.
  auto blanks = find_exact_or_normalized("a\nb\n", " \n \n");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(std::get<Ambiguous>(*blanks).count, 5u);  // "a\nb\n" has 4 characters
  // Found once with its line feed, twice without it.
  auto twice_trimmed = find_exact_or_normalized("foo  \nfoox\n", "foo \n");
  ASSERT_TRUE(twice_trimmed);
  EXPECT_EQ(std::get<Ambiguous>(*twice_trimmed).count, 2u);
}

// A 100-character line, and the same with `n` characters changed.
const std::string kTarget =
    "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789()";
std::string with_edits(size_t n) {
  std::string s = kTarget;
  for (size_t i = 0; i < n; ++i) s[i * 4] = '#';
  return s;
}

std::string lines_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(MatchPasses, SimilarityWindows) {
  using namespace edit;
  EXPECT_TRUE(std::holds_alternative<NotFound>(find_fuzzy("", "abc")));
  EXPECT_TRUE(std::holds_alternative<NotFound>(find_fuzzy("one\n", "one\ntwo")));
  const std::string target = kTarget;
  ASSERT_EQ(target.size(), 100u);
  // 0.90 and 0.89, far apart: ambiguous. 0.90 and 0.87: the better one wins.
  auto ambiguous = find_fuzzy(lines_text({with_edits(10), "zzz", with_edits(11)}), target);
  ASSERT_TRUE(std::holds_alternative<Ambiguous>(ambiguous));
  EXPECT_EQ(std::get<Ambiguous>(ambiguous).count, 2u);
  const std::string content = lines_text({"zzz", with_edits(10), "zzz", with_edits(13)});
  auto accepted = find_fuzzy(content, target);
  ASSERT_TRUE(std::holds_alternative<Fuzzy>(accepted));
  EXPECT_EQ(std::get<Fuzzy>(accepted).start, 4u);
  EXPECT_EQ(std::get<Fuzzy>(accepted).end, 104u);
  EXPECT_DOUBLE_EQ(std::get<Fuzzy>(accepted).similarity, 1.0 - 10.0 / 101.0);  // each window ends with its line feed
  // Mixed line breaks: the window covers exactly its lines.
  auto mixed = find_fuzzy("zzz\r\n" + with_edits(5) + "\r\nzzz\n", target);
  ASSERT_TRUE(std::holds_alternative<Fuzzy>(mixed));
  EXPECT_EQ(std::get<Fuzzy>(mixed).start, 5u);
  EXPECT_EQ(std::get<Fuzzy>(mixed).end, 105u);
  // Nothing at 0.85: the closest at 0.6 or more is a hint with its line...
  auto hint = find_fuzzy(lines_text({"zzz", with_edits(20), "zzz"}), target + "\nsecond\nthird\nfourth");
  ASSERT_TRUE(std::holds_alternative<NotFound>(hint));  // four search lines, three file lines
  auto closest = find_fuzzy(lines_text({"zzz", "zzz", with_edits(20)}), target);
  ASSERT_TRUE(std::holds_alternative<Closest>(closest));
  EXPECT_EQ(std::get<Closest>(closest).line, 3u);
  EXPECT_EQ(std::get<Closest>(closest).preview, target);
  // ...unless there are more than 400 windows.
  std::vector<std::string> many(400, "zzz");
  many.push_back(with_edits(20));
  EXPECT_TRUE(std::holds_alternative<NotFound>(find_fuzzy(lines_text(many), target)));
}

TEST(ParseBlocks, MarkersAndFailures) {
  using edit::parse_blocks;
  auto two = parse_blocks("intro text\n  <<<<<<< SEARCH  \na\n=======\nb\n=======\nc\n>>>>>>> REPLACE \nbetween\n" +
                          block("x", ""));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<EditBlock>{{"a", "b\n=======\nc"}, {"x", ""}}));
  auto empties = parse_blocks("<<<<<<< SEARCH\n\n\n=======\nr\n>>>>>>> REPLACE");
  ASSERT_TRUE(empties);
  EXPECT_EQ((*empties)[0].search, "\n");
  auto content_marker = parse_blocks("<<<<<<< SEARCH\n<<<<<<<SEARCH\n>>>>>>> REPLACE\n=======\nr\n>>>>>>> REPLACE");
  ASSERT_TRUE(content_marker);
  EXPECT_EQ((*content_marker)[0].search, "<<<<<<<SEARCH\n>>>>>>> REPLACE");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"<<<<<<< SEARCH\na\n<<<<<<< SEARCH\n",
       "Nested SEARCH/REPLACE block detected. Close each block with >>>>>>> REPLACE before starting a new one."},
      {block("a", "b") + "<<<<<<< SEARCH\n=======\nx\n>>>>>>> REPLACE",
       "Block 2 has empty search text. Each block must have a non-empty SEARCH section."},
      {"<<<<<<< SEARCH\na\n>>>>>>> REPLACE\n",
       "Unclosed SEARCH/REPLACE block. Each block must end with >>>>>>> REPLACE."},
      {"just text",
       "No SEARCH/REPLACE blocks found. Use format:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement code\n>>>>>>> REPLACE\n\nMultiple blocks can be included for editing different parts of the same file."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_blocks(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().display(), c.error);
  }
}

TEST(EditTool, AppliesAndReportsNotes) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  struct Case {
    std::string name;
    std::string before;
    std::string blocks;
    std::string result;
    std::string after;
  };
  const Case cases[] = {
      {"exact", "a\nb\nc\n", block("b", "B"), "Applied 1 edit(s) to f.txt", "a\nB\nc\n"},
      {"delete", "a\nb\nc\n", block("b\n", ""), "Applied 1 edit(s) to f.txt", "a\nc\n"},
      {"same text still counts", "a\n", block("a", "a"), "Applied 1 edit(s) to f.txt", "a\n"},
      {"unicode white space at line ends", "x = 1;\u00a0\ny = 2;\n", block("x = 1;\u3000\ny = 2;", "z"),
       "Applied 1 edit(s) to f.txt\n  Note: matched after whitespace normalization", "z\n"},
      {"touching ranges", "abcd", block("ab", "1") + block("cd", "2"), "Applied 2 edit(s) to f.txt", "12"},
      {"crlf file", "one\r\ntwo\r\nthree\r\n", block("two", "2a\n2b"), "Applied 1 edit(s) to f.txt",
       "one\r\n2a\r\n2b\r\nthree\r\n"},
      {"mixed endings keep their bytes", "one\r\ntwo\nthree\r\n", block("two", "2"), "Applied 1 edit(s) to f.txt",
       "one\r\n2\nthree\r\n"},
      {"normalized and fuzzy notes", "\tfoo();\nzzz\n" + with_edits(10) + "\n",
       block("    foo();", "bar();") + block(kTarget, "x"),
       "Applied 2 edit(s) to f.txt\n  Note: matched after whitespace normalization\n  Note: fuzzy match, 90% similarity",
       "bar();\nzzz\nx\n"},
  };
  for (const auto& c : cases) {
    put(root / "f.txt", c.before);
    auto tool = std::make_shared<ScopedEditTool>(root.native(), ToolState(true));
    const auto out = call_tool(tool, edit_args("f.txt", c.blocks));
    EXPECT_EQ(out.text, c.result) << c.name;
    EXPECT_FALSE(out.error) << c.name;
    EXPECT_EQ(slurp(root / "f.txt"), c.after) << c.name;
  }
}

TEST(EditTool, FailuresLeaveTheFileAsItWas) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const std::string original = "alpha\nbeta\nalpha\n" + with_edits(20) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> blocks;
    std::string text;
  };
  const Case cases[] = {
      {"twice exactly", block("alpha", "x"),
       "search text matched 2 times in f.txt:\n  Line 1: alpha\n  Line 3: alpha\n\nAdd more surrounding context to the SEARCH block to make it unique."},
      {"second block missing", block("beta", "B") + block("nowhere to be found at all", "x"),
       "Block 2: search text not found in 'f.txt'.\nRead the file and copy the exact text for the SEARCH block, ensuring whitespace and indentation match."},
      {"overlap", block("alpha\nbeta", "x") + block("beta\nalpha", "y"),
       "Two blocks match overlapping text. Merge them into one block and retry."},
      {"closest", block(kTarget, "x"),
       "search text not found in 'f.txt'. Closest match at line 4, 80% similar:\n  " + kTarget +
           "\n\nRead the file around that area, copy the exact text, and retry the edit."},
      {"no block", std::nullopt, "Provide 'block' with one or more SEARCH/REPLACE blocks."},
      {"not blocks", "text",
       "No SEARCH/REPLACE blocks found. Use format:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement code\n>>>>>>> REPLACE\n\nMultiple blocks can be included for editing different parts of the same file."},
  };
  for (const auto& c : cases) {
    put(root / "f.txt", original);
    fs::permissions(root / "f.txt", fs::perms(0640));
    const auto before = fs::last_write_time(root / "f.txt");
    auto tool = std::make_shared<ScopedEditTool>(root.native(), ToolState(true));
    const auto out = call_tool(tool, edit_args("f.txt", c.blocks));
    EXPECT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(slurp(root / "f.txt"), original) << c.name;
    EXPECT_EQ(fs::last_write_time(root / "f.txt"), before) << c.name;
  }
  // Nothing was left behind beside the file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 1u);

  auto tool = std::make_shared<ScopedEditTool>(root.native(), ToolState(true));
  EXPECT_EQ(call_tool(tool, edit_args("missing.txt", std::nullopt)).text, "File not found.");
  EXPECT_FALSE(fs::exists(root / "missing.txt"));
  put(root / "bin.dat", std::string("\xff\x00", 2));
  EXPECT_EQ(call_tool(tool, edit_args("bin.dat", block("a", "b"))).text,
            "'bin.dat' is not UTF-8 text; editing it would corrupt it. Use bash for binary or non-UTF-8 files.");
}

TEST(EditTool, RewriteKeepsTheModeAndEditsThroughInnerLinks) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "src/run.sh", "echo old\n");
  fs::permissions(root / "src/run.sh", fs::perms(0751));
  fs::create_symlink("src/run.sh", root / "link.sh");
  auto tool = std::make_shared<ScopedEditTool>(root.native(), ToolState(true));
  EXPECT_EQ(call_tool(tool, edit_args("link.sh", block("old", "new"))).text, "Applied 1 edit(s) to link.sh");
  EXPECT_TRUE(fs::is_symlink(root / "link.sh"));
  EXPECT_EQ(slurp(root / "src/run.sh"), "echo new\n");
  EXPECT_EQ(fs::status(root / "src/run.sh").permissions(), fs::perms(0751));
}

TEST(EditTool, TheTemporaryNameFitsBesideTheLongestFileName) {
  test_support::TempDir dir;
  const std::string name(255, 'n');
  put(dir.path() / name, "old\n");
  auto tool = std::make_shared<ScopedEditTool>(dir.path().native(), ToolState(true));
  EXPECT_EQ(call_tool(tool, edit_args(name, block("old", "new"))).text, "Applied 1 edit(s) to " + name);
  EXPECT_EQ(slurp(dir.path() / name), "new\n");
}

TEST(EditTool, AKillPartWayLeavesTheOldOrTheNewFile) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  constexpr size_t kBytes = 16 << 20;
  const std::string rest = testing::kill_test_content(kBytes - 4);
  const std::string old_text = "old\n" + rest;
  const std::string new_text = "new\n" + rest;
  constexpr int kRounds = 8;
  int killed = 0;
  for (int i = 0; i < kRounds; ++i) {
    put(root / "f.txt", old_text);
    fs::permissions(root / "f.txt", fs::perms(0640));
    if (testing::kill_mid_write(FILE_TOOL_CHILD, {"edit", root.native(), "f.txt"}, root, kBytes)) ++killed;
    const std::string now = slurp(root / "f.txt");
    EXPECT_TRUE(now == old_text || now == new_text) << "f.txt is torn: " << now.size() << " bytes";
    EXPECT_EQ(fs::status(root / "f.txt").permissions(), fs::perms(0640));
  }
  EXPECT_GT(killed, 0) << "no kill came while a rewrite was under way";
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name != "f.txt") {
      EXPECT_TRUE(base::is_temporary_sibling(name)) << name;
    }
  }
}

TEST(EditTool, AnEditAllowsTheSameReadAgain) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "f.txt", "a\n");
  ToolState state(true);
  auto read = std::make_shared<ReadTool>(root.native(), state);
  auto edit = std::make_shared<ScopedEditTool>(root.native(), state);
  const std::string same = R"({"path":"f.txt"})";
  EXPECT_FALSE(call_tool(read, same).error);
  EXPECT_TRUE(call_tool(read, same).error);
  EXPECT_FALSE(call_tool(edit, edit_args("f.txt", block("a", "b"))).error);
  EXPECT_EQ(call_tool(read, same).text, "File: f.txt (1 lines total, showing lines 1-1)\n\nb");
}

}  // namespace
}  // namespace agent::tools::files
