/*
 * Rewrites text in one pass, with pos at the next unread byte.
 */
#include "base/ident.h"

#include "base/utf8.h"

namespace base {

std::string sanitize_ident(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out += keep ? static_cast<char>(c) : '_';
      ++pos;
    } else {
      (void)decode_utf8(text, pos);
      // decode_utf8 has moved pos past the whole character, so "é" yields one "_".
      out += '_';
    }
  }
  return out;
}

}  // namespace base
