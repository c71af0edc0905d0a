// The skills of one run: those loaded for the conversation, the markers
// known when the run started, and the set that the run's load_skill tool
// extends while the run goes on. Until skills are loaded from their sources
// a run has none.
//
// The shared marker set is safe from any thread (its own mutex); the rest is
// owned by the run.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "skills/skill.h"
#include "session/session.h"

namespace runner {

using SkillMarkers = std::set<std::string, std::less<>>;

struct RunSkills {
  std::vector<skills::Skill> skills;
  std::filesystem::path builtin_dir;
  SkillMarkers skill_markers;
  std::shared_ptr<session::Guarded<SkillMarkers>> shared_skill_markers =
      std::make_shared<session::Guarded<SkillMarkers>>();
};

}  // namespace runner
