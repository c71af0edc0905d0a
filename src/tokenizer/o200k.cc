#include "tokenizer/o200k.h"

#include <string>

#include "base/utf8.h"
#include "tokenizer/byte_pair.h"
#include "tokenizer/pretokenizer.h"
#include "tokenizer/vocabulary.h"

namespace tokenizer {

namespace {

size_t count_valid(const Vocabulary& vocabulary, std::string_view text) {
  size_t count = 0;
  Pretokenizer pieces(text);
  for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
    count += count_piece_tokens(vocabulary, piece);
  }
  return count;
}

void encode_valid(const Vocabulary& vocabulary, std::string_view text, std::vector<uint32_t>& out) {
  Pretokenizer pieces(text);
  for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
    append_piece_tokens(vocabulary, piece, out);
  }
}

}  // namespace

size_t count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  const Vocabulary& vocabulary = Vocabulary::o200k();
  if (base::is_valid_utf8(text)) return count_valid(vocabulary, text);
  const std::string repaired = base::make_valid_utf8(text);
  return count_valid(vocabulary, repaired);
}

std::vector<uint32_t> encode(std::string_view text) {
  std::vector<uint32_t> out;
  if (text.empty()) return out;
  const Vocabulary& vocabulary = Vocabulary::o200k();
  // Most text runs near four bytes a token.
  out.reserve(text.size() / 4 + 1);
  if (base::is_valid_utf8(text)) {
    encode_valid(vocabulary, text, out);
  } else {
    encode_valid(vocabulary, base::make_valid_utf8(text), out);
  }
  return out;
}

}  // namespace tokenizer
