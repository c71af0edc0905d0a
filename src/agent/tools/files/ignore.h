// Ignore rules in the gitignore format: one pattern line (negation,
// directory-only and anchored patterns, "*", "?", "**", character classes,
// backslash escapes), a whole ignore file whose later lines override earlier
// ones, and the include glob of grep (one line, with {a,b} alternatives).
//
// Patterns match paths relative to the directory the rule belongs to,
// components joined with "/", case-sensitively; "*" and "?" never match "/".
// Compiled rules are immutable values: safe to share across threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools::files {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRule {
 public:
  // One line of an ignore file: nullopt-like empty rule for blank and comment
  // lines (is_empty), an error for a line that is not a valid pattern (an
  // unclosed character class). With `braces`, {a,b} lists alternatives.
  static std::expected<IgnoreRule, std::string> parse(std::string_view line, bool braces = false);

  bool is_empty() const { return alternatives_.empty(); }
  bool negated() const { return negated_; }
  bool directory_only() const { return directory_only_; }
  bool anchored() const { return anchored_; }

  // Whether the pattern (negation aside) matches `relative` (no leading or
  // trailing "/"), which is a directory when `is_dir`.
  bool matches(std::string_view relative, bool is_dir) const;

 private:
  std::vector<std::string> alternatives_;  // the glob, once per brace choice
  bool negated_ = false;
  bool directory_only_ = false;
  bool anchored_ = false;
  // A glob that is one literal name or "*" + literal suffix: matched without
  // the general matcher (most ignore lines are one of these).
  enum class Shape { General, Literal, Suffix } shape_ = Shape::General;
};

// The rules of one ignore file, in file order; invalid lines are dropped.
class IgnoreRules {
 public:
  static IgnoreRules parse(std::string_view text);

  // The last matching rule decides: Ignore, or Whitelist for a negated rule.
  IgnoreMatch match(std::string_view relative, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<IgnoreRule> rules_;
};

// Whether `glob` (a gitignore-format glob without the line syntax: no
// negation, no trailing-slash handling) matches `text`, "*" and "?" not
// crossing "/", "**" spanning directories where it stands between slashes.
// An unclosed character class never matches.
bool glob_match(std::string_view glob, std::string_view text);

}  // namespace agent::tools::files
