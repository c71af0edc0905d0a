#include "tokenizer/pretokenizer.h"

#include <array>
#include <cstdint>

#include "tokenizer/unicode_classes.h"

namespace tokenizer {

namespace {

using unicode::kLetter;
using unicode::kLower;
using unicode::kNewline;
using unicode::kNumber;
using unicode::kSpace;
using unicode::kUpper;

constexpr size_t kNone = static_cast<size_t>(-1);

unsigned classify(char32_t cp) { return unicode::classes_of(cp); }

const std::array<uint8_t, 128> kAsciiClass = [] {
  std::array<uint8_t, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = static_cast<uint8_t>(classify(c));
  return table;
}();

// [^\r\n\p{L}\p{N}]: the optional leading character of a word.
bool may_lead_word(unsigned cls) { return (cls & (kLetter | kNumber | kNewline)) == 0; }

}  // namespace

inline Pretokenizer::Char Pretokenizer::at(size_t pos) const {
  if (pos >= text_.size()) return {};
  const auto byte = [this](size_t i) { return static_cast<unsigned char>(text_[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {kAsciiClass[b0], 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The text is valid UTF-8; a truncated sequence is still never read past.
  if (pos + len > text_.size()) return {0, 1};
  char32_t cp;
  if (len == 2) {
    cp = (char32_t{b0 & 0x1Fu} << 6) | (byte(pos + 1) & 0x3Fu);
  } else if (len == 3) {
    cp = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{byte(pos + 1) & 0x3Fu} << 6) | (byte(pos + 2) & 0x3Fu);
  } else {
    cp = (char32_t{b0 & 0x07u} << 18) | (char32_t{byte(pos + 1) & 0x3Fu} << 12) |
         (char32_t{byte(pos + 2) & 0x3Fu} << 6) | (byte(pos + 3) & 0x3Fu);
  }
  return {classify(cp), len};
}

// [U]*[L]+ from pos, or kNone. The star gives back characters one at a time
// until the plus can start, so the plus starts at the last L character in or
// right after the run of U characters.
size_t Pretokenizer::lower_run_after_upper(size_t pos) const {
  size_t last_lower = kNone;
  Char c = at(pos);
  while (c.cls & kUpper) {
    if (c.cls & kLower) last_lower = pos;
    pos += c.len;
    c = at(pos);
  }
  if (c.cls & kLower) last_lower = pos;
  if (last_lower == kNone) return kNone;
  return skip_lower(last_lower);
}

// The end of the run of L characters from pos; ASCII letters stay in a
// tight loop, as they make up most text.
size_t Pretokenizer::skip_lower(size_t pos) const {
  for (;;) {
    while (pos < text_.size() && static_cast<unsigned char>(text_[pos]) < 0x80) {
      if (!(kAsciiClass[static_cast<unsigned char>(text_[pos])] & kLower)) return pos;
      ++pos;
    }
    const Char c = at(pos);
    if (!(c.cls & kLower)) return pos;
    pos += c.len;
  }
}

// [U]+[L]* from pos, or kNone.
size_t Pretokenizer::upper_run_then_lower(size_t pos) const {
  const size_t start = pos;
  Char c = at(pos);
  for (; c.cls & kUpper; c = at(pos)) pos += c.len;
  if (pos == start) return kNone;
  return skip_lower(pos);
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? at pos. Under Unicode case folding 's' also
// matches U+017F LATIN SMALL LETTER LONG S; no other letter here has a
// non-ASCII case variant.
size_t Pretokenizer::contraction_end(size_t pos) const {
  const size_t n = text_.size();
  if (pos + 1 >= n || text_[pos] != '\'') return pos;
  const auto lower = [this](size_t i) {
    const char c = text_[i];
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  };
  const char c1 = lower(pos + 1);
  switch (c1) {
    case 's':
    case 't':
    case 'm':
    case 'd': return pos + 2;
    case 'r':
    case 'v': return (pos + 2 < n && lower(pos + 2) == 'e') ? pos + 3 : pos;
    case 'l': return (pos + 2 < n && lower(pos + 2) == 'l') ? pos + 3 : pos;
    default: break;
  }
  if (pos + 2 < n && static_cast<unsigned char>(text_[pos + 1]) == 0xC5 &&
      static_cast<unsigned char>(text_[pos + 2]) == 0xBF) {
    return pos + 3;
  }
  return pos;
}

size_t Pretokenizer::piece_end(size_t pos) const {
  const Char first = at(pos);
  const bool lead = may_lead_word(first.cls);

  // [^\r\n\p{L}\p{N}]?[U]*[L]+(?i:contractions)?
  if (lead) {
    const size_t end = lower_run_after_upper(pos + first.len);
    if (end != kNone) return contraction_end(end);
  }
  if (first.cls & (kUpper | kLower)) {
    const size_t end = lower_run_after_upper(pos);
    if (end != kNone) return contraction_end(end);
  }

  // [^\r\n\p{L}\p{N}]?[U]+[L]*(?i:contractions)?
  if (lead) {
    const size_t end = upper_run_then_lower(pos + first.len);
    if (end != kNone) return contraction_end(end);
  }
  if (first.cls & kUpper) {
    const size_t end = upper_run_then_lower(pos);
    if (end != kNone) return contraction_end(end);
  }

  // \p{N}{1,3}
  if (first.cls & kNumber) {
    size_t end = pos + first.len;
    for (int i = 1; i < 3; ++i) {
      const Char c = at(end);
      if (!(c.cls & kNumber)) break;
      end += c.len;
    }
    return end;
  }

  // ' ?[^\s\p{L}\p{N}]+[\r\n/]*'
  constexpr unsigned kNotSymbol = kSpace | kLetter | kNumber;
  size_t start = kNone;
  if (text_[pos] == ' ') {
    const Char next = at(pos + 1);
    if (next.len != 0 && !(next.cls & kNotSymbol)) start = pos + 1;
  } else if (!(first.cls & kNotSymbol)) {
    start = pos;
  }
  if (start != kNone) {
    size_t end = start;
    for (Char c = at(end); c.len != 0 && !(c.cls & kNotSymbol); c = at(end)) end += c.len;
    while (end < text_.size() && (text_[end] == '\r' || text_[end] == '\n' || text_[end] == '/')) ++end;
    return end;
  }

  // \s*[\r\n]+ | \s+(?!\S) | \s+ over one run of white space.
  if (first.cls & kSpace) {
    size_t end = pos;
    size_t last_start = pos;
    size_t after_newline = kNone;
    size_t count = 0;
    for (Char c = at(end); c.cls & kSpace; c = at(end)) {
      if (c.cls & kNewline) after_newline = end + 1;
      last_start = end;
      end += c.len;
      ++count;
    }
    if (after_newline != kNone) return after_newline;
    if (end == text_.size() || count == 1) return end;
    return last_start;
  }

  // Every character is a letter, mark, number, white space or matched by the
  // symbol class above; this is only reached for a truncated sequence.
  return pos + (first.len != 0 ? first.len : 1);
}

}  // namespace tokenizer
