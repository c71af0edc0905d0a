// The loaded-skill document: a skill's body inside a <skill> element with its
// name and version and, for a skill on disk, where its files are. Reads the
// skill directory (blocking: run it on the blocking pool); safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"
#include "skills/skill_file.h"

namespace skills::render {

// "&" "<" ">" escaped, in that order; quotes stay.
std::string xml_escape(std::string_view text);

// Relative file paths under the directory ("/"-separated, byte order), at
// most `limit`; `cut` when more were found, or entries deeper than 64 levels
// (which are not listed). Hidden entries, top-level SKILL.md and
// .nivra-version, top-level evals/ and office/schemas/ are left out. Links
// to directories of the skill's own tree are followed once each.
struct SkillResources {
  std::vector<std::string> files;
  bool cut = false;
};
SkillResources list_skill_resources(const std::filesystem::path& directory, size_t limit);

// The front matter of the directory's SKILL.md; none when the file cannot
// be read or its front matter is absent or invalid.
std::optional<Frontmatter> directory_frontmatter(const std::filesystem::path& directory);

// The system prompt's skills block: the listed skills (neither catalog
// slugs nor "mcp_" names) by name and description, or the catalog hint when
// only catalog skills are there, or nothing.
std::string render_skills_block(const std::vector<Skill>& skills);

// The version shown is `version`, else the front matter's metadata
// "version" of the directory's SKILL.md; an empty text means none.
std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<std::filesystem::path>& directory);

}  // namespace skills::render
