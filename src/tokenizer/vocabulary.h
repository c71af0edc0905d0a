// The o200k_base vocabulary: the bytes of each token by rank, an index from
// bytes to rank, and what the merge loop walks: a trie of the tokens, each
// token's last merge and its longest shorter prefix. The data is embedded in
// the binary at build time (vocabulary_format.h); o200k() builds the index
// once, on first use (a few ms). Immutable afterwards, so it is safe from any
// thread without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tokenizer/vocabulary_format.h"

namespace tokenizer {

inline constexpr uint32_t kNoRank = kNoSplit;

class Vocabulary {
 public:
  // The process-wide o200k_base vocabulary, loaded on the first call.
  static const Vocabulary& o200k();

  // The rank of the token whose bytes are exactly [data, data + size), or
  // kNoRank when those bytes are not a token.
  uint32_t rank(const char* data, size_t size) const {
    // Pairs of bytes are the most frequent question of the merge loop.
    if (size == 2) {
      return pair_ranks_[(static_cast<size_t>(static_cast<unsigned char>(data[0])) << 8) |
                         static_cast<unsigned char>(data[1])];
    }
    if (size == 0 || size > max_token_size_) return kNoRank;
    const uint64_t h = hash(data, size);
    const uint32_t tag = tag_of(h, size);
    for (size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      const uint64_t entry = slots_[slot];
      const auto entry_rank = static_cast<uint32_t>(entry);
      if (entry_rank == kNoRank) return kNoRank;
      if (static_cast<uint32_t>(entry >> 32) == tag && same_bytes(bytes_ + offsets_[entry_rank], data, size)) {
        return entry_rank;
      }
    }
  }
  uint32_t rank(std::string_view bytes) const { return rank(bytes.data(), bytes.size()); }

  // The bytes of a token; rank must be below size().
  std::string_view token(uint32_t rank) const { return {bytes_ + offsets_[rank], offsets_[rank + 1] - offsets_[rank]}; }
  size_t length(uint32_t rank) const { return offsets_[rank + 1] - offsets_[rank]; }

  size_t size() const { return size_; }

  // The longest token that [data, data + size) starts with; kNoRank only
  // for an empty range (every byte is a token).
  uint32_t longest_prefix(const char* data, size_t size) const {
    uint32_t at = 0;
    uint32_t found = kNoRank;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t next = trie_[at].base + static_cast<unsigned char>(data[i]);
      if (trie_[next].check != at) break;
      at = next;
      if (trie_[at].token != kNoRank) found = trie_[at].token;
    }
    return found;
  }

  // The longest token that is a proper prefix of the given one, or kNoRank.
  uint32_t shorter(uint32_t rank) const { return shorter_[rank]; }

  // The two tokens whose merge makes the given one last when its own bytes
  // are merged; kNoRank for a single byte.
  uint32_t left_part(uint32_t rank) const { return lefts_[rank]; }
  uint32_t right_part(uint32_t rank) const { return rights_[rank]; }

  // Heap memory held by the tables (the packed tables stay in the binary).
  size_t table_bytes() const {
    return slots_.capacity() * sizeof(uint64_t) + pair_ranks_.capacity() * sizeof(uint32_t);
  }

  Vocabulary(const Vocabulary&) = delete;
  Vocabulary& operator=(const Vocabulary&) = delete;

 private:
  Vocabulary(const char* blob, size_t blob_size);

  __extension__ typedef unsigned __int128 u128;
  static uint64_t mix(uint64_t a, uint64_t b) {
    const u128 product = static_cast<u128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }
  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint64_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Equality of two byte ranges of the same size, without a call to memcmp
  // for the short sizes that make up nearly every question.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
  }
  // A short-input hash in the style of wyhash: reads only inside the range.
  static uint64_t hash(const char* p, size_t n) {
    constexpr uint64_t k0 = 0xa0761d6478bd642full;
    constexpr uint64_t k1 = 0xe7037ed1a0b428dbull;
    constexpr uint64_t k2 = 0x8ebc6af09c88c6e3ull;
    uint64_t a;
    uint64_t b;
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
      for (size_t i = 8; i + 8 < n; i += 8) a = mix(a ^ k2, load64(p + i) ^ k0);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else {
      const auto u = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
      a = (u(0) << 16) | (u(n >> 1) << 8) | u(n - 1);
      b = 0;
    }
    return mix(a ^ k0, b ^ k1 ^ n);
  }
  // Hash bits not used for the slot index, plus the length, so that a probe
  // rarely touches the token bytes of a wrong entry.
  static uint32_t tag_of(uint64_t h, size_t size) { return static_cast<uint32_t>(((h >> 40) << 8) | (size & 0xFF)); }

  const char* bytes_ = nullptr;
  // These point into the embedded blob.
  const uint32_t* offsets_ = nullptr;
  const uint32_t* lefts_ = nullptr;
  const uint32_t* rights_ = nullptr;
  const uint32_t* shorter_ = nullptr;
  const TrieSlot* trie_ = nullptr;
  size_t size_ = 0;
  std::vector<uint64_t> slots_;       // (tag << 32) | rank; rank kNoRank = empty
  std::vector<uint32_t> pair_ranks_;  // rank of each two-byte token by its bytes
  size_t mask_ = 0;
  size_t max_token_size_ = 0;
};

}  // namespace tokenizer
