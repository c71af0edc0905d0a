#include "tokenizer/byte_pair.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace tokenizer {

namespace {

// Up to this length a piece is merged with the plain quadratic scan over a
// stack array, which beats any heap for the short pieces of ordinary text.
// Longer pieces (runs of white space, symbols or letters without a break)
// take the heap so that a long run costs n log n, not n squared.
constexpr size_t kScanLimit = 192;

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

// The same merge order with a min-heap of candidate pairs keyed by (rank,
// start): stale candidates, whose left part has changed, are skipped.
template <typename Emit>
void merge_by_heap(const Vocabulary& vocabulary, std::string_view piece, Emit&& emit) {
  const char* data = piece.data();
  const auto n = static_cast<uint32_t>(piece.size());
  // Parts are named by their start; next[s] is the start of the following
  // part (n for the last), so part s spans [s, next[s]).
  std::vector<uint32_t> next(n);
  std::vector<uint32_t> prev(n);
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
  }
  struct Candidate {
    uint32_t rank;
    uint32_t start;
    uint32_t end;  // end of the right part when the candidate was made
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : start > o.start;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  const auto offer = [&](uint32_t start) {
    const uint32_t right = next[start];
    if (right >= n) return;
    const uint32_t end = next[right];
    const uint32_t rank = vocabulary.rank(data + start, end - start);
    if (rank != kNoRank) heap.push({rank, start, end});
  };
  std::vector<bool> alive(n, true);
  for (uint32_t i = 0; i + 1 < n; ++i) offer(i);
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    if (!alive[c.start] || next[c.start] >= n || next[next[c.start]] != c.end) continue;
    const uint32_t right = next[c.start];
    alive[right] = false;
    next[c.start] = c.end;
    if (c.end < n) prev[c.end] = c.start;
    if (c.start > 0) offer(prev[c.start]);
    offer(c.start);
  }
  for (uint32_t s = 0; s < n; s = next[s]) emit(s, next[s]);
}

template <typename Emit>
void merge(const Vocabulary& vocabulary, std::string_view piece, Emit&& emit) {
  if (piece.size() <= kScanLimit) {
    merge_by_scan(vocabulary, piece, emit);
  } else {
    merge_by_heap(vocabulary, piece, emit);
  }
}

}  // namespace

void append_piece_tokens(const Vocabulary& vocabulary, std::string_view piece,
                         std::vector<uint32_t>& out) {
  if (piece.empty()) return;
  if (const uint32_t whole = vocabulary.rank(piece); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  merge(vocabulary, piece, [&](uint32_t begin, uint32_t end) {
    out.push_back(vocabulary.rank(piece.data() + begin, end - begin));
  });
}

size_t count_piece_tokens(const Vocabulary& vocabulary, std::string_view piece) {
  if (piece.empty()) return 0;
  if (vocabulary.rank(piece) != kNoRank) return 1;
  size_t count = 0;
  merge(vocabulary, piece, [&](uint32_t, uint32_t) { ++count; });
  return count;
}

}  // namespace tokenizer
