/*
 * Checks the text seatbelt_profile builds from a jail, a list of toolchain directories and an
 * optional home, and the two pieces it rests on: the order of writable roots and the quoting of
 * paths. Expected profiles are put together from the base profile, whose size and ends are pinned
 * separately, plus rule lines built by small helpers. Comparisons are of whole texts, so a moved
 * or repeated rule fails as surely as a missing one.
 */
#include "sandbox/os.h"

#include <gtest/gtest.h>

namespace sandbox::os {
namespace {
namespace fs = std::filesystem;

// Paths below a directory that does not exist, so canonicalisation leaves
// them as written and the expected texts are exact.
const std::string N = "/nonexistent-sb-test";

// Inserts the path unescaped, so it fits only paths without quotes or backslashes; the escaping
// case spells out its own rule.
std::string allow(const std::string& p) { return "(allow file-write* (subpath \"" + p + "\"))\n"; }

// An entry containing a slash yields two lines, one without a slash only the subpath line. The
// entries come from the production list, so HomeEntryRuleShapes pins a few with fixed text.
std::string home_rules(const std::string& home) {
  std::string out;
  for (std::string_view e : kProtectedHomeEntries) {
    out += "(deny file-read* file-write* (subpath \"" + home + "/" + std::string(e) + "\"))\n";
    if (e.find('/') != std::string_view::npos) {
      out += "(deny file-read* file-write* (literal \"" + home + "/" + std::string(e) + "\"))\n";
    }
  }
  return out;
}

TEST(SeatbeltProfile, BaseProfileIsNineteenLinesOf502Bytes) {
  const std::string_view base = seatbelt_base_profile();
  EXPECT_EQ(base.size(), 502u);
  EXPECT_EQ(std::count(base.begin(), base.end(), '\n'), 19);
  EXPECT_TRUE(base.starts_with("(version 1)\n(deny default)\n(allow process-exec)\n"));
  // The closing newline matters: further rules are appended directly to this text.
  EXPECT_TRUE(base.ends_with("(allow file-write* (subpath \"/tmp\") (subpath \"/private/tmp\") (subpath \"/dev\"))\n"));
}

TEST(SeatbeltProfile, ByteForByte) {
  const std::string base(seatbelt_base_profile());
  struct Case {
    const char* name;
    OsJail jail;
    std::vector<fs::path> toolchain;
    std::optional<fs::path> home;
    std::string want;
  };
  // Denials under the git directory come after the allow they narrow, since a later Seatbelt rule
  // overrides an earlier one. The last row passes one empty path, which must add no rule.
  const Case cases[] = {
      {"root given twice, with and without a trailing slash",
       OsJail{{N + "/w/root", N + "/w/root/", N + "/w/home", N + "/w/home/tmp"}, {}, {}},
       {},
       {},
       base + allow(N + "/w/home") + allow(N + "/w/home/tmp") + allow(N + "/w/root")},
      {"quote and backslash escaped",
       OsJail{{N + "/a\"b\\c"}, {}, {}},
       {},
       {},
       base + "(allow file-write* (subpath \"" + N + "/a\\\"b\\\\c\"))\n"},
      {"git common dir: writable, then hooks and config denied",
       OsJail{{N + "/m/.nivra/worktrees/s"}, fs::path(N + "/m/.git"), {}},
       {},
       {},
       base + allow(N + "/m/.git") + allow(N + "/m/.nivra/worktrees/s") + "(deny file-write* (subpath \"" + N +
           "/m/.git/hooks\"))\n" + "(deny file-write* (literal \"" + N + "/m/.git/config\"))\n"},
      {"per-user directories sorted in among the roots",
       OsJail{{N + "/z", N + "/b"}, {}, {}},
       {N + "/m/T", N + "/b"},
       {},
       base + allow(N + "/b") + allow(N + "/m/T") + allow(N + "/z")},
      {"protected home entries, slash entries with a literal rule too",
       OsJail{{N + "/r"}, {}, {}},
       {},
       fs::path("/Users/u"),
       base + allow(N + "/r") + home_rules("/Users/u")},
      {"no writable roots", OsJail{{""}, {}, {}}, {}, {}, base},
  };
  for (const auto& c : cases) EXPECT_EQ(seatbelt_profile(c.jail, c.toolchain, c.home), c.want) << c.name;
}

TEST(SeatbeltProfile, HomeEntryRuleShapes) {
  const std::string p = seatbelt_profile(OsJail{}, {}, fs::path("/Users/u"));
  EXPECT_NE(p.find("(deny file-read* file-write* (subpath \"/Users/u/.ssh\"))\n(deny file-read* file-write* "
                   "(subpath \"/Users/u/.gnupg\"))\n"),
            std::string::npos);
  EXPECT_NE(p.find("(deny file-read* file-write* (subpath \"/Users/u/Library/Keychains\"))\n(deny file-read* "
                   "file-write* (literal \"/Users/u/Library/Keychains\"))\n"),
            std::string::npos);
  // ".ssh" has no slash, so it must not get a literal rule.
  EXPECT_EQ(p.find("literal \"/Users/u/.ssh\""), std::string::npos);
}

TEST(WritableRoots, SortedByComponentsWithoutDuplicates) {
  // "/a/b/" and "/a/b" name one directory, so one stays, here with its trailing slash. The empty
  // path vanishes and the git directory is sorted in.
  OsJail jail{{"/a/b/", "/a-b", "", "/a/b", "/a", "/a/b/c"}, fs::path("/a/.git"), {}};
  // Component order puts "/a/b" before "/a-b", unlike byte order.
  const std::vector<fs::path> want = {"/a", "/a/.git", "/a/b/", "/a/b/c", "/a-b"};
  EXPECT_EQ(jail.writable_roots(), want);
}

TEST(SbQuote, EscapesBackslashesThenQuotes) {
  EXPECT_EQ(sb_quote("/p"), "\"/p\"");
  // The input holds a backslash followed by a quote. Escaping quotes first would double the
  // backslash just added and leave the quote bare, ending the string early.
  EXPECT_EQ(sb_quote("/a\\\"b"), "\"/a\\\\\\\"b\"");
  // A lone 0xFF is not valid UTF-8 and comes out as U+FFFD, three bytes.
  EXPECT_EQ(sb_quote(std::string("/x\xff")), "\"/x\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace sandbox::os
