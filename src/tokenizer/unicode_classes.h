// The character classes of o200k_base's split pattern, by code point, in the
// Unicode version the reference encoder follows (16.0). The table is made at
// build time from pinned character data (unicode_classes_gen.mjs), so the
// pre-tokeniser does not depend on the system's Unicode library.
// Immutable data; safe from any thread.
#pragma once

#include <cstdint>

namespace tokenizer::unicode {

// Class bits; the generator writes the same values.
inline constexpr unsigned kLetter = 1;   // \p{L}
inline constexpr unsigned kNumber = 2;   // \p{N}
inline constexpr unsigned kSpace = 4;    // \s: the White_Space property
inline constexpr unsigned kNewline = 8;  // \r or \n
inline constexpr unsigned kUpper = 16;   // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
inline constexpr unsigned kLower = 32;   // [\p{Ll}\p{Lm}\p{Lo}\p{M}]

inline constexpr unsigned kBlockSize = 128;
extern const uint16_t kStage1[0x110000 / kBlockSize];
extern const uint8_t kStage2[];

// The class bits of a code point below 0x110000.
inline unsigned classes_of(char32_t cp) {
  return kStage2[static_cast<unsigned>(kStage1[cp / kBlockSize]) * kBlockSize + cp % kBlockSize];
}

}  // namespace tokenizer::unicode
