/*
 * Takes skill paths and skill text apart by looking at the strings alone, without touching the
 * disk.
 */
#include "agent/skills/skill.h"

namespace agent::skills {

std::optional<std::filesystem::path> skill_disk_root(std::string_view path) {
  if (path.find("://") != std::string_view::npos || path.starts_with("internal:")) return std::nullopt;
  const std::filesystem::path p(path);
  if (!p.has_relative_path() || !p.has_filename()) return std::nullopt;
  return p.parent_path();
}

std::optional<FrontmatterSplit> split_frontmatter(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  if (!text.starts_with("---")) return std::nullopt;
  const std::string_view rest = text.substr(3);
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  // Steps over the line break and three dashes of the closing marker. With the single line "name:
  // x" between the markers, close is 8 and the body starts at 12, less one line break.
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return FrontmatterSplit{rest.substr(0, close), body};
}

}  // namespace agent::skills
