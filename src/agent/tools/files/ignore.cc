/*
 * Compiles ignore-file lines and include globs into rules, then decides whether a path matches
 * them. IgnoreRule::parse strips the line syntax step by step, each step working on what the one
 * before left, then expands braces if asked and picks a shape. IgnoreRule::matches takes the last
 * name of the path or all of it and compares it as a plain string where the shape allows,
 * otherwise through glob_match and the recursive wild. IgnoreRules keeps the rules in file order
 * and searches them backwards.
 */
#include "agent/tools/files/ignore.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "base/utf8.h"

namespace agent::tools::files {
namespace {

// Result of matching: Abort stops every backtracking branch (git's wildmatch
// does the same once the text is exhausted under a "*").
enum class M { Match, NoMatch, Abort, AbortToStar };

// The test for c < 0x80 comes before the cast, so the ctype predicates see ASCII values alone and
// "é" is not in [:alpha:]. An unknown name matches no character instead of making the pattern
// invalid.
bool class_name_matches(std::string_view name, char32_t c) {
  auto ascii = [&](auto pred) { return c < 0x80 && pred(static_cast<unsigned char>(c)); };
  if (name == "alnum") return ascii(::isalnum);
  if (name == "alpha") return ascii(::isalpha);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return ascii(::iscntrl);
  if (name == "digit") return ascii(::isdigit);
  if (name == "graph") return ascii(::isgraph);
  if (name == "lower") return ascii(::islower);
  if (name == "print") return ascii(::isprint);
  if (name == "punct") return ascii(::ispunct);
  if (name == "space") return ascii(::isspace);
  if (name == "upper") return ascii(::isupper);
  if (name == "xdigit") return ascii(::isxdigit);
  return false;
}

// Matches the class starting at glob[p] == '['. Sets `end` past the ']' or
// returns nullopt for an unclosed (invalid) class.
std::optional<bool> match_class(std::string_view glob, size_t p, char32_t c, size_t& end) {
  size_t i = p + 1;
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  char32_t prev = 0;
  bool have_prev = false;
  while (i < glob.size()) {
    // A "]" closes the class only after a first member: in "[]]" the first one is the member and
    // the second closes. A leading "!" or "^" leaves `first` set, so "[!]]" works the same way.
    if (glob[i] == ']' && !first) {
      end = i + 1;
      return matched != negate;
    }
    first = false;
    // Without a closing ":]" this falls through and the "[" counts as an ordinary member.
    if (glob[i] == '[' && i + 1 < glob.size() && glob[i + 1] == ':') {
      const size_t close = glob.find(":]", i + 2);
      if (close != std::string_view::npos) {
        if (class_name_matches(glob.substr(i + 2, close - i - 2), c)) matched = true;
        i = close + 2;
        have_prev = false;
        continue;
      }
    }
    // In "[a-c]" the "a" is already in prev when "-" is reached, and "c" becomes the upper end. A
    // "-" standing first or last is a plain member. Clearing have_prev keeps a range's end from
    // starting another, so "[a-c-e]" holds a to c, "-" and "e".
    if (glob[i] == '-' && have_prev && i + 1 < glob.size() && glob[i + 1] != ']') {
      ++i;
      if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
      const char32_t hi = base::decode_utf8(glob, i);
      if (prev <= c && c <= hi) matched = true;
      have_prev = false;
      continue;
    }
    if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
    const char32_t member = base::decode_utf8(glob, i);
    if (member == c) matched = true;
    prev = member;
    have_prev = true;
  }
  return std::nullopt;
}

// git's wildmatch with WM_PATHNAME, over UTF-8 characters for "?" and
// classes.
M wild(std::string_view glob, size_t p, std::string_view text, size_t t) {
  for (; p < glob.size(); ++p) {
    const char g = glob[p];
    // Only a star can match an exhausted text, and starting later would leave even less of it.
    // This also keeps the reads of text[t] below in bounds.
    if (t >= text.size() && g != '*') return M::Abort;
    switch (g) {
      case '\\':
        // A lone backslash at the end of the glob has nothing to escape and matches itself.
        if (p + 1 < glob.size()) ++p;
        if (glob[p] != text[t]) return M::NoMatch;
        ++t;
        break;
      case '?':
        if (text[t] == '/') return M::NoMatch;
        base::decode_utf8(text, t);
        break;
      case '[': {
        // Checked before the class, since a negated one such as "[!a]" would otherwise accept "/".
        if (text[t] == '/') return M::NoMatch;
        size_t after = t;
        const char32_t c = base::decode_utf8(text, after);
        size_t end = 0;
        const auto in = match_class(glob, p, c, end);
        if (!in) return M::Abort;
        if (!*in) return M::NoMatch;
        // One short of the end, because the loop's ++p follows.
        p = end - 1;
        t = after;
        break;
      }
      case '*': {
        const size_t first = p;
        bool match_slash = false;
        if (p + 1 < glob.size() && glob[p + 1] == '*') {
          while (p + 1 < glob.size() && glob[p + 1] == '*') ++p;
          // Stars crowded by other characters act as a single "*": "a**b" matches "axxb" but not
          // "ax/xb".
          const bool slash_before = first == 0 || glob[first - 1] == '/';
          const bool slash_after = p + 1 == glob.size() || glob[p + 1] == '/';
          if (slash_before && slash_after) {
            // "**/" may stand for no directory at all.
            if (p + 1 < glob.size() && wild(glob, p + 2, text, t) == M::Match) return M::Match;
            match_slash = true;
          }
        }
        ++p;  // the pattern after the stars
        if (p == glob.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return M::NoMatch;
          return M::Match;
        }
        if (!match_slash && glob[p] == '/') {
          // One "*" before a "/" spans exactly one directory name.
          const size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return M::NoMatch;
          t = slash + 1;
          // The loop's ++p steps over the "/" in the glob, which was paired with the one found in
          // the text.
          continue;
        }
        for (; t < text.size(); ++t) {
          const M m = wild(glob, p, text, t);
          if (m != M::NoMatch) {
            if (!match_slash || m != M::AbortToStar) return m;
          } else if (!match_slash && text[t] == '/') {
            return M::AbortToStar;
          }
        }
        // What follows the stars needs at least one more character, and none is left.
        return M::Abort;
      }
      default:
        if (g != text[t]) return M::NoMatch;
        ++t;
        break;
    }
  }
  return t == text.size() ? M::Match : M::NoMatch;
}

// Where a class ends does not depend on the character tested, so NUL serves as a probe. Jumping to
// its end keeps the inner "[" of "[[]" from being read as a new class.
bool has_unclosed_class(std::string_view glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
      continue;
    }
    if (glob[i] == '[') {
      size_t end = 0;
      if (!match_class(glob, i, U'\0', end)) return true;
      i = end - 1;
    }
  }
  return false;
}

// {a,b}c -> ac, bc. One level of braces; an unclosed or nested one is an error.
std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view glob) {
  std::vector<std::string> out{std::string()};
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    // The backslash stays in the output because the matcher resolves escapes later.
    if (c == '\\' && i + 1 < glob.size()) {
      for (auto& s : out) s.append(glob.substr(i, 2));
      ++i;
      continue;
    }
    if (c == '[') {
      size_t end = 0;
      // A class is copied whole, so the brace in "[{]" opens no group.
      if (match_class(glob, i, U'\0', end)) {
        for (auto& s : out) s.append(glob.substr(i, end - i));
        i = end - 1;
        continue;
      }
    }
    if (c != '{') {
      for (auto& s : out) s += c;
      continue;
    }
    std::vector<std::string> choices{std::string()};
    size_t j = i + 1;
    for (; j < glob.size() && glob[j] != '}'; ++j) {
      if (glob[j] == '{') return std::unexpected(std::string("nested alternate groups are not allowed"));
      if (glob[j] == '\\' && j + 1 < glob.size()) {
        choices.back().append(glob.substr(j, 2));
        ++j;
      } else if (glob[j] == ',') {
        choices.emplace_back();
      } else {
        choices.back() += glob[j];
      }
    }
    if (j >= glob.size()) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
    // Each group multiplies the results so far: "{a,b}/{c,d}" gives a/c, a/d, b/c and b/d.
    std::vector<std::string> next;
    for (const auto& s : out) {
      for (const auto& choice : choices) next.push_back(s + choice);
    }
    out = std::move(next);
    i = j;
  }
  return out;
}

// Braces need no mention: they are either expanded by now or ordinary characters.
bool is_plain_literal(std::string_view glob) { return glob.find_first_of("*?[\\") == std::string_view::npos; }

}  // namespace

bool glob_match(std::string_view glob, std::string_view text) { return wild(glob, 0, text, 0) == M::Match; }

std::expected<IgnoreRule, std::string> IgnoreRule::parse(std::string_view line, bool braces) {
  IgnoreRule rule;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return rule;
  // Trailing spaces go unless the last one is escaped.
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // An odd run of backslashes escapes the space; an even run is made of escaped backslashes, so
    // the space goes.
    size_t backslashes = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  line = line.substr(0, end);
  if (!line.empty() && line.front() == '!') {
    rule.negated_ = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    size_t backslashes = 0;
    for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 0) {
      rule.directory_only_ = true;
      line.remove_suffix(1);
    }
  }
  // Returns a fresh rule so that a line of only "!" or "/" leaves no flags behind.
  if (line.empty()) return IgnoreRule();
  // Must come after the trailing slash is removed and before the leading one is: "build/" matches
  // at any depth, while "/a.o" is tied to the rule's directory.
  rule.anchored_ = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (has_unclosed_class(line)) return std::unexpected(std::string("unclosed character class; missing ']'"));
  if (braces) {
    TRY_ASSIGN(auto expanded, expand_braces(line));
    rule.alternatives_ = std::move(expanded);
  } else {
    rule.alternatives_.emplace_back(line);
  }
  if (rule.alternatives_.size() == 1) {
    const std::string& g = rule.alternatives_.front();
    if (is_plain_literal(g)) {
      rule.shape_ = Shape::Literal;
    } else if (g.size() > 1 && g[0] == '*' && is_plain_literal(std::string_view(g).substr(1)) && !rule.anchored_) {
      rule.shape_ = Shape::Suffix;
    }
  }
  return rule;
}

bool IgnoreRule::matches(std::string_view relative, bool is_dir) const {
  if (alternatives_.empty()) return false;
  if (directory_only_ && !is_dir) return false;
  std::string_view subject = relative;
  // An unanchored pattern sees just the last name, so "*.o" matches "x/y/a.o" through "a.o".
  if (!anchored_) {
    const size_t slash = relative.rfind('/');
    if (slash != std::string_view::npos) subject = relative.substr(slash + 1);
  }
  switch (shape_) {
    case Shape::Literal: return subject == alternatives_.front();
    case Shape::Suffix: {
      const std::string_view suffix = std::string_view(alternatives_.front()).substr(1);
      return subject.size() >= suffix.size() && subject.ends_with(suffix);
    }
    case Shape::General: break;
  }
  for (const auto& glob : alternatives_) {
    if (glob_match(glob, subject)) return true;
  }
  return false;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  size_t pos = 0;
  // With <=, text ending in a newline, or empty text, yields one last empty line, which parses to
  // an empty rule and is dropped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto rule = IgnoreRule::parse(text.substr(pos, nl - pos));
    if (rule && !rule->is_empty()) out.rules_.push_back(std::move(*rule));
    pos = nl + 1;
  }
  return out;
}

IgnoreMatch IgnoreRules::match(std::string_view relative, bool is_dir) const {
  // Going backwards, the first hit is the last matching rule in the file, so the search can stop
  // there.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->matches(relative, is_dir)) return it->negated() ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace agent::tools::files
