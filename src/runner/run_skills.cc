/*
 * Gathers the skills of one run into a RunSkills and brings the turn in line with them.
 * load_run_skills drives the helpers in a fixed order: skill list, catalog versions and index,
 * cache refresh for the history, the prompt's references, then the markers. The helpers share the
 * RunSkills and the SessionTurn by reference, and each step may rely on what an earlier one wrote
 * there, above all builtin_dir and catalog_versions. Failed remote calls and a failed index write
 * are logged and the phase goes on. per_session_load_skill stands apart and only assembles a tool
 * from what its caller passes.
 */
#include "runner/run_skills.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "agent/history/skill_expansion.h"
#include "agent/tools/canvas/canvas.h"
#include "agent/tools/desktop/desktop_skills.h"
#include "agent/tools/git_project/git_project.h"
#include "agent/tools/integrations/flows.h"
#include "base/utf8.h"
#include "config/env.h"
#include "mcp/local_http_transport.h"
#include "project_fs/workspace_root.h"
#include "runtime/blocking.h"
#include "skills/cache.h"
#include "skills/embedded.h"
#include "skills/host_deps.h"
#include "skills/refs.h"
#include "skills/search.h"
#include "skills/skill_file.h"
#include "telemetry/log.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

const telemetry::Logger log{"agent::runner::agent_runner::setup"};

// The prompt tags that stand for the canvas, whose skill the run then
// loads at once.
constexpr std::string_view kCanvasTags[] = {"<<build_canvas>>", "<<build_artifact>>"};
// Has to equal the name of the skill that canvas_skill() adds, since preload_canvas_for_tag looks
// it up in run.skills by this string.
constexpr std::string_view kCanvasSkill = "__internal_canvas";

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing.
bool is_a_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Takes its arguments by value, so the coroutine's own frame holds them while the download is
// awaited, whatever the caller does with its copies.
runtime::Task<base::Result<void>> ensure_catalog_skill(std::string path, fs::path root, std::string version,
                                                       manager::WorkspaceManagerClient client) {
  // Arguments named before the await: g++ 12 mishandles temporaries handed to a coroutine there.
  auto ensuring = skills::cache::ensure_skill(std::move(path), std::move(root), std::move(version), std::move(client));
  co_return co_await std::move(ensuring);
}

// Writes the marker to the workspace manager only, as a message of role "skill" under the turn's
// assistant message. The in-memory session is untouched, so callers add the matching row
// themselves.
runtime::Task<base::Result<void>> store_marker(const manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                               std::string content) {
  proto::CreateAssistantMessageRequest request;
  request.set_session_id(turn.session_id);
  request.set_content(std::move(content));
  request.set_parent_message_id(turn.assistant_id);
  request.set_role("skill");
  auto stored = co_await client.create_assistant_message(std::move(request));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const base::Result<void> ok;
  co_return ok;
}

// A path the catalog didn't list gives an empty version, and so does every path when ListSkills
// failed, because the map is then still empty.
std::string version_for(const RunSkills& run, const std::string& path) {
  auto it = run.catalog_versions.find(path);
  return it == run.catalog_versions.end() ? std::string() : it->second;
}

// The catalog's versions and learned skills, and the index rewritten.
runtime::Task<void> refresh_catalog(RunSkills& run, const base::Result<proto::ListSkillsResponse>& catalog) {
  // With no catalog, the versions and learned skills stay empty and the index on disk isn't
  // rewritten, so a search still has the earlier one to read.
  if (!catalog) {
    log.warn("ListSkills failed; catalog search will use any previous on-disk index",
             {{"error", catalog.error().to_string()}});
    co_return;
  }
  for (const proto::SkillCatalogEntry& entry : catalog->skills()) {
    // The trimmed path becomes the map key; version_for looks up by exact match, so stray blanks
    // left in the key would hide the version. Entries with an empty or invalid path are dropped
    // here, though the index below is written from the full list.
    const std::string path(base::trim(entry.path()));
    if (path.empty() || !skills::refs::is_valid_skill_path(path)) continue;
    run.catalog_versions[path] = entry.version();
    if (entry.category() == "learned") run.learned.push_back({path, entry.description()});
  }
  // The description breaks ties between equal names, which keeps the order independent of the
  // catalog's: (b, 1), (a, 2), (a, 1) comes out as (a, 1), (a, 2), (b, 1).
  std::sort(run.learned.begin(), run.learned.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.description < b.description;
  });
  // The closure owns its own path and entries, so the job on the pool's thread shares nothing with
  // run or the catalog.
  auto write = [index = run.builtin_dir / std::string(skills::search::kIndexFile), entries = catalog->skills()] {
    return skills::search::write_catalog_index(index, entries);
  };
  base::Result<void> written;
  // An exception from the pool or the write is turned into a failed Result, so both kinds of
  // failure end in the one warning below and neither stops the run.
  try {
    auto job = runtime::on_blocking_pool(std::move(write));
    written = co_await std::move(job);
  } catch (const std::exception& e) {
    written = base::fail(e.what());
  }
  if (!written) log.warn("failed to write catalog search index", {{"error", written.error().to_string()}});
}

}  // namespace

agent::tools::skills::LoadSkillTool per_session_load_skill(manager::WorkspaceManagerClient client,
                                                           std::shared_ptr<const std::vector<skills::Skill>> skills,
                                                           std::shared_ptr<agent::tools::skills::LoadedSkills> loaded,
                                                           std::string session_id, std::string message_id,
                                                           sandbox::Sandbox sandbox,
                                                           std::map<std::string, std::string> catalog_versions) {
  // session_id is copied here because with_project_context still needs it below, where it is
  // finally moved.
  auto tool = agent::tools::skills::LoadSkillTool::with_persistence(
      std::move(skills), std::move(loaded), std::move(client), session_id, std::move(message_id));
  // The same directory as builtin_dir in SkillPlaces::defaults(); the two have to change together,
  // or this tool would use a different cache from a run set up with the defaults.
  tool.builtin_skills_dir = project_fs::default_workspace_root() / "skills" / "__builtin";
  tool.with_catalog_versions(std::move(catalog_versions));
  tool.with_project_context(std::nullopt, std::move(session_id));
  tool.sandbox = std::move(sandbox);
  return tool;
}

SkillPlaces SkillPlaces::defaults() {
  // Filled by position, builtin_dir first and static_dir second. Both are paths, so a swap would
  // still compile.
  return {project_fs::default_workspace_root() / "skills" / "__builtin", config::env::static_skills_dir()};
}

namespace {

// The embedded skills of the tools this run has (each tool family adds its
// document to the registry; a tool without one adds nothing), then the
// runnable skills shipped beside the agent.
void add_tool_and_shipped_skills(RunSkills& run, const RunTools& tools, const SkillPlaces& places) {
  // The flag alone isn't enough: the browser skill is added only if a host transport can also be
  // obtained from the environment or the state file.
  if (tools.browser_use_enabled && mcp::BrowserHostTransport::from_env_or_state_file()) {
    run.skills.push_back(agent::tools::desktop::browser_use_skill());
  }
  if (tools.computer_use_enabled) run.skills.push_back(agent::tools::desktop::computer_use_skill());
  if (tools.git_project) run.skills.push_back(agent::tools::git_project::git_project_skill());
  if (tools.canvas) run.skills.push_back(agent::tools::canvas::canvas_skill());
  if (tools.flows) run.skills.push_back(agent::tools::integrations::flows_skill());
  if (tools.chrome) run.skills.push_back(agent::tools::desktop::chrome_use_skill());
  // A run without this directory simply gets no shipped skills. Those found are appended after the
  // tools' skills, and nothing here merges entries of equal name.
  if (is_a_directory(places.static_dir)) {
    std::vector<skills::Skill> shipped = skills::load_skills({places.static_dir});
    skills::retain_runnable(shipped);
    for (skills::Skill& skill : shipped) run.skills.push_back(std::move(skill));
  }
}

// The skills the run's MCP servers serve, with the bodies of those the
// session has loaded before.
runtime::Task<void> add_mcp_served_skills(RunSkills& run, const McpServedSkills& mcp, const SessionTurn& turn) {
  if (mcp.skills.empty()) co_return;
  // Works on a copy, as the run's tools are const here and the list is handed over to be filled.
  // Without sources the skills are added just as they were served.
  std::vector<skills::Skill> served = mcp.skills;
  if (mcp.sources) {
    auto filling = mcp.sources->with_loaded_bodies(std::move(served),
                                                   agent::history::unique_skill_marker_names(turn.session.messages));
    served = co_await std::move(filling);
  }
  for (skills::Skill& skill : served) run.skills.push_back(std::move(skill));
}

// The catalog skills the history loaded, cached before the history expands
// them; a failure leaves the cached copy as it is.
runtime::Task<void> refresh_history_skills(const RunSkills& run, const SessionTurn& turn,
                                           const manager::WorkspaceManagerClient& client) {
  for (const session::SessionMessage& row : turn.session.messages) {
    // Skill rows can also hold plain names, such as the canvas marker; only content that passes as
    // a catalog path is sent to the cache.
    if (row.role != session::MessageRole::Skill || !skills::refs::is_valid_skill_path(row.content)) continue;
    std::string path = row.content;
    std::string version = version_for(run, path);
    auto ensuring = ensure_catalog_skill(path, run.builtin_dir, std::move(version), client);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) {
      log.warn("failed to refresh catalog skill cache before history expand",
               {{"skill", path}, {"error", ensured.error().to_string()}});
    }
  }
}

// The skills the prompt names, cached and their markers stored; the prompt
// loses the references. The paths that resolved.
runtime::Task<std::vector<std::string>> resolve_prompt_skill_refs(const RunSkills& run, SessionTurn& turn,
                                                                  const manager::WorkspaceManagerClient& client) {
  // Suppose the prompt names three skills and one can't be cached: requested is 3, resolved is 2,
  // two markers are stored, and the references are still stripped from the whole prompt.
  const std::vector<std::string> requested = skills::refs::parse_skill_refs(turn.prompt);
  std::vector<std::string> resolved;
  for (const std::string& path : requested) {
    std::string version = version_for(run, path);
    auto ensuring = ensure_catalog_skill(path, run.builtin_dir, std::move(version), client);
    auto ensured = co_await std::move(ensuring);
    if (ensured) {
      resolved.push_back(path);
    } else {
      log.warn("failed to resolve prompt skill reference", {{"skill", path}, {"error", ensured.error().to_string()}});
    }
  }
  if (!requested.empty()) {
    log.info("resolved prompt skill references", {{"session_id", turn.session_id},
                                                  {"requested", static_cast<uint64_t>(requested.size())},
                                                  {"resolved", static_cast<uint64_t>(resolved.size())}});
  }
  // A marker that can't be stored is only logged. Its path stays in the result, so this run still
  // gets the session row even though the manager has no record of it.
  for (const std::string& path : resolved) {
    auto storing = store_marker(client, turn, path);
    auto stored = co_await std::move(storing);
    if (!stored)
      log.warn("failed to persist prompt-skill marker", {{"skill", path}, {"error", stored.error().to_string()}});
  }
  turn.prompt = skills::refs::strip_skill_refs(turn.prompt);
  co_return resolved;
}

// A prompt with a canvas tag gets the canvas skill loaded up front, when the
// run has it and has not loaded it yet.
runtime::Task<void> preload_canvas_for_tag(RunSkills& run, SessionTurn& turn,
                                           const manager::WorkspaceManagerClient& client) {
  const bool canvas_tag = std::any_of(std::begin(kCanvasTags), std::end(kCanvasTags),
                                      [&](std::string_view tag) { return turn.prompt.find(tag) != std::string::npos; });
  const bool has_canvas =
      std::any_of(run.skills.begin(), run.skills.end(), [](const skills::Skill& s) { return s.name == kCanvasSkill; });
  // All three conditions must hold; the marker check keeps a session that already loaded the
  // canvas skill from getting a second row. The string_view lookup works without building a string
  // because SkillMarkers compares with std::less<>.
  if (!canvas_tag || !has_canvas || run.skill_markers.contains(kCanvasSkill)) co_return;
  const std::string name(kCanvasSkill);
  auto storing = store_marker(client, turn, name);
  auto stored = co_await std::move(storing);
  if (!stored)
    log.warn("failed to persist preloaded skill marker", {{"skill", name}, {"error", stored.error().to_string()}});
  // Session row and marker are added even when storing failed, so the two agree within this run.
  turn.session.add_message(session::MessageRole::Skill, name, "");
  run.skill_markers.insert(name);
  log.info("preloaded skill for prompt tag", {{"session_id", turn.session_id}, {"skill", name}});
}

}  // namespace

runtime::Task<RunSkills> load_run_skills(manager::WorkspaceManagerClient client, const config::Config& config,
                                         base::Result<proto::ListSkillsResponse> catalog, SessionTurn& turn,
                                         const RunTools& tools, const RunKind& kind, SkillPlaces places) {
  // The turn is read and changed across the awaits below, so the caller has to keep it alive until
  // this task finishes.
  RunSkills run;
  run.skill_dirs = config.skill_dirs.value_or(std::vector<fs::path>{});
  run.skills = skills::load_skills(run.skill_dirs);
  // Runs that aren't interactive get neither the tools' embedded skills nor the shipped ones, only
  // those of the configured directories and the MCP servers. Without the canvas skill in the list,
  // the preload at the end does nothing for them.
  if (kind.interactive) add_tool_and_shipped_skills(run, tools, places);
  co_await add_mcp_served_skills(run, tools.mcp_skills, turn);
  // Must be set before the next three calls: the index is written under it and the cached skills
  // are placed by it.
  run.builtin_dir = places.builtin_dir;
  // Comes before both cache steps, which take their versions from the map it fills.
  co_await refresh_catalog(run, catalog);
  co_await refresh_history_skills(run, turn, client);
  const std::vector<std::string> resolved = co_await resolve_prompt_skill_refs(run, turn, client);

  // Collects the history's markers, trimmed; the set folds a skill loaded several times into one
  // entry.
  for (const session::SessionMessage& row : turn.session.messages) {
    if (row.role == session::MessageRole::Skill) run.skill_markers.insert(std::string(base::trim(row.content)));
  }
  // These rows are added only now, after the history refresh, so skills the prompt has just had
  // cached aren't fetched again as history.
  for (const std::string& path : resolved) {
    turn.session.add_message(session::MessageRole::Skill, path, "");
    run.skill_markers.insert(path);
  }
  // Needs the complete marker set to tell whether the canvas skill was loaded before.
  co_await preload_canvas_for_tag(run, turn, client);

  // Built last, in place of the default set, so that it starts with the history's markers, the
  // prompt's and the canvas one. A name inserted into skill_markers earlier than this reaches the
  // load_skill tool through it.
  run.shared_skill_markers = std::make_shared<agent::tools::skills::LoadedSkills>(run.skill_markers);
  co_return run;
}

}  // namespace runner
