/*
 * Checks skill names, finds the directory of a skill file and splits its text into front matter
 * and body. The functions keep no state and read no files; they work only on the text passed in.
 */
#include "skills/skill.h"

#include <algorithm>

namespace skills {
namespace {

bool is_lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  constexpr std::string_view kInternal = "__internal_";
  if (name.starts_with(kInternal)) {
    // The prefix alone is no name; after it, underscores and repeated or trailing hyphens are
    // allowed.
    if (name.size() == kInternal.size()) return false;
    return std::all_of(name.begin() + kInternal.size(), name.end(),
                       [](char c) { return is_lower_digit(c) || c == '_' || c == '-'; });
  }
  if (!is_lower_digit(name.front()) || name.back() == '-') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_lower_digit(c) && c != '-') return false;
    if (c == '-' && i > 0 && name[i - 1] == '-') return false;
  }
  return true;
}

std::optional<std::filesystem::path> skill_disk_root(std::string_view path) {
  if (path.find("://") != std::string_view::npos || path.starts_with("internal:")) return std::nullopt;
  const std::filesystem::path p(path);
  // "/" has no relative part and "a/b/" no file name, so neither names a file. A bare "SKILL.md"
  // gives an empty path, not none.
  if (!p.has_relative_path() || !p.has_filename()) return std::nullopt;
  return p.parent_path();
}

std::optional<FrontmatterSplit> split_frontmatter(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  if (!text.starts_with("---")) return std::nullopt;
  const std::string_view rest = text.substr(3);
  // For "---\nname: x\n---\nb" the front matter is "\nname: x", with its leading newline, and the
  // body is "b".
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return FrontmatterSplit{rest.substr(0, close), body};
}

}  // namespace skills
