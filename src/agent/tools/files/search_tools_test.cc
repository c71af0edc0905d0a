// list_dir, grep and find_files over small trees: their fixed texts, caps,
// sorting and the files the walker hides from them.
#include <gtest/gtest.h>

#include "agent/tools/files/find_files.h"
#include "agent/tools/files/grep.h"
#include "agent/tools/files/list_dir.h"
#include "agent/tools/files/tool_test_support.h"
#include "agent/tools/files/walk.h"
#include "base/json.h"
#include "base/utf8.h"

namespace agent::tools::files {
namespace {

// What the model is told of a pattern too large to compile.
constexpr std::string_view kTooLarge =
    "the pattern is too large: it needs more than 8 MiB to compile. Use a shorter pattern, with smaller repetition "
    "counts.";

namespace fs = std::filesystem;
using testing::call_tool;
using testing::put;

// The tools take their arguments as JSON text. The values are Json, so one call can mix strings
// with numbers such as context_lines.
std::string json_args(std::initializer_list<std::pair<const char*, base::Json>> fields) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j.dump();
}

// Directories come first, then links, then files, each group in byte order, which puts "B" before
// "a" and "é.txt" last. Hidden entries are as much a part of the expected text as the shown ones.
TEST(ListDir, RowsKindsSizesAndOrder) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // The three sizes sit around the change of unit: 1023 stays in bytes, 1024 becomes 1.0 KB and
  // 1536 becomes 1.5 KB.
  put(root / "B", std::string(1023, 'b'));
  put(root / "a", std::string(1024, 'a'));
  put(root / "é.txt", std::string(1536, 'x'));
  put(root / ".env", "");
  put(root / "z/one", "");
  put(root / "z/two", "");
  // The directory's count is expected to be 2, so it includes x.log although the ignore file
  // beside it covers everything.
  put(root / "ignored_only/.gitignore", "*\n");
  put(root / "ignored_only/x.log", "");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "node_modules/pkg");
  // A directory of this name is left out of the listing, while the plain file sub/target created
  // next is listed.
  fs::create_directories(root / "target/debug");
  put(root / "sub/target", "a file named target");
  fs::create_symlink("z", root / "zlink");
  // Six bytes, as its own row shows, and the reason debug.log has no row.
  put(root / ".gitignore", "*.log\n");
  put(root / "debug.log", "");

  auto tool = std::make_shared<ScopedListDirTool>(root.native());
  const auto out = call_tool(tool, "{}");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.text,
            "Listing .:\n"
            "  [dir(0)]  empty       \n"
            "  [dir(2)]  ignored_only\n"
            "  [dir(1)]  sub         \n"
            "  [dir(2)]  z           \n"
            "  [link]  zlink       \n"
            "  [file]  .env          0 B\n"
            "  [file]  .gitignore    6 B\n"
            "  [file]  B             1023 B\n"
            "  [file]  a             1.0 KB\n"
            "  [file]  é.txt         1.5 KB\n");  // padded by characters
  EXPECT_EQ(call_tool(tool, json_args({{"path", "sub"}})).text, "Listing sub:\n  [file]  target  19 B\n");
  // A path that names a file, or nothing at all, is reported as an empty directory. Only a path
  // that leaves the root gets a refusal.
  EXPECT_EQ(call_tool(tool, json_args({{"path", "a"}})).text, "Listing a:\n(empty directory)");
  EXPECT_EQ(call_tool(tool, json_args({{"path", "nope"}})).text, "Listing nope:\n(empty directory)");
  EXPECT_EQ(call_tool(tool, json_args({{"path", "../x"}})).text, "path must not escape project root");
  EXPECT_EQ(list_dir::size_text(1048576), "1.0 MB");
  // GB is the largest unit, so 5 times 2^40 bytes is written as 5120 GB.
  EXPECT_EQ(list_dir::size_text(5ull << 40), "5120.0 GB");
}

// Most expected texts here count six searched files: a.txt, b.txt, c.txt, late.bin, .hidden and
// .gitignore. Files left out for their bytes, their directory or the ignore rules are not counted,
// so a change in what is skipped shows in the number as well.
TEST(Grep, ResultsContextCapsAndSkips) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "a.txt", "one\ntwo\nthree match\nfour\nfive match\nsix\nseven\n");
  put(root / "b.txt", "nothing here\n");
  put(root / "c.txt", "match at first\r\nsecond\r\n");
  // The length is given because the zero byte would otherwise end the string. That zero near the
  // start makes the file binary, so its "match" never appears.
  put(root / "bin.dat", std::string("match\0", 6));
  // With the six bytes of "match\n" in front, the zero lies at offset 8198, past the first 8192
  // bytes that decide whether a file is binary, so late.bin is searched.
  std::string late_zero(8192, 'm');
  late_zero += std::string("\0", 1);
  put(root / "late.bin", "match\n" + late_zero);
  put(root / "node_modules/x.txt", "match\n");
  put(root / ".hidden", "hidden match\n");
  put(root / ".gitignore", "ignored.txt\n");
  put(root / "ignored.txt", "match\n");
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  const std::string r = root.native();

  auto one = call_tool(tool, json_args({{"pattern", "^five"}}));
  EXPECT_EQ(one.text, "1 results (searched 6 files):\n" + r + "/a.txt:5:five match");
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "zebra"}})).text, "No matches found.");
  auto ctx = call_tool(tool, json_args({{"pattern", "match$"}, {"path", "a.txt"}, {"context_lines", 1}}));
  EXPECT_EQ(ctx.text, "5 results (searched 1 files):\n" + r + "/a.txt-2- two\n" + r + "/a.txt-3: three match\n" + r +
                          "/a.txt-4- four\n" + r + "/a.txt-5: five match\n" + r + "/a.txt-6- six");
  // Zero context lines gives the plain form with colons, the same as leaving the argument out.
  auto groups = call_tool(tool, json_args({{"pattern", "one|seven"}, {"path", "a.txt"}, {"context_lines", 0}}));
  EXPECT_EQ(groups.text, "2 results (searched 1 files):\n" + r + "/a.txt:1:one\n" + r + "/a.txt:7:seven");
  auto separated = call_tool(tool, json_args({{"pattern", "one|seven"}, {"path", "a.txt"}, {"context_lines", 2}}));
  EXPECT_EQ(separated.text, "7 results (searched 1 files):\n" + r + "/a.txt-1: one\n" + r + "/a.txt-2- two\n" + r +
                                "/a.txt-3- three match\n--\n" + r + "/a.txt-5- five match\n" + r + "/a.txt-6- six\n" +
                                r + "/a.txt-7: seven");
  // The "$" has to match before the carriage return, and the return must not appear in the output.
  auto crlf = call_tool(tool, json_args({{"pattern", "first$"}}));
  EXPECT_EQ(crlf.text, "1 results (searched 6 files):\n" + r + "/c.txt:1:match at first");
  auto hidden = call_tool(tool, json_args({{"pattern", "hidden"}}));
  EXPECT_EQ(hidden.text, "1 results (searched 6 files):\n" + r + "/.hidden:1:hidden match");
  // The include glob is applied before counting: bin.dat does not end in .bin, so one file is
  // searched.
  auto late = call_tool(tool, json_args({{"pattern", "^match$"}, {"include", "*.bin"}}));
  EXPECT_EQ(late.text, "1 results (searched 1 files):\n" + r + "/late.bin:1:match");

  struct Failure {
    std::string arguments;
    std::string text;
  };
  // The first case is wrong in two ways, a broken pattern and a path outside the root. It expects
  // the pattern's message, which fixes the order of the checks.
  const Failure failures[] = {
      {json_args({{"pattern", "(unclosed"}, {"path", "/etc"}}), "Invalid regex pattern: missing ): (unclosed"},
      {json_args({{"pattern", "(?<=a)b"}}), "Invalid regex pattern: invalid perl operator: (?<"},
      {json_args({{"pattern", "\\pL{1000}"}}), "Invalid regex pattern: " + std::string(kTooLarge)},
      {json_args({{"pattern", "x"}, {"include", "[abc"}}),
       "Invalid include glob: unclosed character class; missing ']'"},
      {json_args({{"pattern", "x"}, {"path", "/etc"}}),
       "Path '/etc' is outside the project working directory. Pass a path relative to the project root, e.g. 'ai-latest-news.html' or 'docs/notes.md' — never host absolute paths like /home/... or /Users/...."},
  };
  for (const auto& f : failures) {
    const auto out = call_tool(tool, f.arguments);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.text, f.text);
  }
}

TEST(Grep, IncludeGlobs) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  for (const char* p : {"a.ts", "src/b.ts", "src/x/c.ts", "src/d.tsx", "e.js"}) put(root / p, "hit\n");
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  // Gives the files, in the order of the fixed list, whose hits appear in the result. The colon in
  // each probe ends the name, and the arithmetic drops it along with the leading slash: "/a.ts:"
  // has 6 characters, and 4 taken from offset 1 leave "a.ts".
  auto files_for = [&](const std::string& include) {
    std::string text = call_tool(tool, json_args({{"pattern", "hit"}, {"include", include}})).text;
    std::vector<std::string> names;
    for (const char* p : {"/a.ts:", "/src/b.ts:", "/src/x/c.ts:", "/src/d.tsx:", "/e.js:"}) {
      if (text.find(root.native() + p) != std::string::npos) names.emplace_back(p + 1, std::strlen(p) - 2);
    }
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(files_for("*.ts"), (V{"a.ts", "src/b.ts", "src/x/c.ts"}));
  EXPECT_EQ(files_for("src/*.ts"), (V{"src/b.ts"}));
  EXPECT_EQ(files_for("src/**"), (V{"src/b.ts", "src/x/c.ts", "src/d.tsx"}));
  EXPECT_EQ(files_for("*.{ts,tsx}"), (V{"a.ts", "src/b.ts", "src/x/c.ts", "src/d.tsx"}));
  // A trailing slash asks for a directory, and only files are tested, so nothing is found.
  EXPECT_EQ(files_for("src/"), V{});
  // A blank include is no filter at all, unlike the comment and the negated line after it, which
  // leave no file to search.
  EXPECT_EQ(files_for("   ").size(), 5u);
  EXPECT_EQ(files_for("# comment"), V{});
  EXPECT_EQ(files_for("!*.ts"), V{});
  // A path naming one file leaves it an empty path relative to the search
  // root, which no include line matches, not even one that matches anything.
  for (const char* include : {"*.ts", "*", "**", "a.ts", "**/*"}) {
    EXPECT_EQ(call_tool(tool, json_args({{"pattern", "hit"}, {"path", "a.ts"}, {"include", include}})).text,
              "No matches found.")
        << include;
  }
  // The counterpart of the loop above: with a blank include the same single file is searched.
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "hit"}, {"path", "a.ts"}, {"include", "  "}})).text,
            "1 results (searched 1 files):\n" + root.native() + "/a.ts:1:hit");
}

TEST(Grep, CapAndCutLines) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  std::string many;
  for (int i = 0; i < 300; ++i) many += "line\n";
  put(root / "many.txt", many);
  // The é takes two bytes, so the first line has 501. Cutting at 500 would split it, so 499 bytes
  // are kept. The second line has exactly 500 and stays whole.
  put(root / "wide.txt", std::string(499, 'w') + "é\n" + std::string(500, 'v') + "\n");
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  // An empty pattern matches every line, so the 300 lines pass the cap of 200.
  const auto capped = call_tool(tool, json_args({{"pattern", ""}, {"path", "many.txt"}}));
  EXPECT_TRUE(capped.text.starts_with("200 results (searched 1 files):\n"));
  EXPECT_TRUE(capped.text.ends_with(
      ":200:line\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob."));
  // Every line is a match and the context windows overlap, so this checks that the cap counts each
  // printed line once and stops at the same place.
  const auto with_context =
      call_tool(tool, json_args({{"pattern", "^line$"}, {"path", "many.txt"}, {"context_lines", 3}}));
  EXPECT_TRUE(with_context.text.starts_with("200 results (searched 1 files):\n")) << with_context.text.substr(0, 80);
  EXPECT_TRUE(with_context.text.ends_with(
      "-200: line\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob."));
  const auto wide = call_tool(tool, json_args({{"pattern", "^[wv]"}, {"path", "wide.txt"}}));
  const std::string r = root.native();
  EXPECT_EQ(wide.text, "2 results (searched 1 files):\n" + r + "/wide.txt:1:" + std::string(499, 'w') +
                           "… [line cut, 501 bytes]\n" + r + "/wide.txt:2:" + std::string(500, 'v'));
}

// Many files are searched at once; the result is still the one of a walk in
// order that stops at the cap, with no file past it counted.
TEST(Grep, ManyFilesKeepWalkOrderAndStopAtTheCap) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // Each file holds two hits, so the cap of 200 is filled by exactly 100 of the 150 files.
  for (int i = 0; i < 150; ++i)
    put(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "hit\nmiss\nhit\n");
  std::vector<std::string> walk_order;
  // The order is taken from the walker itself, since the order in which a file system returns
  // names cannot be assumed.
  Walk walk = gitignore_walker(root.native(), std::nullopt);
  while (auto item = walk.next()) {
    // std::get throws if the walk yields anything but an entry, which would fail the test.
    const auto& e = std::get<WalkEntry>(*item);
    if (e.type == EntryType::File) walk_order.push_back(e.path);
  }
  // Has to stop the test on failure, because the code below indexes the first 100 paths without a
  // check.
  ASSERT_EQ(walk_order.size(), 150u);
  std::string expected = "200 results (searched 100 files):\n";
  for (size_t i = 0; i < 100; ++i) {
    expected += walk_order[i] + ":1:hit\n" + walk_order[i] + ":3:hit" + (i + 1 < 100 ? "\n" : "");
  }
  expected += "\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob.";
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "^hit$"}})).text, expected);
  // The tool is given a path relative to the root, so the root and the slash after it are cut off.
  EXPECT_TRUE(call_tool(tool, json_args({{"pattern", "nowhere|^miss$"},
                                         {"path", walk_order[0].substr(root.native().size() + 1)}}))
                  .text.starts_with("1 results (searched 1 files):"));
  // One hit per file makes 150 results, under the cap. All the files must then be counted, and the
  // text ends with the last file instead of a notice.
  const std::string uncapped = call_tool(tool, json_args({{"pattern", "^miss$"}})).text;
  EXPECT_TRUE(uncapped.starts_with("150 results (searched 150 files):\n" + walk_order[0] + ":2:miss\n"))
      << uncapped.substr(0, 200);
  EXPECT_TRUE(uncapped.ends_with(walk_order.back() + ":2:miss"));
}

// A file at the size limit is searched; one past it is left whole (neither
// searched nor counted), however its first bytes look.
TEST(Grep, FilesPastTheSizeLimitAreLeft) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  constexpr size_t kLimit = 10 * 1024 * 1024;
  const std::string head = "needle\n";
  // head is 7 bytes, so 7 + (kLimit - 8) + 1 gives exactly kLimit. The next file has one more
  // letter and is one byte over.
  put(root / "at_limit.txt", head + std::string(kLimit - head.size() - 1, 'a') + "\n");
  put(root / "past_limit.txt", head + std::string(kLimit - head.size(), 'b') + "\n");
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "needle"}})).text,
            "1 results (searched 1 files):\n" + root.native() + "/at_limit.txt:1:needle");
}

// Files larger than the read buffers, binary files that are left after
// their first bytes, and files that are not valid UTF-8, searched in calls
// one after another (whose buffers are not cleared between files): each
// result is the one of the file's own bytes.
TEST(Grep, LargeBinaryAndInvalidFilesAcrossCalls) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  std::string big;
  for (int i = 0; i < (1 << 20); ++i) big += "x\n";
  put(root / "big.txt", big + "needle at the end\n");
  put(root / "short.txt", "short\n");
  // Larger than a first read of the binary test's bytes alone.
  put(root / "sniff/zero8191.bin",
      std::string(8191, 'n') + std::string(1, '\0') + std::string(40000, 'y') + "\nneedle\n");
  const std::string first = "needle first\n";
  // first is 13 bytes and 8179 letters follow, so the zero is at offset 8192, the first position
  // that no longer makes a file binary. In the other file it is at 8191.
  put(root / "sniff/zero8192.txt", first + std::string(8192 - first.size(), 'p') + std::string(1, '\0') +
                                       std::string(40000, 'q') + "\nneedle last\n");
  // A lone 0xE9 before a space is not valid UTF-8; the result is expected to show U+FFFD in its
  // place.
  put(root / "latin1.txt", "caf\xE9 needle\n");
  put(root / "other.txt", "\xFF\xFE other\n");
  auto tool = std::make_shared<ScopedGrepTool>(root.native());
  const std::string r = root.native();

  // Five .txt files are searched and four lines match, two of them in zero8192.txt. The .bin file
  // is left out by the glob.
  const std::string all = call_tool(tool, json_args({{"pattern", "needle"}, {"include", "*.txt"}})).text;
  EXPECT_TRUE(all.starts_with("4 results (searched 5 files):\n")) << all.substr(0, 200);
  for (const std::string& line : {r + "/big.txt:1048577:needle at the end", r + "/sniff/zero8192.txt:1:needle first",
                                  r + "/sniff/zero8192.txt:3:needle last", r + "/latin1.txt:1:caf\uFFFD needle"}) {
    // The line feeds make this a test for a whole line. One is added to the text because its last
    // line has none.
    EXPECT_NE((all + "\n").find(line + "\n"), std::string::npos) << line;
  }

  struct Case {
    const char* pattern;
    const char* path;
    std::string text;
  };
  // The order matters: short.txt comes right after big.txt with patterns that only big.txt
  // matches, so bytes left in a buffer from the earlier call would give a false result.
  const Case cases[] = {
      {"needle", "big.txt", "1 results (searched 1 files):\n" + r + "/big.txt:1048577:needle at the end"},
      {"needle", "short.txt", "No matches found."},
      {"^x$", "short.txt", "No matches found."},
      {"needle", "sniff/zero8191.bin", "No matches found."},
      {"needle f", "sniff/zero8192.txt", "1 results (searched 1 files):\n" + r + "/sniff/zero8192.txt:1:needle first"},
      // A literal that holds U+FFFD is met only in the repaired text.
      {"caf\uFFFD", "latin1.txt", "1 results (searched 1 files):\n" + r + "/latin1.txt:1:caf\uFFFD needle"},
      {"\uFFFD\uFFFD other", "other.txt", "1 results (searched 1 files):\n" + r + "/other.txt:1:\uFFFD\uFFFD other"},
      {"\uFFFD", "short.txt", "No matches found."},
      // Without a literal: the whole-text scan of the repaired text.
      {"c.f.?.n", "latin1.txt", "1 results (searched 1 files):\n" + r + "/latin1.txt:1:caf\uFFFD needle"},
      {"[a-z]{3}[^a-z].n", "latin1.txt", "1 results (searched 1 files):\n" + r + "/latin1.txt:1:caf\uFFFD needle"},
      {"needle", "other.txt", "No matches found."},
      {"needle", "latin1.txt", "1 results (searched 1 files):\n" + r + "/latin1.txt:1:caf\uFFFD needle"},
      {"needle", "short.txt", "No matches found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_tool(tool, json_args({{"pattern", c.pattern}, {"path", c.path}})).text, c.text)
        << c.pattern << " in " << c.path;
  }
}

// The pattern is tried on the file name alone and with case, so "a/y" and "readme" find nothing.
// Hidden directories are walked, but node_modules and target are not, at whatever depth.
TEST(FindFiles, NamesSortingAndCap) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  for (const char* p : {"test.py", "my_test_data.json", "README.md", "a.b/x_test", "a/y_test", ".git/test_hook",
                        "node_modules/test.js", "sub/target/test.rs"}) {
    put(root / p, "");
  }
  // The link's name matches "test" too, yet the count stays at 5, as links are not reported.
  fs::create_symlink("test.py", root / "test_link");
  auto tool = std::make_shared<ScopedFindFilesTool>(root.native());
  const std::string r = root.native();
  // Paths are sorted as whole strings: "a.b/x_test" comes before "a/y_test" because "." is a
  // smaller byte than "/".
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "test"}})).text, "5 files found:\n" + r + "/.git/test_hook\n" + r +
                                                                        "/a.b/x_test\n" + r + "/a/y_test\n" + r +
                                                                        "/my_test_data.json\n" + r + "/test.py");
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "^README"}})).text, "1 files found:\n" + r + "/README.md");
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "readme"}})).text, "No files found matching the pattern.");
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "a/y"}})).text, "No files found matching the pattern.");
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "py$"}, {"path", "test.py"}})).text,
            "1 files found:\n" + r + "/test.py");
  // As with grep, the broken pattern is reported before the path outside the root.
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "(x"}, {"path", "/etc"}})).text, "Invalid regex: missing ): (x");
  EXPECT_EQ(call_tool(tool, json_args({{"pattern", "\\pL{1000}"}})).text, "Invalid regex: " + std::string(kTooLarge));

  test_support::TempDir big;
  for (int i = 0; i < 201; ++i) put(big.path() / ("f" + std::to_string(i)), "");
  auto many = std::make_shared<ScopedFindFilesTool>(big.path().native());
  const std::string capped = call_tool(many, json_args({{"pattern", "^f"}})).text;
  EXPECT_TRUE(capped.starts_with("200 files found:\n"));
  EXPECT_TRUE(capped.ends_with("\n\nStopped at 200 files; there may be more. Narrow the pattern or path."));
  // The 200 are the first the walk meets, though the names are matched on
  // many threads.
  test_support::TempDir spread;
  // Nine directories with fifty subdirectories each give 450 different paths, and each file is
  // named f, so the name alone cannot decide which 200 are kept.
  for (int i = 0; i < 450; ++i)
    put(spread.path() / ("d" + std::to_string(i % 9)) / ("x" + std::to_string(i / 9)) / "f", "");
  std::vector<std::string> walk_order;
  Walk walk = gitignore_walker(spread.path().native(), std::nullopt);
  while (auto item = walk.next()) {
    const auto& e = std::get<WalkEntry>(*item);
    if (e.type == EntryType::File) walk_order.push_back(e.path);
  }
  ASSERT_EQ(walk_order.size(), 450u);
  // The cut comes before the sort: the tool keeps the first 200 in walk order and only then sorts
  // them. Sorting first would choose other files.
  walk_order.resize(200);
  std::sort(walk_order.begin(), walk_order.end());
  std::string first = "200 files found:";
  for (const auto& p : walk_order) first += "\n" + p;
  first += "\n\nStopped at 200 files; there may be more. Narrow the pattern or path.";
  EXPECT_EQ(
      call_tool(std::make_shared<ScopedFindFilesTool>(spread.path().native()), json_args({{"pattern", "^f$"}})).text,
      first);
  // Leaves exactly 200 files. The notice is still expected, because it is given on reaching the
  // cap and not on finding a further file.
  fs::remove(big.path() / "f200");
  const std::string exactly = call_tool(many, json_args({{"pattern", "^f"}})).text;
  EXPECT_TRUE(exactly.starts_with("200 files found:\n"));
  EXPECT_TRUE(exactly.ends_with("\n\nStopped at 200 files; there may be more. Narrow the pattern or path."));
}

}  // namespace
}  // namespace agent::tools::files
