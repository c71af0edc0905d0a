// The skills of one run and the "load_skills" phase that gathers them: the
// configured and built-in skill directories, the embedded skills of the
// run's tools, the MCP-served skills (with the bodies the history already
// used), the workspace catalog (its versions, its "learned" skills and the
// search index on disk), the catalog skills the history and the prompt's
// references need (downloaded into the cache), and the turn's skill-load
// markers. Nothing here fails the run: each failing step is logged and
// skipped.
//
// Runs on the run's task; its remote calls are awaited one at a time. The
// shared loaded-name set is safe from any thread; the rest is owned by the run.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/prompt/prompt_blocks.h"
#include "agent/tools/skills/load_skill.h"
#include "base/error.h"
#include "config/config.h"
#include "manager/client.h"
#include "proto/workspace_manager.h"
#include "runner/run_kind.h"
#include "runner/run_tools.h"
#include "runner/session_turn.h"
#include "runtime/task.h"
#include "sandbox/sandbox.h"
#include "skills/skill.h"

namespace runner {

using SkillMarkers = std::set<std::string, std::less<>>;

struct RunSkills {
  std::vector<skills::Skill> skills;
  std::vector<std::filesystem::path> skill_dirs;  // the Config's extra directories
  std::filesystem::path builtin_dir;              // the catalog cache and index
  std::map<std::string, std::string> catalog_versions;
  std::vector<agent::prompt::SavedSkill> learned;  // catalog skills of category "learned", by path
  SkillMarkers skill_markers;                      // the session's skill rows and this turn's
  // Handed to the run's load_skill tool, which adds what it loads.
  std::shared_ptr<agent::tools::skills::LoadedSkills> shared_skill_markers =
      std::make_shared<agent::tools::skills::LoadedSkills>();
};

// Where a run's skills live on disk.
struct SkillPlaces {
  std::filesystem::path builtin_dir;  // <workspace root>/skills/__builtin
  std::filesystem::path static_dir;   // STATIC_SKILLS_DIR
  static SkillPlaces defaults();
};

// The load_skills phase. Rewrites the catalog index, downloads the catalog
// skills the history and the prompt name, stores the turn's skill markers,
// strips the skill references from the turn's prompt and adds the turn's
// skill rows to its session.
runtime::Task<RunSkills> load_run_skills(manager::WorkspaceManagerClient client, const config::Config& config,
                                         base::Result<proto::ListSkillsResponse> catalog, SessionTurn& turn,
                                         const RunTools& tools, const RunKind& kind, SkillPlaces places);

// The load_skill tool of a session run outside the runner's own road (a
// sub-agent's child session): markers stored for that session and message,
// catalog skills from the cache under the workspace root, scripts in
// `sandbox`.
agent::tools::skills::LoadSkillTool per_session_load_skill(manager::WorkspaceManagerClient client,
                                                           std::shared_ptr<const std::vector<skills::Skill>> skills,
                                                           std::shared_ptr<agent::tools::skills::LoadedSkills> loaded,
                                                           std::string session_id, std::string message_id,
                                                           sandbox::Sandbox sandbox,
                                                           std::map<std::string, std::string> catalog_versions);

}  // namespace runner
