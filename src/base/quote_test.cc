#include "base/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace base {
namespace {

// Debug lines quote bytes: only ASCII controls are escaped, and text beyond
// ASCII passes untouched where the literal form would escape or repair it.
TEST(ByteQuoted, EscapesAsciiControlsAndPassesOtherBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string_view("a\0b\tc\rd\ne", 9), "\"a\\0b\\tc\\rd\\ne\""},
      {"\x01\x1b[0m\x1f", "\"\\u{1}\\u{1b}[0m\\u{1f}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},
      {"nb\xC2\xA0sp", "\"nb\xC2\xA0sp\""},
      {"c1\xC2\x85", "\"c1\xC2\x85\""},
      {"bad\xFF", "\"bad\xFF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(byte_quoted(c.in), c.out) << c.in;
}

// What sh reads back from a shell_quoted word is the text, whatever the
// text holds: the shell itself is the oracle.
TEST(ShellQuoted, ShReadsTheWordBackAsTheText) {
  const std::string texts[] = {
      "",
      "plain",
      "it's",
      "'",
      "''",
      "a b\tc\nd",
      "$(echo no) `echo no` $HOME ${X} \"q\" \\ ; | & * ? ~ # !",
      "caf\xC3\xA9",
  };
  for (const std::string& text : texts) {
    const std::string command = "printf %s " + shell_quoted(text);
    FILE* sh = ::popen(command.c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string read_back;
    char buf[256];
    while (const size_t n = std::fread(buf, 1, sizeof buf, sh)) read_back.append(buf, n);
    EXPECT_EQ(::pclose(sh), 0) << text;
    EXPECT_EQ(read_back, text);
  }
}

}  // namespace
}  // namespace base
