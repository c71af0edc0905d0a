#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, RepairReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // Surrogates are not valid UTF-8: each byte of ED A0 80 is replaced.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encodings are refused.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimAndLowerAreUnicodeAware) {
  EXPECT_EQ(trim("\u3000 hi\u00A0\n"), "hi");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim_end("\u3000 hi\u00A0\n"), "\u3000 hi");
  EXPECT_EQ(trim_end(" \t "), "");
  EXPECT_EQ(to_lower("HeLLo ÄÖÜ ΣΑΣ"), "hello äöü σασ");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower_ascii("ÄB"), "Äb");
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(Utf8, TruncateStopsOnCodePointBoundary) {
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(truncate_utf8("abc", 10), "abc");
}

}  // namespace
}  // namespace base
