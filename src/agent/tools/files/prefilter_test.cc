#include "agent/tools/files/prefilter.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "agent/tools/files/grep.h"
#include "agent/tools/files/tool_test_support.h"
#include "base/json.h"
#include "base/utf8.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::call_tool;
using testing::put;

// Only patterns that Hyperscan and RE2 read alike get a prefilter.
TEST(Prefilter, OnlyForPatternsBothEnginesReadAlike) {
  const struct {
    std::string pattern;
    bool taken;
  } cases[] = {
      {"[A-Z]{4}_[0-9]{3}_[a-z]+x", true},
      {"\\w+\\s*\\(\\s*\\)", true},
      {"^\\s*#\\s*define", true},
      {"[^a-z]{3}\\W", true},
      {"(?s)a.b", true},
      {"(?i)abc", false},    // case folding
      {"(?mi:x)y", false},   // case folding in a group
      {"(?U)a+b", false},    // ungreedy
      {"\\S+x", false},      // \S holds a vertical tab in RE2 only
      {"[^\\s]x", false},    // so does a negated \s
      {"\\pL\\d", false},    // Unicode classes
      {"\\Qa.b\\E", false},  // quoted text
      {"a\\Cb", false},      // any byte
      {"\xC3\xA9.", false},  // not ASCII
      {"a\tb", false},       // a control byte
      {std::string(257, 'a') + ".", false},
      {"a{2,3}(b", false},  // refused by Hyperscan
      // What the compile costs: repetitions unrolled (nested counts
      // multiply), dots counting as several positions, and the spans of
      // repeated classes in a row multiplying.
      {"x{64}", true},
      {"x{65,}", false},
      {"(a{7}|b{7}){2}", true},
      {"((((((((a{7}|b{7})){2}){2}){2}){2}){2}){2}){2}", false},  // most of a second per compile
      {"(a{100}|b{100}){10}", false},                             // seconds
      {"(.{0,100}a){10}", false},
      {"([^,]*,){3}x{2,34}", true},
      {"([^,]*,){30}x{2,34}", false},
      {"a.{0,4}b", true},
      {"a...............", false},                    // a dot is up to four bytes in UTF-8
      {"a.{0,32}b.{0,32}c", false},                   // a tenth of a second, in few positions
      {"a[a-z]{0,8}b[a-z]{0,8}c[a-z]{0,8}d", false},  // spans that multiply
      {"[a{5000}]x", true},                           // braces in a class count nothing
      {"\\{5000\\}x", true},                          // nor escaped ones
      {"a{,5000}x", true},                            // nor a brace that opens no count
      {"(?s:.){100}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grep::Prefilter::make(c.pattern) != nullptr, c.taken) << c.pattern;
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines a search of `root` must find: every line (its final "\r" off)
// of every file, made valid, that RE2 matches.
std::set<std::string> lines_re2_matches(const fs::path& root, const std::string& pattern) {
  const re2::RE2 regex(pattern, re2::RE2::Quiet);
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string text = base::make_valid_utf8(read_bytes(entry.path()));
    size_t number = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      if (re2::RE2::PartialMatch(line, regex)) {
        out.insert(entry.path().native() + ":" + std::to_string(number) + ":" + std::string(line));
      }
      pos = nl + 1;
    }
  }
  return out;
}

// Patterns without a literal, prefiltered or not, over texts where the two
// engines could part: line ends with "\r", vertical tabs, letters outside
// ASCII, bytes that are not UTF-8, a last line without its line feed.
// Each search finds exactly the lines RE2 matches.
TEST(Prefilter, SearchesFindExactlyWhatRe2Matches) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "crlf.txt", "abc\r\nx\r\nAB12\r\n");
  put(root / "vt.txt", "a\vz\ntab\there\n\v\nabcd\vefgh\n");
  put(root / "accents.txt",
      "caf\xC3\xA9 x\n\xC3\x89T\xC3\x89 \xC3\x89"
      "1\nna\xC3\xAFve\n");
  put(root / "invalid.txt", "\xFF\xFE bad x\nok AB3\n");
  put(root / "plain.txt", "  # define X\nzzz 123\nfoo_bar\nno line feed x");
  const std::string patterns[] = {
      "^[a-z]+$", "[A-Z]{2}[0-9]", "x$",    "^\\s*#",        "\\W\\W",           "[^a-z ]{3}",   ".z",
      "\\d{3}",   "[[:space:]]z",  "^.$",   "[a-z]\\W[a-z]", "(a|b)c?[dz]",      "^$",           "\\b\\w{4}\\b",
      "a.*z",     "\\s$",          "[^x]$", "^[^\\n]{0,2}$", "\\x{FFFD}|[A-Z]3", "a\\vz|\\S{9}", "\\S{9}",
  };
  const std::string r = root.native();
  auto tool = std::make_shared<ScopedGrepTool>(r);
  // Twice: the second time the prefilters come from those kept (more
  // patterns than are kept, so some were compiled again).
  for (int round = 0; round < 2; ++round) {
    for (const std::string& pattern : patterns) {
      base::Json args = base::Json::object();
      args["pattern"] = pattern;
      const std::string out = call_tool(tool, args.dump()).text;
      const std::set<std::string> want = lines_re2_matches(root, pattern);
      std::set<std::string> got;
      if (out != "No matches found.") {
        std::string_view rest(out);
        rest.remove_prefix(rest.find('\n') + 1);
        for (size_t pos = 0; pos <= rest.size();) {
          size_t nl = rest.find('\n', pos);
          if (nl == std::string_view::npos) nl = rest.size();
          got.insert(std::string(rest.substr(pos, nl - pos)));
          pos = nl + 1;
        }
      }
      EXPECT_EQ(got, want) << pattern << " (prefiltered: " << (grep::Prefilter::make(pattern) != nullptr) << ")";
    }
  }
}

}  // namespace
}  // namespace agent::tools::files
