#include "tokenizer/byte_pair.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <queue>

namespace tokenizer {

namespace {

// Up to this length a piece is merged with the plain quadratic scan over a
// stack array, which beats any heap for the short pieces of ordinary text.
// Longer pieces (runs of white space, symbols or letters without a break)
// take the heap, and the longest the buckets, so that a long run costs
// n log n, then n, not n squared.
constexpr size_t kScanLimit = 16;
// From this length the bucket merge's one pass over the rank bitmap costs
// less than the heap's logarithm.
constexpr size_t kBucketFrom = 1024;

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

// A 4-ary min-heap of packed candidates: shallower than a binary heap, and
// its four children share a cache line.
class CandidateHeap {
 public:
  explicit CandidateHeap(std::vector<uint64_t>& storage) : v_(storage) { v_.clear(); }
  bool empty() const { return v_.empty(); }
  uint64_t top() const { return v_.front(); }
  // Adds without ordering; heapify() orders them all at once.
  void add(uint64_t key) { v_.push_back(key); }
  void heapify() {
    if (v_.size() < 2) return;
    for (size_t i = (v_.size() - 2) / 4 + 1; i-- > 0;) sift_down(i);
  }
  void push(uint64_t key) {
    size_t i = v_.size();
    v_.push_back(key);
    while (i > 0) {
      const size_t parent = (i - 1) / 4;
      if (v_[parent] <= key) break;
      v_[i] = v_[parent];
      i = parent;
    }
    v_[i] = key;
  }
  uint64_t pop() {
    const uint64_t top = v_.front();
    const uint64_t last = v_.back();
    v_.pop_back();
    if (!v_.empty()) {
      v_[0] = last;
      sift_down(0);
    }
    return top;
  }

 private:
  void sift_down(size_t i) {
    const size_t n = v_.size();
    const uint64_t key = v_[i];
    for (;;) {
      const size_t first = 4 * i + 1;
      if (first >= n) break;
      size_t best = first;
      const size_t end = std::min(first + 4, n);
      for (size_t c = first + 1; c < end; ++c) {
        if (v_[c] < v_[best]) best = c;
      }
      if (v_[best] >= key) break;
      v_[i] = v_[best];
      i = best;
    }
    v_[i] = key;
  }

  std::vector<uint64_t>& v_;
};

// The same merge order with a min-heap of candidate pairs keyed by rank,
// then start, packed into one integer so the leftmost of equal ranks wins.
// A candidate is stale once its left part's pair rank has changed; dead parts
// have no pair rank. The buffers are kept per thread, so a piece allocates
// nothing once the thread has seen one as long.
template <typename Emit>
void merge_by_heap(const Vocabulary& vocabulary, std::string_view piece, Emit&& emit) {
  thread_local std::vector<uint32_t> next;
  thread_local std::vector<uint32_t> prev;
  thread_local std::vector<uint32_t> pair;  // rank of part i joined with the next part
  thread_local std::vector<uint64_t> storage;
  const char* data = piece.data();
  const auto n = static_cast<uint32_t>(piece.size());
  next.resize(n);
  prev.resize(n);
  pair.resize(n);
  CandidateHeap heap(storage);
  const auto key = [](uint32_t rank, uint32_t start) { return (static_cast<uint64_t>(rank) << 32) | start; };
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;
    pair[i] = i + 1 < n ? vocabulary.rank(data + i, 2) : kNoRank;
    if (pair[i] != kNoRank) heap.add(key(pair[i], i));
  }
  heap.heapify();
  const auto offer = [&](uint32_t start) {
    const uint32_t right = next[start];
    pair[start] = right < n ? vocabulary.rank(data + start, next[right] - start) : kNoRank;
    if (pair[start] != kNoRank) heap.push(key(pair[start], start));
  };
  while (!heap.empty()) {
    const uint64_t top = heap.pop();
    const auto start = static_cast<uint32_t>(top);
    if (pair[start] != static_cast<uint32_t>(top >> 32)) continue;
    const uint32_t right = next[start];
    const uint32_t after = next[right];
    pair[right] = kNoRank;
    next[start] = after;
    if (after < n) prev[after] = start;
    offer(start);
    if (start > 0) offer(prev[start]);
  }
  for (uint32_t s = 0; s < n; s = next[s]) emit(s, next[s]);
}

// The same merge order for long pieces (runs of one character, long words
// without a break), in time linear in the piece: candidates wait in buckets by
// rank, visited in rank order through a bitmap of non-empty buckets, each
// bucket sorted by start when its turn comes. A merge can make a candidate of
// a rank at or below the bucket being visited (ranks are not monotone in the
// vocabulary); such candidates go to a small heap that is taken in (rank,
// start) order against the rest of the bucket, so the order stays exact.
template <typename Emit>
void merge_by_buckets(const Vocabulary& vocabulary, std::string_view piece, Emit&& emit) {
  struct Entry {
    uint32_t start;
    uint32_t link;  // the bucket's previous entry
  };
  thread_local std::vector<uint32_t> next;
  thread_local std::vector<uint32_t> prev;
  thread_local std::vector<uint32_t> pair;
  thread_local std::vector<uint32_t> head;  // per rank: the bucket's last entry
  thread_local std::vector<uint64_t> filled;  // bitmap of non-empty buckets
  thread_local std::vector<Entry> entries;
  thread_local std::vector<uint32_t> batch;
  thread_local std::vector<uint64_t> low;  // min-heap of (rank << 32 | start)
  constexpr uint32_t kEmpty = UINT32_MAX;
  const auto ranks = static_cast<uint32_t>(vocabulary.size());
  if (head.size() != ranks) {
    head.assign(ranks, kEmpty);
    filled.assign((ranks + 63) / 64, 0);
  }
  const char* data = piece.data();
  const auto n = static_cast<uint32_t>(piece.size());
  next.resize(n);
  prev.resize(n);
  pair.resize(n);
  entries.clear();
  low.clear();
  const auto key = [](uint32_t rank, uint32_t start) { return (static_cast<uint64_t>(rank) << 32) | start; };
  const auto to_bucket = [&](uint32_t rank, uint32_t start) {
    entries.push_back({start, head[rank]});
    head[rank] = static_cast<uint32_t>(entries.size() - 1);
    filled[rank / 64] |= uint64_t{1} << (rank % 64);
  };
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;
    pair[i] = i + 1 < n ? vocabulary.rank(data + i, 2) : kNoRank;
    if (pair[i] != kNoRank) to_bucket(pair[i], i);
  }
  uint32_t current = 0;  // the rank whose bucket is being visited
  const auto offer = [&](uint32_t start) {
    const uint32_t right = next[start];
    const uint32_t rank = right < n ? vocabulary.rank(data + start, next[right] - start) : kNoRank;
    pair[start] = rank;
    if (rank == kNoRank) return;
    if (rank > current) {
      to_bucket(rank, start);
    } else {
      low.push_back(key(rank, start));
      std::push_heap(low.begin(), low.end(), std::greater<>());
    }
  };
  const auto merge_at = [&](uint64_t candidate) {
    const auto start = static_cast<uint32_t>(candidate);
    if (pair[start] != static_cast<uint32_t>(candidate >> 32)) return;  // stale
    const uint32_t right = next[start];
    const uint32_t after = next[right];
    pair[right] = kNoRank;
    next[start] = after;
    if (after < n) prev[after] = start;
    offer(start);
    if (start > 0) offer(prev[start]);
  };
  const auto take_low = [&] {
    std::pop_heap(low.begin(), low.end(), std::greater<>());
    const uint64_t candidate = low.back();
    low.pop_back();
    merge_at(candidate);
  };
  for (size_t word = 0; word < filled.size();) {
    if (filled[word] == 0) {
      ++word;
      continue;
    }
    const uint32_t rank = static_cast<uint32_t>(word * 64) + static_cast<uint32_t>(std::countr_zero(filled[word]));
    filled[word] &= filled[word] - 1;
    batch.clear();
    for (uint32_t e = head[rank]; e != kEmpty; e = entries[e].link) batch.push_back(entries[e].start);
    head[rank] = kEmpty;
    std::sort(batch.begin(), batch.end());
    current = rank;
    for (const uint32_t start : batch) {
      while (!low.empty() && low.front() < key(rank, start)) take_low();
      merge_at(key(rank, start));
    }
    while (!low.empty()) take_low();
    // Merges may have filled buckets above this one only, so the scan goes on
    // from here.
  }
  for (uint32_t s = 0; s < n; s = next[s]) emit(s, next[s]);
}

template <typename Emit>
void merge(const Vocabulary& vocabulary, std::string_view piece, Emit&& emit) {
  if (piece.size() <= kScanLimit) {
    merge_by_scan(vocabulary, piece, emit);
  } else if (piece.size() < kBucketFrom) {
    merge_by_heap(vocabulary, piece, emit);
  } else {
    merge_by_buckets(vocabulary, piece, emit);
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

namespace {

// Counts of recent short pieces that are not single tokens, per thread: words
// recur in every language, so most such pieces are merged once. Direct
// mapped; an entry holds the piece's bytes, so a hit is exact.
class PieceCountCache {
 public:
  static constexpr size_t kMaxBytes = 30;

  static PieceCountCache& for_this_thread() {
    thread_local PieceCountCache cache;
    return cache;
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

}  // namespace

size_t count_piece_tokens(const Vocabulary& vocabulary, std::string_view piece) {
  if (piece.empty()) return 0;
  if (vocabulary.rank(piece) != kNoRank) return 1;
  PieceCountCache::Entry* entry = nullptr;
  if (piece.size() <= PieceCountCache::kMaxBytes) {
    entry = &PieceCountCache::for_this_thread().slot(piece);
    if (entry->size == piece.size() && std::memcmp(entry->bytes, piece.data(), piece.size()) == 0) return entry->count;
  }
  size_t count = 0;
  merge(vocabulary, piece, [&](uint32_t, uint32_t) { ++count; });
  if (entry != nullptr) {
    entry->size = static_cast<uint8_t>(piece.size());
    entry->count = static_cast<uint8_t>(count);
    std::memcpy(entry->bytes, piece.data(), piece.size());
  }
  return count;
}

}  // namespace tokenizer
