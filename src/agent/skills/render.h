// The loaded-skill document: a skill's body inside a <skill> element with its
// name and version and, for a skill on disk, where its files are. Reads the
// skill directory (blocking); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::skills::render {

// "&" "<" ">" escaped, in that order; quotes stay.
std::string xml_escape(std::string_view text);

// Relative file paths under the directory ("/"-separated, byte order), at
// most `limit`; `cut` when more were found. Hidden entries, top-level
// SKILL.md and .nivra-version, top-level evals/ and office/schemas/ are left out.
struct SkillResources {
  std::vector<std::string> files;
  bool cut = false;
};
SkillResources list_skill_resources(const std::filesystem::path& directory, size_t limit);

// An empty version means none is known.
std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<std::filesystem::path>& directory);

}  // namespace agent::skills::render
