// The context blocks the run orchestration puts into the system prompt: the
// location line, the project instructions and the skills the team saved.
//
// Pure functions, except that project_instructions may read the repository's
// AGENTS.md (blocking; small and bounded). Safe from any thread; never fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::prompt {

// Instructions longer than this many characters are cut, with a marker.
inline constexpr size_t kProjectInstructionsMaxChars = 10'000;
// AGENTS.md is read up to this many bytes: enough for more than the
// characters kept, so a larger file is cut exactly as if read whole.
inline constexpr size_t kAgentsFileMaxBytes = 256 * 1024;
inline constexpr size_t kLearnedSkillsMax = 30;

// "You are working in the project \"{name}\" (project id {id})." and the
// agent thread; empty without a project id. Arguments are trimmed.
std::string location_line(std::string_view project_name, std::string_view project_id, std::string_view agent_thread);

// The project instructions block: from the project's settings text, or,
// when that is blank and a repository root is given, from the root's
// AGENTS.md. Empty when neither has text. The file is read only when it is a
// regular file whose resolved path lies inside the root.
std::string project_instructions(std::string_view settings_text,
                                 const std::optional<std::filesystem::path>& repository_root);

// A skill a member of the workspace saved from an earlier conversation.
struct SavedSkill {
  std::string name;
  std::string description;
};

// The "# Skills your team saved" block over the first 30 entries; empty for
// an empty list.
std::string learned_skills_block(const std::vector<SavedSkill>& skills);

}  // namespace agent::prompt
