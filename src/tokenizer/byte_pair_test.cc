// The merge of one piece against the plain merge written out below, on
// pieces that take every road (short scan, long search), many of them built
// to make ties and periodic runs where the order of equal ranks decides.
#include "tokenizer/byte_pair.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tokenizer/vocabulary.h"

namespace tokenizer {
namespace {

// The merge as tiktoken defines it: join the adjacent pair whose joined
// bytes have the lowest rank, the leftmost on a tie, until no pair is a
// token; a piece that is itself a token is that token.
std::vector<uint32_t> plain_merge(const Vocabulary& vocabulary, const std::string& piece) {
  if (const uint32_t whole = vocabulary.rank(piece); whole != kNoRank) return {whole};
  std::vector<size_t> starts;
  for (size_t i = 0; i <= piece.size(); ++i) starts.push_back(i);
  for (;;) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 2 < starts.size(); ++i) {
      const uint32_t joined = vocabulary.rank(piece.data() + starts[i], starts[i + 2] - starts[i]);
      if (joined < best) {
        best = joined;
        at = i;
      }
    }
    if (best == kNoRank) break;
    starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  std::vector<uint32_t> ids;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    ids.push_back(vocabulary.rank(piece.data() + starts[i], starts[i + 1] - starts[i]));
  }
  return ids;
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  size_t below(size_t n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(state_ >> 33) % n;
  }

 private:
  uint64_t state_;
};

TEST(BytePairTest, SameTokensAsThePlainMergeOnPiecesOfEveryKind) {
  const Vocabulary& vocabulary = Vocabulary::o200k();
  // Units a piece is made of; few units per piece make repeats and ties.
  const std::vector<std::string> units = {
      " ",  "\t", "\n", "a",  "b",   "e",   "s",  "t", "A", "Z",      "0",  "=",  "-",    "!",    "/",
      "_",  ".",  "ab", "an", "ing", "the", "  ", "é", "ж", "ß",      "日", "本", "語",   "の",   "한",
      "국", "ก",  "า",  "่",   "ร",   "ी",   "न",  "्",  "😀", "\u200d", "─",  "。", "\xff", "\x80", "\xe2\x80"};
  Random random(42);
  std::vector<std::string> pieces;
  // Runs of one unit and of short patterns, at lengths around the roads.
  for (const std::string& unit : units) {
    for (const size_t count : {3, 9, 17, 40, 129}) {
      std::string run;
      for (size_t i = 0; i < count; ++i) run += unit;
      pieces.push_back(run);
    }
  }
  for (int i = 0; i < 1500; ++i) {
    const size_t kinds = 1 + random.below(4);
    std::vector<std::string> chosen;
    for (size_t k = 0; k < kinds; ++k) chosen.push_back(units[random.below(units.size())]);
    std::string piece;
    const size_t length = 2 + random.below(i % 10 == 0 ? 400 : 60);
    while (piece.size() < length) piece += chosen[random.below(chosen.size())];
    pieces.push_back(piece);
  }
  // Raw bytes, which need not be text at this level.
  for (int i = 0; i < 200; ++i) {
    std::string piece;
    const size_t length = 1 + random.below(80);
    for (size_t k = 0; k < length; ++k) piece.push_back(static_cast<char>(random.below(256)));
    pieces.push_back(piece);
  }
  for (const std::string& piece : pieces) {
    const std::vector<uint32_t> expected = plain_merge(vocabulary, piece);
    std::vector<uint32_t> ids = {7};  // tokens are appended after what is there
    append_piece_tokens(vocabulary, piece, ids);
    ASSERT_EQ(ids.front(), 7u);
    ids.erase(ids.begin());
    ASSERT_EQ(ids, expected) << "piece of " << piece.size() << " bytes: " << ::testing::PrintToString(piece);
    // Twice: the second count may come from a cache.
    EXPECT_EQ(count_piece_tokens(vocabulary, piece), expected.size());
    EXPECT_EQ(count_piece_tokens(vocabulary, piece), expected.size());
  }
}

TEST(BytePairTest, EmptyPieceHasNoTokens) {
  const Vocabulary& vocabulary = Vocabulary::o200k();
  std::vector<uint32_t> ids;
  append_piece_tokens(vocabulary, "", ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(count_piece_tokens(vocabulary, ""), 0u);
}

// The tables the search walks, for every token: the trie finds the token as
// its own longest prefix, the shorter prefix is one, and the two parts of
// its last merge make it up.
TEST(BytePairTest, MergeTablesDescribeEveryToken) {
  const Vocabulary& vocabulary = Vocabulary::o200k();
  for (uint32_t rank = 0; rank < vocabulary.size(); ++rank) {
    const std::string_view bytes = vocabulary.token(rank);
    ASSERT_EQ(vocabulary.longest_prefix(bytes.data(), bytes.size()), rank);
    const uint32_t shorter = vocabulary.shorter(rank);
    if (shorter != kNoRank) {
      ASSERT_LT(vocabulary.length(shorter), bytes.size());
      ASSERT_TRUE(bytes.starts_with(vocabulary.token(shorter))) << rank;
      ASSERT_EQ(vocabulary.longest_prefix(bytes.data(), bytes.size() - 1), shorter) << rank;
    } else {
      ASSERT_EQ(vocabulary.longest_prefix(bytes.data(), bytes.size() - 1), kNoRank) << rank;
    }
    if (bytes.size() == 1) {
      ASSERT_EQ(vocabulary.left_part(rank), kNoRank);
      continue;
    }
    const uint32_t left = vocabulary.left_part(rank);
    const uint32_t right = vocabulary.right_part(rank);
    ASSERT_NE(left, kNoRank);
    ASSERT_EQ(std::string(vocabulary.token(left)) + std::string(vocabulary.token(right)), bytes) << rank;
    ASSERT_LT(left, rank);
    ASSERT_LT(right, rank);
  }
  EXPECT_EQ(vocabulary.longest_prefix("", 0), kNoRank);
  EXPECT_EQ(vocabulary.longest_prefix("\xff\xff", 2), vocabulary.rank("\xff"));
}

}  // namespace
}  // namespace tokenizer
