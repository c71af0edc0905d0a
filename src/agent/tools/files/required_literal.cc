/*
 * Derives from a regular expression a byte string that its matches contain, and searches text for
 * such a string. Reader walks the pattern once, left to right, and turns each atom into an Info,
 * the facts known of the strings that piece can match; concat, alternate and repeat fold these
 * into one Info for the whole pattern. A fact left empty means that nothing is known. A construct
 * the reader doubts sets failed_, which drops the result for the entire pattern. LiteralFinder
 * needs nothing from the reader: it picks one byte of its literal when built and lets that byte
 * drive each search.
 */
#include "agent/tools/files/required_literal.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace agent::tools::files::grep {
namespace {

// Literals longer than this are cut (a piece of a required literal is still
// required); sets of exact strings larger than this are given up.
constexpr size_t kMostLiteralBytes = 256;
// Bounds the products built by concat. In "a?b?c?d?e?" the set doubles with each letter, 2, 4, 8,
// 16, and the fifth would make 32, so the exact set is dropped there and only prefix, suffix and
// required go on.
constexpr size_t kMostExactStrings = 16;
// Groups nested deeper than this, or patterns longer than this, give no
// literal (the reading stays cheap whatever the pattern).
constexpr int kMostDepth = 64;
constexpr size_t kMostPatternBytes = 4096;

// What is known of the strings a piece of the pattern matches.
struct Info {
  // Every string it matches, when they are few and known.
  std::optional<std::vector<std::string>> exact;
  // An empty prefix, suffix or required claims nothing, since every string begins with, ends with
  // and contains the empty string. A default Info is therefore true of any piece.
  std::string prefix;    // every match begins with it
  std::string suffix;    // every match ends with it
  std::string required;  // every match contains it
  // Needed beside exact because an anchor also has a known exact set, the empty string, yet
  // restricts where a match may be. It stays false after an alternation or a real repetition.
  bool pure = false;     // plain literal bytes, no assertion or class
};

std::string common_prefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return std::string(a.substr(0, n));
}

std::string common_suffix(std::string_view a, std::string_view b) {
  // n counts matching bytes back from both ends, so the two texts may differ in length: "foobar"
  // and "bar" give "bar".
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return std::string(a.substr(a.size() - n));
}

// The longest common substring of two short texts.
std::string common_substring(std::string_view a, std::string_view b) {
  size_t best = 0, at = 0;
  // cur[j] is the length of the common run that ends at a[i - 1] and b[j - 1]. It depends only on
  // the row before, so two rows are enough, and index 0 stays zero in both to start a run at the
  // first byte of b.
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
      if (cur[j] > best) {
        best = cur[j];
        // i is one past the run's last byte in a, so i - best is its start. For "abcd" and
        // "xabcdy" the run reaches 4 at i = 4, which gives offset 0. The strict comparison keeps
        // the first of equally long runs.
        at = i - best;
      }
    }
    // The old row can be reused without clearing, because the inner loop rewrites every entry from
    // 1 up.
    std::swap(prev, cur);
  }
  return std::string(a.substr(at, best));
}

void cut(Info& info) {
  if (info.prefix.size() > kMostLiteralBytes) info.prefix.resize(kMostLiteralBytes);
  // A suffix has to lose its front bytes, as only its tail is known to touch the end of the match.
  // The cuts count bytes and may split a UTF-8 character, which is still a valid fact about the
  // bytes.
  if (info.suffix.size() > kMostLiteralBytes) info.suffix.erase(0, info.suffix.size() - kMostLiteralBytes);
  if (info.required.size() > kMostLiteralBytes) info.required.resize(kMostLiteralBytes);
  if (info.exact) {
    for (const auto& s : *info.exact) {
      if (s.size() > kMostLiteralBytes) {
        // A shortened string would no longer be an exact match, so the set is dropped instead of
        // cut. This is why 300 plain letters give a literal of 256 bytes that does not count as
        // the whole pattern.
        info.exact.reset();
        break;
      }
    }
  }
}

// On equal lengths the earlier candidate stays, so "foo.bar" yields "foo" and not "bar".
void take_longer(std::string& into, const std::string& candidate) {
  if (candidate.size() > into.size()) into = candidate;
}

// Prefix, suffix and required literal of a known set.
void settle_exact(Info& info) {
  // The set must not be empty, since front() is read at once. The builders keep to this: each
  // exact set starts with one string and is only multiplied, joined or given one more.
  const auto& set = *info.exact;
  std::string prefix = set.front(), suffix = set.front();
  for (const auto& s : set) {
    prefix = common_prefix(prefix, s);
    suffix = common_suffix(suffix, s);
  }
  take_longer(info.prefix, prefix);
  take_longer(info.suffix, suffix);
  take_longer(info.required, prefix);
  take_longer(info.required, suffix);
}

// One known string, so all the facts are the same bytes. The move into required comes last because
// the lines before it still copy from bytes.
Info literal(std::string bytes) {
  Info info;
  info.exact = std::vector<std::string>{bytes};
  info.prefix = bytes;
  info.suffix = bytes;
  info.required = std::move(bytes);
  info.pure = true;
  return info;
}

// The set holding just the empty string is the neutral element of concat, so it starts each
// concatenation. With pure false it stands for an anchor: "^import " still gives "import ", but a
// line holding it need not match.
Info empty_width(bool pure) {
  Info info;
  info.exact = std::vector<std::string>{std::string()};
  info.pure = pure;
  return info;
}

Info unknown() { return Info{}; }

Info concat(const Info& a, const Info& b) {
  Info c;
  c.pure = a.pure && b.pure;
  // Only when both sides are fully known can each pairing be listed, and the product is checked
  // before it is built.
  if (a.exact && b.exact && a.exact->size() * b.exact->size() <= kMostExactStrings) {
    std::vector<std::string> product;
    for (const auto& x : *a.exact) {
      for (const auto& y : *b.exact) product.push_back(x + y);
    }
    c.exact = std::move(product);
  }
  // The prefix can run on into b only when all of a is known; otherwise unknown bytes may lie
  // between. {"colou", "colo"} followed by "r" gives "colour" and "color", whose common prefix is
  // "colo".
  if (a.exact) {
    bool first = true;
    for (const auto& x : *a.exact) {
      std::string p = x + b.prefix;
      c.prefix = first ? p : common_prefix(c.prefix, p);
      first = false;
    }
  } else {
    c.prefix = a.prefix;
  }
  // The mirror of the prefix: a's suffix is extended by each string of b, and what those results
  // share at the end is kept.
  if (b.exact) {
    bool first = true;
    for (const auto& y : *b.exact) {
      std::string s = a.suffix + y;
      c.suffix = first ? s : common_suffix(c.suffix, s);
      first = false;
    }
  } else {
    c.suffix = b.suffix;
  }
  c.required = a.required;
  take_longer(c.required, b.required);
  // The end of a and the start of b touch in every match, so their join is required even when
  // neither side is exact. This is how "x{2,5}yz" comes to "xyz", though the count of x is open.
  take_longer(c.required, a.suffix + b.prefix);
  take_longer(c.required, c.prefix);
  take_longer(c.required, c.suffix);
  // The cut has to come before settle_exact, which would otherwise take the prefix, suffix and
  // required literal from strings that are over the limit.
  cut(c);
  if (c.exact) settle_exact(c);
  return c;
}

Info alternate(const Info& a, const Info& b) {
  Info c;
  if (a.exact && b.exact && a.exact->size() + b.exact->size() <= kMostExactStrings) {
    std::vector<std::string> both = *a.exact;
    both.insert(both.end(), b.exact->begin(), b.exact->end());
    c.exact = std::move(both);
  }
  // A match comes from one branch or the other, so only what both share survives. For "foo|bar"
  // nothing is left and the pattern gives no literal.
  c.prefix = common_prefix(a.prefix, b.prefix);
  c.suffix = common_suffix(a.suffix, b.suffix);
  // Each branch contains its own required text, so any piece common to the two texts is in both.
  // "abcd" and "xabcdy" keep "abcd".
  c.required = common_substring(a.required, b.required);
  take_longer(c.required, c.prefix);
  take_longer(c.required, c.suffix);
  if (c.exact) settle_exact(c);
  return c;
}

Info repeat(const Info& a, int min, int max) {
  if (min == 1 && max == 1) return a;
  // The piece may be absent, so it requires nothing. Only for "?" is the set still finite: the
  // same strings plus the empty one, with the size test leaving room for that extra entry.
  if (min == 0) {
    Info c;
    if (max == 1 && a.exact && a.exact->size() < kMostExactStrings) {
      c.exact = *a.exact;
      c.exact->emplace_back();
    }
    return c;
  }
  // At least one copy is present: the first begins the match and the last ends it, so the three
  // facts carry over. The exact set is left out because the number of copies is not expanded.
  Info c;
  c.prefix = a.prefix;
  c.suffix = a.suffix;
  c.required = a.required;
  return c;
}

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Patterns name code points while the search compares bytes, so the code point is encoded first:
// 0xE9 becomes the two bytes 0xC3 0xA9. The caller has already refused values above 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// A recursive-descent reading of RE2's syntax that gives up (failed) on
// anything it is not sure of.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  std::optional<Info> whole() {
    Info info = alternation(0);
    // Input left over means that the top level stopped at a ")" with no group open.
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return info;
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  char peek() const { return p_[i_]; }

  // The Info returned is only a placeholder; callers look at failed_ before they use a result.
  Info fail() {
    failed_ = true;
    return unknown();
  }

  Info alternation(int depth) {
    // Each nested group adds one to depth and several stack frames, so this bounds the recursion.
    // A hundred nested parentheses stop here and give no literal.
    if (depth > kMostDepth) return fail();
    Info left = concatenation(depth);
    while (!failed_ && !at_end() && peek() == '|') {
      ++i_;
      left = alternate(left, concatenation(depth));
    }
    return left;
  }

  Info concatenation(int depth) {
    // Both "|" and ")" end the run without being consumed: alternation takes the first, and group
    // or whole checks the second.
    Info acc = empty_width(true);
    while (!failed_ && !at_end() && peek() != '|' && peek() != ')') {
      std::optional<Info> a = atom(depth);
      if (failed_) return unknown();
      if (!a) continue;  // a flag setting: nothing to match
      Info piece = repetitions(std::move(*a));
      if (failed_) return unknown();
      acc = concat(acc, piece);
    }
    return acc;
  }

  // A "{n}", "{n,}" or "{n,m}" at i_ (RE2 reads any other "{" as a literal).
  bool repeat_braces(size_t& end, int& min, int& max) const {
    // j moves ahead on its own and i_ is untouched, so after a refusal the caller can still read
    // the "{" as a plain character. "a{,3}" fails at the missing first number and is literal
    // throughout.
    size_t j = i_ + 1;
    auto number = [&](int& out) {
      const size_t from = j;
      long v = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && v < 100000) v = v * 10 + (p_[j++] - '0');
      // The digit loop stops once v has six digits, so the value fits an int. A seventh digit is
      // then found where "}" or "," should be, and the braces are refused.
      out = static_cast<int>(v);
      return j > from;
    };
    if (!number(min)) return false;
    max = min;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      if (j < p_.size() && p_[j] == '}') {
        max = -1;
      } else if (!number(max)) {
        return false;
      }
    }
    if (j >= p_.size() || p_[j] != '}') return false;
    end = j + 1;
    return true;
  }

  Info repetitions(Info a) {
    while (!at_end()) {
      const char c = peek();
      int min = 0, max = 0;
      if (c == '*') {
        min = 0, max = -1;
        ++i_;
      } else if (c == '+') {
        min = 1, max = -1;
        ++i_;
      } else if (c == '?') {
        min = 0, max = 1;
        ++i_;
      } else if (c == '{') {
        size_t end = 0;
        // Leaving the loop with i_ on the "{" makes concatenation read it as the next atom.
        if (!repeat_braces(end, min, max)) break;
        i_ = end;
      } else {
        break;
      }
      if (!at_end() && peek() == '?') ++i_;  // non-greedy: the same strings
      a = repeat(a, min, max);
    }
    return a;
  }

  // One character at i_, as its UTF-8 bytes.
  std::string take_char() {
    const auto lead = static_cast<unsigned char>(p_[i_]);
    // The lead byte tells the length of the character. It is clipped to what remains, so a
    // sequence broken off at the end of the pattern does not run past it.
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    n = std::min(n, p_.size() - i_);
    std::string out(p_.substr(i_, n));
    i_ += n;
    return out;
  }

  Info character(std::string bytes) {
    // Under case folding only bytes without a case stand for themselves.
    if (fold_ && (bytes.size() > 1 || is_ascii_letter(static_cast<unsigned char>(bytes[0])))) return unknown();
    return literal(std::move(bytes));
  }

  // Skips a character class starting at i_ ('[').
  void skip_class() {
    // Only the end of the class matters, as its contents are never turned into facts. A "]"
    // directly after "[" or "[^" is a member, so in "[]a]bc" the class closes at the second one.
    ++i_;
    if (!at_end() && peek() == '^') ++i_;
    if (!at_end() && peek() == ']') ++i_;
    while (!at_end() && peek() != ']') {
      if (p_.substr(i_).starts_with("[:")) {
        const size_t close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) {
          fail();
          return;
        }
        i_ = close + 2;
      } else if (peek() == '\\') {
        ++i_;
        if (at_end()) {
          fail();
          return;
        }
        const char e = peek();
        if ((e == 'p' || e == 'P' || e == 'x') && i_ + 1 < p_.size() && p_[i_ + 1] == '{') {
          const size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) {
            fail();
            return;
          }
          i_ = close + 1;
        } else if (e == 'x') {
          // Steps over the x and two digits. This may go past the end, which at_end accepts and
          // the check after the loop turns into a failure.
          i_ += 3;
        } else if (e == 'p' || e == 'P') {
          i_ += 2;
        } else if (e >= '0' && e <= '7') {
          fail();  // octal: its length is not worth knowing
          return;
        } else {
          take_char();
        }
      } else {
        take_char();
      }
    }
    if (at_end()) {
      fail();
      return;
    }
    ++i_;
  }

  // The escape after a backslash at i_ - 1.
  Info escape() {
    if (at_end()) return fail();
    const char e = peek();
    switch (e) {
      case 'A':
      case 'z':
      case 'b':
      case 'B': ++i_; return empty_width(false);
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'C': ++i_; return unknown();
      case 'p':
      case 'P':
        ++i_;
        if (!at_end() && peek() == '{') {
          const size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) return fail();
          i_ = close + 1;
        } else if (!at_end()) {
          take_char();
        }
        return unknown();
      case 'a': ++i_; return character("\a");
      case 'f': ++i_; return character("\f");
      case 't': ++i_; return character("\t");
      case 'n': ++i_; return character("\n");
      case 'r': ++i_; return character("\r");
      case 'v': ++i_; return character("\v");
      case 'x': {
        ++i_;
        uint32_t cp = 0;
        if (!at_end() && peek() == '{') {
          ++i_;
          size_t digits = 0;
          // Eight hexadecimal digits fill cp exactly, so it cannot overflow before the range
          // check.
          while (!at_end() && hex_value(peek()) >= 0 && digits < 8) {
            cp = cp * 16 + static_cast<uint32_t>(hex_value(peek()));
            ++i_, ++digits;
          }
          if (at_end() || peek() != '}' || digits == 0 || cp > 0x10FFFF) return fail();
          ++i_;
        } else {
          if (i_ + 2 > p_.size() || hex_value(p_[i_]) < 0 || hex_value(p_[i_ + 1]) < 0) return fail();
          cp = static_cast<uint32_t>(hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1]));
          i_ += 2;
        }
        std::string bytes;
        append_utf8(bytes, cp);
        return character(std::move(bytes));
      }
      case 'Q': {
        ++i_;
        size_t end = p_.find("\\E", i_);
        if (end == std::string_view::npos) end = p_.size();
        Info acc = empty_width(true);
        while (i_ < end) acc = concat(acc, character(take_char()));
        if (end < p_.size()) i_ = end + 2;
        return acc;
      }
      default: break;
    }
    const auto u = static_cast<unsigned char>(e);
    // An escaped letter or digit that no case above took has a special meaning or none, so it is
    // not read as itself.
    if (u < 0x80 && !std::isalnum(u)) {  // punctuation, and "\_", stand for themselves
      ++i_;
      return character(std::string(1, e));
    }
    return fail();  // octal or back references, or what RE2 refuses
  }

  // One atom; nullopt for a flag setting "(?i)" (no text).
  std::optional<Info> atom(int depth) {
    const char c = peek();
    switch (c) {
      case '(': return group(depth);
      // "(?i)" alone changes fold_ for what follows, so group may return without a piece.
      case '^':
      case '$': ++i_; return empty_width(false);
      case '.': ++i_; return unknown();
      case '[': skip_class(); return unknown();
      case '\\': ++i_; return escape();
      case '*':
      case '+':
      case '?': return fail();
      default: return character(take_char());
    }
  }

  std::optional<Info> group(int depth) {
    ++i_;  // '('
    // A flag set inside a group ends with it: "(?i:ab)cd" folds "ab" but still yields "cd".
    const bool outer_fold = fold_;
    if (!at_end() && peek() == '?') {
      ++i_;
      if (!at_end() && peek() == 'P') {
        ++i_;
        if (at_end() || peek() != '<') return fail();
        const size_t close = p_.find('>', i_);
        if (close == std::string_view::npos) return fail();
        i_ = close + 1;
      } else if (!at_end() && peek() == ':') {
        ++i_;
      } else {
        bool negate = false;
        // Starts from the current setting, so flags without an i, such as "(?s)", leave folding as
        // it was. A "-" turns off the flags after it, which makes "(?-i)" end folding.
        bool fold = fold_;
        while (!at_end() && peek() != ')' && peek() != ':') {
          const char f = peek();
          if (f == '-') {
            negate = true;
          } else if (f == 'i') {
            fold = !negate;
          } else if (f != 'm' && f != 's' && f != 'U') {
            return fail();
          }
          ++i_;
        }
        if (at_end()) return fail();
        if (peek() == ')') {  // for the rest of the enclosing group
          ++i_;
          fold_ = fold;
          // Returns before the restore at the end of this method, so the new setting lasts until
          // the enclosing group restores its own.
          return std::nullopt;
        }
        ++i_;  // ':'
        fold_ = fold;
      }
    }
    Info inner = alternation(depth + 1);
    fold_ = outer_fold;
    if (failed_ || at_end() || peek() != ')') return fail();
    ++i_;
    return inner;
  }

  std::string_view p_;
  size_t i_ = 0;
  bool fold_ = false;
  bool failed_ = false;
};

// How common a byte is in source code and text, roughly (higher: more
// common), so that the searched byte of a literal is a rare one.
int commonness(unsigned char b) {
  // Ordered from frequent to rare, so the position in the string is the penalty: "e" scores 250
  // and "q", at index 24, scores 154, below the 160 of "_".
  static const char* const kLetters = "etaoinsrhldcumfpgwybvkxjqz";
  if (b == ' ' || b == '\n') return 255;
  if (b >= 'a' && b <= 'z') return 250 - static_cast<int>(std::strchr(kLetters, b) - kLetters) * 4;
  if (b >= 'A' && b <= 'Z') return 140 - static_cast<int>(std::strchr(kLetters, b | 0x20) - kLetters) * 3;
  if (b >= '0' && b <= '9') return 150;
  if (b == '\t') return 200;
  // strchr also finds the terminating zero, so a zero byte is excluded here and falls to the
  // control bytes below.
  if (std::strchr("(),;.=\"'_-/:{}*", b) != nullptr && b != 0) return 160;
  if (b < 0x20 || b == 0x7F) return 5;
  if (b >= 0x80) return 30;
  return 60;
}

}  // namespace

RequiredLiteral required_literal(std::string_view pattern) {
  if (pattern.size() > kMostPatternBytes) return {};
  Reader reader(pattern);
  const std::optional<Info> info = reader.whole();
  if (!info) return {};
  RequiredLiteral out;
  out.text = info->required;
  // All conditions are needed: pure rules out anchors, and a single exact string equal to the text
  // rules out alternatives. The empty pattern passes with an empty text.
  out.whole = info->pure && info->exact && info->exact->size() == 1 && info->exact->front() == out.text;
  return out;
}

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)) {
  // Higher than any score, so the first byte is taken to begin with. The strict comparison then
  // keeps the earliest of equally rare bytes; for "_q_q" that is offset 1.
  int best = 1000;
  for (size_t k = 0; k < literal_.size(); ++k) {
    const int c = commonness(static_cast<unsigned char>(literal_[k]));
    if (c < best) {
      best = c;
      rare_ = k;
    }
  }
}

size_t LiteralFinder::find(std::string_view text, size_t from) const {
  const size_t n = literal_.size();
  if (n == 0) return from <= text.size() ? from : std::string_view::npos;
  // The size is compared first so that the subtraction cannot wrap below zero.
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  const char* base = text.data();
  const char rare = literal_[rare_];
  const char* p = base + from + rare_;
  // Looking for "_q_q" in "xx_q_q" from 0, p starts at offset 1 and last is 3. memchr meets the q
  // at 3, so the candidate starts at 2 and the comparison confirms it.
  const char* last = base + (text.size() - n) + rare_;  // the last place the rare byte can be
  while (p <= last) {
    const void* hit = std::memchr(p, rare, static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return std::string_view::npos;
    const char* start = static_cast<const char*>(hit) - rare_;
    if (std::memcmp(start, literal_.data(), n) == 0) return static_cast<size_t>(start - base);
    // Moves one byte past the hit, not a whole literal, so that overlapping candidates are not
    // missed.
    p = static_cast<const char*>(hit) + 1;
  }
  return std::string_view::npos;
}

}  // namespace agent::tools::files::grep
