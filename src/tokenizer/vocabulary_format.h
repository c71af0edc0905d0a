// The layout of the embedded o200k_base vocabulary, shared by the build-time
// packer (vocab_pack.cc) and the loader (vocabulary.cc). Constants only.
//
// Blob: VocabularyHeader, then token_count + 1 little-endian uint32 offsets
// into the token bytes (token r spans [offset[r], offset[r + 1])), then the
// byte_count token bytes, ranks in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tokenizer {

inline constexpr char kVocabularyMagic[8] = {'o', '2', '0', '0', 'k', 'v', '1', '\0'};

struct VocabularyHeader {
  char magic[8];
  uint32_t token_count;
  uint32_t byte_count;
};
static_assert(sizeof(VocabularyHeader) == 16);

// Bounds the packer enforces so that the loader's tables stay small.
inline constexpr uint64_t kMaxTokens = 1u << 20;
inline constexpr size_t kMaxTokenBytes = 255;

// The split pattern of o200k_base. The pre-tokeniser implements exactly this
// alternation by hand; the packer refuses a vocabulary with another pattern.
inline constexpr std::string_view kO200kPattern =
    R"pat([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)pat";

}  // namespace tokenizer
