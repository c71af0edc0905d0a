#include "tokenizer/o200k.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tokenizer/sample_texts.h"
#include "tokenizer/vocabulary.h"

namespace tokenizer {
namespace {

using Ids = std::vector<uint32_t>;

// Ids taken once from the npm tiktoken 1.0.22 encoder for o200k_base, so
// these run where node is not installed.
TEST(O200kTest, MatchesRecordedIdsOfTheReferenceEncoder) {
  struct Case {
    std::string text;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"hello world", {24912, 2375}},
      {"<|endoftext|>", {27, 91, 419, 1440, 919, 91, 29}},
      {"<|endofprompt|> and <|fim_prefix|>", {27, 91, 419, 1440, 82467, 91, 29, 326, 464, 91, 103473, 33197, 91, 29}},
      {"I'M they'Re 'S", {40, 95346, 1023, 146756, 461, 50}},
      {"We'LL, you'VE, he'D, she's, it'T",
       {2167, 6, 7454, 11, 481, 6, 19511, 11, 501, 78685, 11, 31211, 11, 480, 51532}},
      {"rock'n'roll l'été ''quoted''", {21032, 15245, 6, 1484, 305, 124512, 8686, 121546, 5830}},
      {"\n\n\n  x", {2499, 220, 1215}},
      {"a  \n\t\tb   ", {64, 4066, 197, 3722, 271}},
      {"12345678", {7633, 19354, 4388}},
      {"3.14159 1,000,000 007", {18, 13, 16926, 4621, 220, 16, 11, 1302, 11, 1302, 220, 19378}},
      {"日本語のテキストです。", {9048, 40909, 3385, 16056, 18368, 38236, 15121, 788}},
      {"🧑‍🤝‍🧑 👍🏽 🇫🇷",
       {4103, 100, 239, 2524, 50378, 251, 2524, 4103, 100, 239, 160433, 52622, 121, 173468, 104, 55506, 115}},
      {"naïve café e\u0301 \u0301x", {1503, 9954, 737, 30469, 319, 13430, 220, 13430, 87}},
      {"Ελληνικά кириллица עברית العربية हिन्दी",
       {10303, 75237, 33428, 42447, 167665, 7723, 128301, 6277, 33968, 191681}},
      {"def f(x):\n    return x  # ok\n", {1314, 285, 4061, 1883, 271, 622, 1215, 220, 1069, 4763, 198}},
      {"!!!??? ... --> //", {10880, 33110, 2550, 9307, 602}},
      {"\r\n\r\n  \u3000word\u00a0\u2028x\u0085y", {1414, 256, 1397, 1801, 5310, 51008, 87, 126, 227, 88}},
      {"\ufffd\ufffdabc\ufffd", {10123, 26682, 3251}},
      {std::string(300, ' '), {72056, 72056, 32392}},
      // Marks and letters new in Unicode 16 keep "'s" as one piece after them.
      {"a\u0897A\u0897's x", {64, 156, 95, 245, 32, 156, 95, 245, 885, 1215}},
      {"a\u1C89A\u1C89's x", {64, 157, 110, 231, 32, 157, 110, 231, 885, 1215}},
      {"a\uA7CBA\uA7CB's x", {64, 166, 253, 233, 32, 166, 253, 233, 885, 1215}},
      {"a\U000105C0A\U000105C0's x", {64, 172, 238, 245, 222, 32, 172, 238, 245, 222, 885, 1215}},
      {"a\U00013460A\U00013460's x", {64, 172, 241, 239, 254, 32, 172, 241, 239, 254, 885, 1215}},
      {"a\U0002EBF0A\U0002EBF0's x", {64, 172, 106, 107, 108, 32, 172, 106, 107, 108, 885, 1215}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.text), c.ids) << c.text;
    EXPECT_EQ(count_tokens(c.text), c.ids.size()) << c.text;
  }
  // A long letter run takes the search; its tokens are 37 times "aaaaaaaa"
  // and one "aaaa", as the reference encoder gives.
  Ids letters(37, 117525);
  letters.push_back(45037);
  EXPECT_EQ(encode(std::string(300, 'a')), letters);
  Ids bangs(18, 132688);
  bangs.insert(bangs.end(), {47589, 14401});
  EXPECT_EQ(encode(std::string(300, '!')), bangs);
}

TEST(O200kTest, EmptyTextHasNoTokens) {
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_TRUE(encode("").empty());
}

TEST(O200kTest, InvalidUtf8CountsAsTheRepairedText) {
  const std::vector<std::string> texts = {
      "\xff\xfe"
      "abc\xff",
      "abc\xc3",
      "\xc0\xaf",
      "\xed\xa0\x80 surrogate",
      "\xf0\x9f\x98 cut emoji",
      "\xf4\x90\x80\x80",
      "\x80\x80\x80",
      std::string("nul\0byte", 8)};
  for (const auto& text : texts) {
    const std::string repaired = base::make_valid_utf8(text);
    EXPECT_EQ(encode(text), encode(repaired)) << repaired;
    EXPECT_EQ(count_tokens(text), encode(repaired).size()) << repaired;
  }
  EXPECT_EQ(encode("\xff\xfe"
                   "abc\xff"),
            (Ids{10123, 26682, 3251}));
}

TEST(O200kTest, CountEqualsTheNumberOfIdsAndIdsDecodeToTheText) {
  const Vocabulary& vocabulary = Vocabulary::o200k();
  for (const auto& sample : testing::sample_texts()) {
    const Ids ids = encode(sample.text);
    EXPECT_EQ(count_tokens(sample.text), ids.size()) << sample.name;
    std::string decoded;
    for (uint32_t id : ids) {
      ASSERT_LT(id, vocabulary.size()) << sample.name;
      decoded += vocabulary.token(id);
    }
    EXPECT_EQ(decoded, base::make_valid_utf8(sample.text)) << sample.name;
  }
}

TEST(O200kTest, VocabularyHoldsEveryRankOnce) {
  const Vocabulary& vocabulary = Vocabulary::o200k();
  ASSERT_EQ(vocabulary.size(), 199998u);
  for (uint32_t rank = 0; rank < vocabulary.size(); ++rank) {
    ASSERT_EQ(vocabulary.rank(vocabulary.token(rank)), rank);
  }
  EXPECT_EQ(vocabulary.rank(std::string(200, 'a')), kNoRank);
  EXPECT_EQ(vocabulary.rank("<|endoftext|>"), kNoRank);
}

// Runs in its own process under ctest, so the threads also race for the
// first load of the vocabulary.
TEST(O200kTest, ThreadsCountAtOnceWithTheSameResults) {
  const auto samples = testing::sample_texts();
  std::string all;
  for (const auto& sample : samples) all += sample.text;
  std::vector<size_t> counts(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) counts[t] = count_tokens(all);
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t count : counts) EXPECT_EQ(count, encode(all).size());
}

}  // namespace
}  // namespace tokenizer
