// The layout of the embedded o200k_base vocabulary, shared by the build-time
// packer (vocab_pack.cc) and the loader (vocabulary.cc). Constants only.
//
// Blob, every number a little-endian uint32 unless said otherwise:
//   VocabularyHeader;
//   offsets[token_count + 1]: token r spans bytes [offset[r], offset[r + 1]);
//   lefts[token_count], rights[token_count]: the two tokens whose merge
//     makes token r last when r's own bytes are merged, kNoSplit for a byte;
//   shorter[token_count]: the longest token that is a proper prefix of
//     token r, kNoSplit if none;
//   trie_slots TrieSlot records: a double-array trie of every token's bytes;
//   the byte_count token bytes, ranks in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tokenizer {

inline constexpr char kVocabularyMagic[8] = {'o', '2', '0', '0', 'k', 'v', '2', '\0'};

struct VocabularyHeader {
  char magic[8];
  uint32_t token_count;
  uint32_t byte_count;
  uint32_t trie_slots;
  uint32_t reserved;
};
static_assert(sizeof(VocabularyHeader) == 24);

inline constexpr uint32_t kNoSplit = UINT32_MAX;

// One state of the trie. The child of slot s by byte c is slot
// base[s] + c when that slot's check is s. The root is slot 0; a free slot's
// check is kFreeSlot. token is the rank whose bytes end here, or kNoSplit.
// Every base + 255 lies inside the array, so a step never reads past it.
struct TrieSlot {
  uint32_t base;
  uint32_t check;
  uint32_t token;
};
static_assert(sizeof(TrieSlot) == 12);
inline constexpr uint32_t kFreeSlot = UINT32_MAX;

// Bounds the packer enforces so that the loader's tables stay small.
inline constexpr uint64_t kMaxTokens = 1u << 20;
inline constexpr size_t kMaxTokenBytes = 255;

// The split pattern of o200k_base. The pre-tokeniser implements exactly this
// alternation by hand; the packer refuses a vocabulary with another pattern.
inline constexpr std::string_view kO200kPattern =
    R"pat([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)pat";

}  // namespace tokenizer
