/*
 * Both quoters make one pass over the bytes and append to a fresh string, sharing no state.
 */
#include "base/quote.h"

#include <cstdio>

namespace base {

std::string byte_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Unsigned, or bytes from 0x80 up could compare as negative and be escaped as controls below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buf, static_cast<size_t>(n));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing escapes inside single quotes, so close, add \' and reopen: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace base
