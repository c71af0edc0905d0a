// The literal every match of a grep pattern must contain, read from the
// pattern's RE2 syntax, so that grep can look for those bytes at memchr
// speed and run the expression only on the lines that hold them. The
// reading is conservative: any construct it does not know for certain (back
// references, octal escapes, case-folded letters, deep nesting) gives no
// literal rather than a wrong one. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace agent::tools::files::grep {

struct RequiredLiteral {
  // Bytes that every match contains ("" when none is known).
  std::string text;
  // The pattern matches exactly this text and nothing else, with no
  // anchors: a line that holds it matches.
  bool whole = false;
};

// For a pattern that RE2 accepted with its default options.
RequiredLiteral required_literal(std::string_view pattern);

// The literal searched the way grep does: by its rarest byte with memchr,
// then the rest compared in place.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);
  // The first occurrence at or after `from`, or npos.
  size_t find(std::string_view text, size_t from) const;
  const std::string& literal() const { return literal_; }

 private:
  std::string literal_;
  size_t rare_ = 0;  // offset of the rarest byte
};

}  // namespace agent::tools::files::grep
