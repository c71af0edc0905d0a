// Byte-level BPE of one pre-tokenised piece, as tiktoken merges: starting
// from single bytes, the adjacent pair whose joined bytes have the lowest rank
// merges first (the leftmost on a tie) until no adjacent pair is a token.
// Pure functions over an immutable vocabulary; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/vocabulary.h"

namespace tokenizer {

// Appends the ranks of the piece's tokens to `out`.
void append_piece_tokens(const Vocabulary& vocabulary, std::string_view piece, std::vector<uint32_t>& out);

// The number of tokens append_piece_tokens would append.
size_t count_piece_tokens(const Vocabulary& vocabulary, std::string_view piece);

}  // namespace tokenizer
