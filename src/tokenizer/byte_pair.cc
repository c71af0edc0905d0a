#include "tokenizer/byte_pair.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tokenizer {

namespace {

// Up to this length a piece is merged with the plain quadratic scan over a
// stack array, which is quickest for the short pieces of ordinary text.
// Longer pieces (words of scripts without spaces, runs of white space or
// symbols) take the search, which is linear in the piece.
constexpr size_t kScanLimit = 16;

// Calls emit(begin, end) for each final token span, in order.
template <typename Emit>
void merge_by_scan(const Vocabulary& vocabulary, std::string_view piece, Emit&& emit) {
  struct Part {
    uint32_t start;
    uint32_t rank;  // rank of this part joined with the next one
  };
  const char* data = piece.data();
  const size_t n = piece.size();
  Part parts[kScanLimit + 1];
  for (size_t i = 0; i + 1 < n; ++i) {
    parts[i] = {static_cast<uint32_t>(i), vocabulary.rank(data + i, 2)};
  }
  parts[n - 1] = {static_cast<uint32_t>(n - 1), kNoRank};
  parts[n] = {static_cast<uint32_t>(n), kNoRank};
  size_t count = n + 1;  // part starts plus the end sentinel

  // Rank of parts i and i + 1 joined with part i + 2 once i + 1 merges into i.
  const auto joined_rank = [&](size_t i) {
    if (i + 3 >= count) return kNoRank;
    return vocabulary.rank(data + parts[i].start, parts[i + 3].start - parts[i].start);
  };
  for (;;) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNoRank) break;
    if (at > 0) parts[at - 1].rank = joined_rank(at - 1);
    parts[at].rank = joined_rank(at);
    std::copy(parts + at + 2, parts + count, parts + at + 1);
    --count;
  }
  for (size_t i = 0; i + 1 < count; ++i) emit(parts[i].start, parts[i + 1].start);
}

// Whether the two tokens, side by side in the text, stay two tokens when
// their bytes are merged together: `boundary` points at the first byte of
// `right`, preceded by the bytes of `left`.
//
// Until a merge crosses the boundary, each side merges exactly as its token's
// own bytes do, and every token's own merges come in rising rank order (the
// packer checks it). So the two sides' merges interleave by rank, the left
// one first on a tie. The only pair across the boundary is the left side's
// last part with the right side's first part; these run up the tokens'
// spines (right parts of `left`, left parts of `right`). A crossing pair is
// taken when its rank is below that of the next merge that would end it,
// ties going by position: it loses to a left merge and beats a right one.
bool compatible_uncached(const Vocabulary& vocabulary, const char* boundary, uint32_t left, uint32_t right) {
  uint32_t xs[kMaxTokenBytes];  // left's spine, from the token down to its last byte
  uint32_t ys[kMaxTokenBytes];  // right's spine, down to its first byte
  size_t i = 0;
  for (uint32_t t = left; t != kNoRank; t = vocabulary.right_part(t)) xs[i++] = t;
  size_t j = 0;
  for (uint32_t t = right; t != kNoRank; t = vocabulary.left_part(t)) ys[j++] = t;
  --i;
  --j;
  for (;;) {
    const size_t left_size = vocabulary.length(xs[i]);
    const uint32_t crossing = vocabulary.rank(boundary - left_size, left_size + vocabulary.length(ys[j]));
    const bool left_next = i > 0 && (j == 0 || xs[i - 1] <= ys[j - 1]);
    const bool right_next = !left_next && j > 0;
    if (crossing != kNoRank) {
      if (!left_next && !right_next) return false;
      const uint32_t next = left_next ? xs[i - 1] : ys[j - 1];
      if (crossing < next || (crossing == next && right_next)) return false;
    }
    if (left_next) {
      --i;
    } else if (right_next) {
      --j;
    } else {
      return true;
    }
  }
}

// The answers for recent pairs, per thread: the same pairs of tokens meet
// again and again in any language. Direct mapped; an entry holds both ranks
// and the answer in its low bit.
class PairCache {
 public:
  // On the heap, made on a thread's first use: in the static TLS block it
  // would be zeroed for every thread the process starts.
  static PairCache& for_this_thread() {
    thread_local std::unique_ptr<PairCache> cache;
    if (!cache) cache.reset(new PairCache());
    return *cache;
  }

  bool compatible(const Vocabulary& vocabulary, const char* boundary, uint32_t left, uint32_t right) {
    const uint64_t key = (static_cast<uint64_t>(left) << 32) | right;
    uint64_t& entry = entries_[((key * 0x9e3779b97f4a7c15ull) >> 40) & (kEntries - 1)];
    if ((entry >> 1) == key) return (entry & 1) != 0;
    const bool answer = compatible_uncached(vocabulary, boundary, left, right);
    entry = (key << 1) | (answer ? 1 : 0);
    return answer;
  }

 private:
  static constexpr size_t kEntries = 1 << 13;
  PairCache() { std::fill(std::begin(entries_), std::end(entries_), kEmpty); }

  // Ranks stay below 2^20, so no key shifted left by one is all ones.
  static_assert(kMaxTokens <= (uint64_t{1} << 31));
  static constexpr uint64_t kEmpty = UINT64_MAX;
  uint64_t entries_[kEntries];
};

// The tokens of a piece in time linear in its length, the same as the plain
// merge: the plain merge's tokens are the one sequence in which every
// neighbouring pair is compatible, so a depth-first search that tries the
// longest token first, then shorter prefixes of it, finds them. Every prefix
// of the piece has one such sequence, so the search meets each position with
// the same last token: once every choice from a position has failed, the
// position is dead for good and is never entered again. Appends the tokens
// to `out`.
void merge_by_search(const Vocabulary& vocabulary, std::string_view piece, std::vector<uint32_t>& out) {
  thread_local std::vector<uint64_t> dead;
  const char* data = piece.data();
  const size_t n = piece.size();
  dead.assign(n / 64 + 1, 0);
  const auto is_dead = [](size_t pos) { return ((dead[pos / 64] >> (pos % 64)) & 1) != 0; };
  PairCache& pairs = PairCache::for_this_thread();
  const size_t first = out.size();
  size_t pos = 0;
  uint32_t candidate = vocabulary.longest_prefix(data, n);
  for (;;) {
    uint32_t token = candidate;
    for (; token != kNoRank; token = vocabulary.shorter(token)) {
      // The first test only guards against a broken trie.
      if (pos + vocabulary.length(token) > n || is_dead(pos + vocabulary.length(token))) continue;
      if (out.size() == first || pairs.compatible(vocabulary, data + pos, out.back(), token)) break;
    }
    if (token != kNoRank) {
      out.push_back(token);
      pos += vocabulary.length(token);
      if (pos == n) return;
      candidate = vocabulary.longest_prefix(data + pos, n - pos);
    } else {
      // The plain merge's tokens are always there to be found, so the search
      // never backs out of the first position unless the tables are broken.
      if (out.size() == first) std::abort();
      dead[pos / 64] |= uint64_t{1} << (pos % 64);
      const uint32_t last = out.back();
      out.pop_back();
      pos -= vocabulary.length(last);
      candidate = vocabulary.shorter(last);
    }
  }
}

}  // namespace

void append_piece_tokens(const Vocabulary& vocabulary, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.empty()) return;
  // The search takes a piece that is one token as its first longest prefix.
  if (piece.size() > kScanLimit) return merge_by_search(vocabulary, piece, out);
  if (const uint32_t whole = vocabulary.rank(piece); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  merge_by_scan(vocabulary, piece, [&](uint32_t begin, uint32_t end) {
    out.push_back(vocabulary.rank(piece.data() + begin, end - begin));
  });
}

namespace {

// Counts of recent short pieces that are not single tokens, per thread: words
// recur in every language, so most such pieces are merged once. Direct
// mapped; an entry holds the piece's bytes, so a hit is exact.
class PieceCountCache {
 public:
  static constexpr size_t kMaxBytes = 30;

  // On the heap, made on a thread's first use: in the static TLS block it
  // would be zeroed for every thread the process starts.
  static PieceCountCache& for_this_thread() {
    thread_local std::unique_ptr<PieceCountCache> cache;
    if (!cache) cache.reset(new PieceCountCache());
    return *cache;
  }

  // The entry a piece of at most kMaxBytes bytes maps to.
  struct Entry {
    uint8_t size = 0;  // 0: empty
    uint8_t count = 0;
    char bytes[kMaxBytes];
  };

  Entry& slot(std::string_view piece) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ piece.size();
    for (const char c : piece) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return entries_[(h ^ (h >> 29)) & (kEntries - 1)];
  }

 private:
  static constexpr size_t kEntries = 4096;
  Entry entries_[kEntries];
};

size_t count_by_search(const Vocabulary& vocabulary, std::string_view piece) {
  thread_local std::vector<uint32_t> tokens;
  tokens.clear();
  merge_by_search(vocabulary, piece, tokens);
  return tokens.size();
}

}  // namespace

size_t count_piece_tokens(const Vocabulary& vocabulary, std::string_view piece) {
  if (piece.empty()) return 0;
  if (piece.size() > PieceCountCache::kMaxBytes) return count_by_search(vocabulary, piece);
  if (vocabulary.rank(piece) != kNoRank) return 1;
  PieceCountCache::Entry& entry = PieceCountCache::for_this_thread().slot(piece);
  if (entry.size == piece.size() && std::memcmp(entry.bytes, piece.data(), piece.size()) == 0) return entry.count;
  size_t count = 0;
  if (piece.size() <= kScanLimit) {
    merge_by_scan(vocabulary, piece, [&](uint32_t, uint32_t) { ++count; });
  } else {
    count = count_by_search(vocabulary, piece);
  }
  entry.size = static_cast<uint8_t>(piece.size());
  entry.count = static_cast<uint8_t>(count);
  std::memcpy(entry.bytes, piece.data(), piece.size());
  return count;
}

}  // namespace tokenizer
