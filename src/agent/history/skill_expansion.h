// Skill rows of a session's history as the model sees them: each distinct
// skill row becomes the skill's loaded-skill document, each body capped at
// 20,000 bytes and all documents of one conversion at 100,000 bytes.
// Reads the skill cache (blocking); runs on the caller's task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "skills/skill.h"

namespace agent::history {

inline constexpr size_t kSkillBodyLimit = 20000;
inline constexpr size_t kSkillDocumentsBudget = 100000;

// The body, or its cut at 20,000 bytes with the cut note (the built-in one
// for names starting "__internal_").
std::string cap_skill_markdown(std::string_view name, std::string_view body);

// The document standing for one skill row. A name with "/" is a catalog path
// read from the cache root; it must stay inside that root (no absolute path,
// no "." or ".." component, no link out), else it is unavailable. Any other
// name is looked up in `skills`.
std::string expand_skill_marker(std::string_view name, const std::vector<skills::Skill>& skills,
                                const std::optional<std::filesystem::path>& skill_cache_root);

// One text per "skill" row, keyed by row index; older documents past the
// total budget become the omitted stub.
std::map<size_t, std::string> expand_skills_for_model(const std::vector<session::SessionMessage>& rows,
                                                      const std::vector<skills::Skill>& skills,
                                                      const std::optional<std::filesystem::path>& skill_cache_root);

// The trimmed, non-empty skill names of the rows, each once, in first order.
std::vector<std::string> unique_skill_marker_names(const std::vector<session::SessionMessage>& rows);

}  // namespace agent::history
