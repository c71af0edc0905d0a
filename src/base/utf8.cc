#include "base/utf8.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <simdjson.h>
#include <utf8proc.h>

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at text[pos]. On success returns its length and sets cp.
// On failure returns -n, where n >= 1 is the length of the maximal subpart of
// an ill-formed sequence (Unicode 3.9, "substitution of maximal subparts").
int decode_one(std::string_view text, size_t pos, char32_t& cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t avail = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<size_t>(i) >= avail) return -i;
    const unsigned char b = s[i];
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t load_word(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

// Texts of this size and more are checked with simdjson's SIMD validator
// (a file's bytes, a tool's output); below it the loop's start-up is less.
constexpr size_t kSimdValidationBytes = 256;

bool is_valid_utf8(std::string_view bytes) {
  if (bytes.size() >= kSimdValidationBytes) return simdjson::validate_utf8(bytes.data(), bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    // ASCII sixteen bytes at a time; on a word with a high bit, jump straight
    // to its first non-ASCII byte.
    while (end - p >= 16) {
      const uint64_t a = load_word(p);
      const uint64_t b = load_word(p + 8);
      if (((a | b) & kHighBits) == 0) {
        p += 16;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p += (a & kHighBits) != 0 ? std::countr_zero(a & kHighBits) / 8 : 8 + std::countr_zero(b & kHighBits) / 8;
      }
      break;
    }
    // Multi-byte run, one sequence per step with the checks inline: the
    // second byte's range is what refuses overlongs (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4). Single ASCII bytes (the
    // spaces of non-Latin text) stay here; a run of them goes back to the
    // word loop.
    while (p < end) {
      const unsigned char b0 = *p;
      if (b0 < 0x80) {
        ++p;
        if (end - p >= 16 && ((load_word(p) | load_word(p + 8)) & kHighBits) == 0) break;
        continue;
      }
      if (b0 < 0xE0) {
        if (b0 < 0xC2 || end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
        p += 2;
        continue;
      }
      if (b0 < 0xF0) {
        if (end - p < 3) return false;
        const unsigned char b1 = p[1];
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < low || b1 > high || (p[2] & 0xC0) != 0x80) return false;
        p += 3;
        continue;
      }
      if (b0 > 0xF4 || end - p < 4) return false;
      const unsigned char b1 = p[1];
      const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 < low || b1 > high || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
      p += 4;
    }
  }
  return true;
}

std::string make_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    const int n = decode_one(bytes, pos, cp);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<size_t>(n)));
      pos += static_cast<size_t>(n);
    } else {
      append_utf8(out, kReplacement);
      pos += static_cast<size_t>(-n);
    }
  }
  return out;
}

char32_t decode_utf8(std::string_view text, size_t& pos) {
  char32_t cp;
  const int n = decode_one(text, pos, cp);
  if (n < 0) {
    pos += 1;
    return kReplacement;
  }
  pos += static_cast<size_t>(n);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_whitespace(char32_t cp) {
  // The White_Space property, which utf8proc does not expose directly.
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alphanumeric(char32_t cp) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_whitespace(decode_utf8(text, next))) break;
    start = next;
  }
  return trim_end(text.substr(start));
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the previous code point.
    size_t back = end - 1;
    while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    size_t p = back;
    if (!is_whitespace(decode_utf8(text, p))) break;
    end = back;
  }
  return text.substr(0, end);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    // Full lower-casing: İ (U+0130) maps to "i̇" (two code points), the one
    // multi-code-point rule of the unconditional lower-case mappings.
    if (cp == 0x0130) {
      append_utf8(out, 'i');
      append_utf8(out, 0x0307);
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view truncate_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view prefix_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count && pos < text.size(); ++i) decode_utf8(text, pos);
  return text.substr(0, pos);
}

size_t count_scalars(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    // Runs of ASCII are one scalar per byte.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    decode_utf8(text, pos);
  }
  return count;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    if (is_whitespace(cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

namespace {

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<size_t>(n));
}

// Printable as Rust's Debug judges it: not a control, format, surrogate,
// private-use or unassigned code point, and no separator other than ' '.
bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
  }
}

// The Grapheme_Extend property: combining marks and the like, which would
// otherwise fuse with the quote or the character before them.
bool is_grapheme_extended(char32_t cp) {
  if (cp < 0x300) return false;
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;  // emoji modifiers are not Grapheme_Extend
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

void append_quoted_literal(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += text[pos++];
      continue;
    }
    const size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (cp == kReplacement && pos - start == 1) {
      append_utf8(out, cp);  // an invalid byte
    } else if (is_grapheme_extended(cp) || !is_printable(cp)) {
      append_unicode_escape(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

std::string quoted_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_literal(out, text);
  return out;
}

}  // namespace base
