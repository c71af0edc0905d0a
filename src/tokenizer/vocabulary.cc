#include "tokenizer/vocabulary.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "tokenizer/vocabulary_format.h"

// Defined by the generated embedded_vocabulary.cc (an .incbin of the packed
// blob), so the binary needs no file at run time.
extern "C" const char agent_o200k_vocabulary[];
extern "C" const char agent_o200k_vocabulary_end[];

namespace tokenizer {

namespace {

// The blob is checked by the packer at build time; a fault here means a
// broken build, which no caller could recover from.
[[noreturn]] void corrupt(const char* what) {
  std::fprintf(stderr, "embedded o200k_base vocabulary is corrupt: %s\n", what);
  std::abort();
}

}  // namespace

const Vocabulary& Vocabulary::o200k() {
  static const Vocabulary vocabulary(agent_o200k_vocabulary,
                                     static_cast<size_t>(agent_o200k_vocabulary_end - agent_o200k_vocabulary));
  return vocabulary;
}

Vocabulary::Vocabulary(const char* blob, size_t blob_size) {
  VocabularyHeader header;
  if (blob_size < sizeof header) corrupt("too short");
  std::memcpy(&header, blob, sizeof header);
  if (std::memcmp(header.magic, kVocabularyMagic, sizeof header.magic) != 0) corrupt("bad magic");
  const size_t count = header.token_count;
  if (count == 0 || count > kMaxTokens) corrupt("bad token count");
  const size_t words = (count + 1) + 3 * count;
  const size_t trie_size = header.trie_slots;
  if (trie_size < 257 || trie_size > 64 * kMaxTokens) corrupt("bad trie size");
  if (blob_size != sizeof header + words * sizeof(uint32_t) + trie_size * sizeof(TrieSlot) + header.byte_count) {
    corrupt("bad size");
  }
  // The blob is 16-byte aligned and every table's offset is a multiple of
  // four, so the tables are read in place.
  if (reinterpret_cast<uintptr_t>(blob) % alignof(uint32_t) != 0) corrupt("misaligned");
  const auto* table = reinterpret_cast<const uint32_t*>(blob + sizeof header);
  offsets_ = table;
  lefts_ = offsets_ + count + 1;
  rights_ = lefts_ + count;
  shorter_ = rights_ + count;
  trie_ = reinterpret_cast<const TrieSlot*>(shorter_ + count);
  bytes_ = reinterpret_cast<const char*>(trie_ + trie_size);
  size_ = count;
  if (offsets_[0] != 0 || offsets_[count] != header.byte_count) corrupt("bad offsets");
  // A wrong index here would read outside the tables later: check them all.
  for (size_t slot = 0; slot < trie_size; ++slot) {
    const TrieSlot& s = trie_[slot];
    if (size_t{s.base} + 256 > trie_size || (s.token != kNoRank && s.token >= count)) corrupt("bad trie");
  }

  // Load factor under 0.4 keeps probes short.
  const size_t capacity = std::bit_ceil(count * 5 / 2);
  slots_.assign(capacity, kNoRank);
  mask_ = capacity - 1;
  pair_ranks_.assign(size_t{1} << 16, kNoRank);
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t begin = offsets_[r];
    const uint32_t end = offsets_[r + 1];
    if (end <= begin || end - begin > kMaxTokenBytes) corrupt("bad token length");
    const size_t size = end - begin;
    const bool split = lefts_[r] != kNoRank;
    if (split != (size > 1) || (split && (lefts_[r] >= count || rights_[r] >= count)) ||
        (shorter_[r] != kNoRank && shorter_[r] >= count)) {
      corrupt("bad merge tables");
    }
    if (size > max_token_size_) max_token_size_ = size;
    if (size == 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes_ + begin);
      pair_ranks_[(size_t{p[0]} << 8) | p[1]] = r;
    }
    const uint64_t h = hash(bytes_ + begin, size);
    size_t slot = h & mask_;
    while (static_cast<uint32_t>(slots_[slot]) != kNoRank) slot = (slot + 1) & mask_;
    slots_[slot] = (static_cast<uint64_t>(tag_of(h, size)) << 32) | r;
  }
  // The merge loop reads the text around a pair by these lengths.
  for (uint32_t r = 0; r < count; ++r) {
    if ((lefts_[r] != kNoRank && length(lefts_[r]) + length(rights_[r]) != length(r)) ||
        (shorter_[r] != kNoRank && length(shorter_[r]) >= length(r))) {
      corrupt("bad merge tables");
    }
  }
}

}  // namespace tokenizer
