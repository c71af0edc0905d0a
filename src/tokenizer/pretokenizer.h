// Splits text into the pieces that o200k_base merges one by one, exactly as
// its split pattern (kO200kPattern in vocabulary_format.h) does with
// leftmost-first, greedy, backtracking semantics, written out by hand so the
// hot path runs no regex engine. Unicode classes come from unicode_classes.h,
// in the reference encoder's Unicode version.
// A value type over a borrowed text; use one per thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tokenizer {

class Pretokenizer {
 public:
  // `text` must be valid UTF-8 and outlive the splitter.
  explicit Pretokenizer(std::string_view text) : text_(text) {}

  // The next piece (never empty), or an empty view once the text is used up.
  std::string_view next() {
    if (pos_ >= text_.size()) return {};
    const size_t start = pos_;
    pos_ = piece_end(start);
    return text_.substr(start, pos_ - start);
  }

 private:
  struct Char {
    unsigned cls = 0;  // class bits; 0 past the end
    size_t len = 0;    // bytes; 0 past the end
  };

  // Every run loop steps by it once a character, so it is always inlined.
  [[gnu::always_inline]] Char at(size_t pos) const;
  size_t piece_end(size_t pos) const;
  size_t lower_run_after_upper(size_t pos) const;
  size_t upper_run_then_lower(size_t pos) const;
  size_t skip_lower(size_t pos) const;
  size_t contraction_end(size_t pos) const;

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace tokenizer
