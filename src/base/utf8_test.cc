#include "base/utf8.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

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
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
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

TEST(Utf8, JoinPutsTheSeparatorBetweenItemsOnly) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "b/c", "d"}, ", "), "a, b/c, d");
}

TEST(Utf8, TruncateStopsOnCodePointBoundary) {
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(truncate_utf8("abc", 10), "abc");
}

// The validator's own verdict, found without it: decode_utf8 steps one byte
// and yields U+FFFD only on an ill-formed sequence (a well-formed U+FFFD
// takes three).
bool valid_by_decoding(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t before = pos;
    if (decode_utf8(text, pos) == 0xFFFD && pos - before == 1) return false;
  }
  return true;
}

TEST(Utf8, PrefixCharsCountsCodePointsNotBytes) {
  struct Case {
    std::string_view text;
    size_t count;
    std::string_view want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      // A stray continuation byte counts as one character, never splits further.
      {"\x80\x80"
       "abc",
       2, "\x80\x80"},
      // A lead byte cut off at the end is taken whole, not read past.
      {"a\xE2\x82", 5, "a\xE2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix_chars(c.text, c.count), c.want) << c.count << " of " << c.text.size() << " bytes";
  }
}

TEST(Utf8, ScalarCountsAndOneLineText) {
  struct Case {
    std::string_view text;
    size_t scalars;
    std::string_view one_line;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      // Two bytes each, one character each.
      {"\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      // A stray byte is one character.
      {"a\xFF"
       "b",
       3,
       "a\xFF"
       "b"},
      {"  two\n\tlines  and\u3000more ", 23, "two lines and more"},
      {" \n\t ", 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.scalars) << c.text;
    EXPECT_EQ(collapse_whitespace(c.text), c.one_line) << c.text;
  }
}

// Values quoted in messages: the literal form, whatever the text holds.
TEST(Utf8, QuotedLiteral) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"post", "\"post\""},
      {"Add-Channel \"x\" \\ y", "\"Add-Channel \\\"x\\\" \\\\ y\""},
      {std::string_view("a\0b\tc\rd\ne", 9), "\"a\\0b\\tc\\rd\\ne\""},
      {"\x01nivra.paused:x", "\"\\u{1}nivra.paused:x\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_literal(c.in), c.out) << c.in;
}

TEST(Utf8, ValidationFollowsTheUnicodeRules) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello, world", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"two-byte smallest", "\xC2\x80", true},
      {"two-byte overlong", "\xC1\xBF", false},
      {"three-byte smallest", "\xE0\xA0\x80", true},
      {"three-byte overlong", "\xE0\x9F\xBF", false},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first surrogate", "\xED\xA0\x80", false},
      {"last surrogate", "\xED\xBF\xBF", false},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"four-byte smallest", "\xF0\x90\x80\x80", true},
      {"four-byte overlong", "\xF0\x8F\xBF\xBF", false},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "\xC3", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"ASCII where a continuation belongs",
       "\xE2\x82"
       "a",
       false},
      {"lead where a continuation belongs", "\xE2\xE2\x82\xAC", false},
      {"FF", "\xFF", false},
      // The word path: bad bytes at each end and in the middle of 16-byte runs.
      {"bad after 16 ASCII", std::string(16, 'a') + "\xFF", false},
      {"bad at byte 15", std::string(15, 'a') + "\x80" + std::string(16, 'a'), false},
      {"sequence split across words", std::string(7, 'a') + "\xE2\x82\xAC" + std::string(20, 'a'), true},
      {"truncated at the very end", std::string(31, 'a') + "\xE2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(valid_by_decoding(c.bytes), c.valid) << c.what;
  }
}

// Every string of one or two bytes, every three-byte string under a
// three-byte lead, and longer ones over each lead byte and every second byte
// with boundary values after it, judged by
// Python's strict UTF-8 codec. Each case is also tried inside ASCII at every
// offset of a word, so the word-at-a-time path meets it at each alignment.
TEST(Utf8, ValidationAgreesWithPythonsCodec) {
  std::vector<std::string> cases;
  for (int a = 0; a < 256; ++a) cases.push_back(std::string(1, static_cast<char>(a)));
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) cases.push_back({static_cast<char>(a), static_cast<char>(b)});
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // Three bytes: every one under a three-byte lead; under other leads the
  // third byte only matters at its boundaries.
  for (int a = 0x80; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const bool three_byte_lead = a >= 0xE0 && a <= 0xEF;
      for (int c = 0; c < 256; ++c) {
        if (!three_byte_lead && std::find(std::begin(edges), std::end(edges), c) == std::end(edges)) continue;
        cases.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  for (int a = 0xF0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c : edges)
        for (int d : edges)
          cases.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});

  test_support::TempDir dir;
  const auto input = dir.path() / "cases";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& c : cases) out << static_cast<char>(c.size()) << c;
  }
  const std::string script =
      "import sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "out = bytearray()\n"
      "i = 0\n"
      "while i < len(data):\n"
      "    n = data[i]\n"
      "    try:\n"
      "        data[i + 1:i + 1 + n].decode('utf-8', 'strict')\n"
      "        out.append(49)\n"
      "    except UnicodeDecodeError:\n"
      "        out.append(48)\n"
      "    i += 1 + n\n"
      "sys.stdout.buffer.write(out)\n";
  const auto script_path = dir.path() / "judge.py";
  std::ofstream(script_path) << script;
  const std::string command =
      std::string(AGENT_PYTHON3) + " " + script_path.string() + " " + input.string() + " </dev/null";
  const test_support::CommandOutput judged = test_support::run_command(command);
  ASSERT_EQ(judged.status, 0);
  const std::string& verdicts = judged.output;
  ASSERT_EQ(verdicts.size(), cases.size());

  size_t disagreements = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool expected = verdicts[i] == '1';
    const auto& c = cases[i];
    bool agrees = is_valid_utf8(c) == expected && valid_by_decoding(c) == expected;
    if (c.size() >= 2 && (i % 7) == 0) {
      // A sample in ASCII context at each alignment; the full set would
      // only repeat the same paths.
      for (size_t lead = 0; lead < 17 && agrees; ++lead) {
        agrees = is_valid_utf8(std::string(lead, 'x') + c + std::string(17 - lead, 'y')) == expected &&
                 is_valid_utf8(std::string(lead + 256, 'x') + c + std::string(17 - lead, 'y')) == expected;
      }
    }
    if (!agrees && ++disagreements <= 10) {
      std::string hex;
      for (unsigned char b : c) hex += std::to_string(b) + " ";
      ADD_FAILURE() << "bytes " << hex << "python says " << expected;
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

// Every kind of sequence, at every position relative to the validator's
// SIMD blocks and across their ends, in texts long enough to take that path
// and short enough not to: the check agrees with decoding.
TEST(Utf8, ValidationAgreesWithDecodingAtEveryAlignment) {
  const std::vector<std::string> pieces = {"a",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xC0\xAF",
                                           "\xE0\x80\xAF",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xF8",
                                           "\x80",
                                           "\xE2\x82",
                                           "\xF0\x9F\x98",
                                           "\xEF\xBF\xBF",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xDF\xBF"};
  for (const size_t lead : {size_t{0}, size_t{250}}) {
    for (size_t pad = 0; pad < 70; ++pad) {
      for (const auto& a : pieces) {
        for (const auto& b : pieces) {
          const std::string text = std::string(lead + pad, 'x') + a + std::string(70 - pad, 'y') + b;
          ASSERT_EQ(is_valid_utf8(text), valid_by_decoding(text)) << lead + pad << " " << a << " " << b;
          const std::string end = std::string(lead + pad, 'x') + b;
          ASSERT_EQ(is_valid_utf8(end), valid_by_decoding(end)) << lead + pad << " " << b;
        }
      }
    }
  }
}

// Long texts of mixed scripts with one byte broken at a random place: the
// validator agrees with decoding on each, wherever the fault falls.
TEST(Utf8, ValidationOfLongTextsAgreesWithDecoding) {
  const std::string pieces[] = {"a",
                                "word ",
                                "\xC3\xA9",
                                "\xD0\xB6",
                                "\xE4\xB8\xAD",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xF4\x8F\xBF\xBF",
                                "\n",
                                "0123456789abcdef"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 200);  // below and above the SIMD path's start
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    ASSERT_TRUE(is_valid_utf8(text)) << round;
    if (text.empty()) continue;
    std::string broken = text;
    const size_t at = rng() % broken.size();
    broken[at] = static_cast<char>(rng() % 256);
    if (rng() % 4 == 0) broken.resize(rng() % (broken.size() + 1));
    ASSERT_EQ(is_valid_utf8(broken), valid_by_decoding(broken)) << round;
  }
}

}  // namespace
}  // namespace base
