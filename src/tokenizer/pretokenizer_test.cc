#include "tokenizer/pretokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tokenizer/sample_texts.h"
#include "tokenizer/vocabulary_format.h"

namespace tokenizer {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> pieces;
  Pretokenizer splitter(text);
  for (std::string_view piece = splitter.next(); !piece.empty(); piece = splitter.next()) {
    pieces.emplace_back(piece);
  }
  return pieces;
}

// The split pattern run by a backtracking regex engine (PCRE2), as the
// reference encoder runs it: every match in turn, leftmost first.
std::vector<std::string> split_with_regex(std::string_view text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kO200kPattern.data()), kO200kPattern.size(), PCRE2_UTF | PCRE2_UCP,
                    &error, &offset, nullptr),
      &pcre2_code_free);
  EXPECT_NE(code, nullptr) << "pattern does not compile at " << offset;
  if (!code) return {};
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    // The first call checks the whole subject's UTF-8; the rest need not.
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                               pos == 0 ? 0 : PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    EXPECT_EQ(ov[0], pos) << "gap in the regex matches";
    pieces.emplace_back(text.substr(ov[0], ov[1] - ov[0]));
    pos = ov[1];
  }
  return pieces;
}

TEST(PretokenizerTest, SplitsLikeThePatternOnKnownCases) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"hello world", {"hello", " world"}},
      {"\n\n\n  x", {"\n\n\n", " ", " x"}},
      {"a  b", {"a", " ", " b"}},
      {"end   ", {"end", "   "}},
      {"x \n y", {"x", " \n", " y"}},
      {"\tx", {"\tx"}},
      {"\t!", {"\t", "!"}},
      {" 12345", {" ", "123", "45"}},
      {"I'M they'Re 'S", {"I'M", " they'Re", " '", "S"}},
      {"it's HELLO'S don'T", {"it's", " HELLO'S", " don'T"}},
      {"rock'n'roll", {"rock", "'n", "'roll"}},
      {"HELLOworld", {"HELLOworld"}},
      {"helloWORLD", {"hello", "WORLD"}},
      {"XMLHttpRequest", {"XMLHttp", "Request"}},
      {"$var", {"$var"}},
      {" !!\n/x", {" !!\n/", "x"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"e\u0301 \u0301x", {"e\u0301", " \u0301x"}},
      {"\u3000word", {"\u3000word"}},
      {"日本語のテキスト", {"日本語のテキスト"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.pieces) << c.text;
}

TEST(PretokenizerTest, AgreesWithABacktrackingRegexEngine) {
  for (const auto& sample : testing::sample_texts()) {
    const std::string text = base::make_valid_utf8(sample.text);
    EXPECT_EQ(split(text), split_with_regex(text)) << sample.name;
  }
}

// One code point of each kind the pattern tells apart, in every order, so
// that each alternative meets each neighbour once.
TEST(PretokenizerTest, AgreesWithTheRegexOnEveryPairOfClasses) {
  const std::vector<std::string> kinds = {"a",  "Z",   "ǅ",  "ʰ",  "中", "\u0301", "7",      "\u0663", "\u00bd",
                                          " ",  "  ",  "\t", "\n", "\r", "\u3000", "\u00a0", "'",      "'s",
                                          "'S", "'ll", "!",  "/",  "😀",  "\u200d", "\x01"};
  std::string text;
  for (const auto& a : kinds) {
    for (const auto& b : kinds) {
      for (const auto& c : kinds) text += a + b + c + "|";
    }
  }
  EXPECT_EQ(split(text), split_with_regex(text));
}

TEST(PretokenizerTest, EmptyTextHasNoPieces) { EXPECT_TRUE(split("").empty()); }

}  // namespace
}  // namespace tokenizer
