// One parsed skill as a run carries it, and where such a skill lives on
// disk. Plain values; safe to copy and hand across threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skills {

struct Skill {
  std::string name;
  std::string description;
  std::string body;
  std::string path;  // its SKILL.md, or a pseudo-path such as internal://name
  bool operator==(const Skill&) const = default;
};

// The skill name rule: 1 to 64 bytes of lowercase ASCII letters, digits and
// single inner hyphens with a letter or digit first; or "__internal_"
// followed by at least one lowercase letter, digit, "_" or "-".
bool is_valid_skill_name(std::string_view name);

// The directory that holds a skill file; none for paths that are not on disk
// ("://" inside, or an "internal:" start) and for a path that ends in the root.
std::optional<std::filesystem::path> skill_disk_root(std::string_view path);

// Splits a SKILL.md text into its front matter and its body, both slices of
// the input; none when the text has no front matter.
struct FrontmatterSplit {
  std::string_view frontmatter;
  std::string_view body;
};
std::optional<FrontmatterSplit> split_frontmatter(std::string_view text);

}  // namespace skills
