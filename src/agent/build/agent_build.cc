#include "agent/build/agent_build.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "agent/build/reasoning.h"
#include "agent/pii/reveal_hook.h"
#include "agent/tools/collab/register.h"
#include "agent/tools/desktop/register.h"
#include "agent/tools/files/register.h"
#include "agent/tools/frame/tool_traits.h"
#include "agent/tools/frame/toolset.h"
#include "agent/tools/shell/register.h"
#include "agent/tools/skills/register.h"
#include "agent/turn_recovery/final_turn.h"
#include "agent/turn_recovery/turn_recovery.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "project_fs/workspace_root.h"
#include "skills/render.h"
#include "skills/search.h"
#include "skills/skill_file.h"
#include "telemetry/log.h"

namespace agent::build {
namespace {

const telemetry::Logger log{"agent::build"};

constexpr std::string_view kNoSessionScratch = "no-session";
constexpr std::string_view kNoBrowserHost =
    "no browser MCP transport: local host not found (BROWSER_MCP_* or ~/.nivra/browser-mcp.json)";

std::string_view file_access_name(session::FileAccess access) {
  switch (access) {
    case session::FileAccess::Write: return "Write";
    case session::FileAccess::ReadOnly: return "ReadOnly";
    case session::FileAccess::UploadsOnly: return "UploadsOnly";
  }
  return "Write";
}

std::vector<std::string> mcp_guides(const std::vector<skills::Skill>& skills) {
  std::vector<std::string> guides;
  for (const skills::Skill& skill : skills) {
    if (prompt::is_mcp_guide(skill.name, base::make_valid_utf8(skill.path))) guides.push_back(skill.name);
  }
  return guides;
}

// The PII hook's spans, recorded on the run's trace.
class SpansOnTrace final : public pii::TraceSpans {
 public:
  explicit SpansOnTrace(trace::RunTrace trace) : trace_(std::move(trace)) {}

  std::unique_ptr<Span> span(std::string_view kind, std::string_view name) override {
    return std::make_unique<GuardedSpan>(trace_.span(kind, name));
  }

 private:
  class GuardedSpan final : public Span {
   public:
    explicit GuardedSpan(trace::SpanGuard guard) : guard_(std::move(guard)) {}
    void meta(std::string_view key, uint64_t value) override { guard_.meta(key, value); }
    void set_error(std::string text) override { guard_.fail(std::move(text)); }

   private:
    trace::SpanGuard guard_;
  };

  trace::RunTrace trace_;
};

struct BuildState {
  AgentBuild build;
  tools::skills::SkillList skills;  // the run's, as the build found them
  sandbox::Sandbox sandbox;
  const config::Config& config;
  tools::ToolState tool_state;
  uint64_t max_file_size = kDefaultMaxFileSize;
  tools::Toolset toolset;

  void add_context(ToolPtr context) {
    if (context) toolset.add(std::move(context));
  }

  // The given tool of that name, moved out of the record; none when absent.
  ToolPtr take(std::string_view name) {
    for (ToolPtr& tool : build.tools) {
      if (tool && tool->name() == name) return std::move(tool);
    }
    return nullptr;
  }
};

// The families whose tools need what only the build has, made into the run's
// one list beside the others: the file tools over the root and the run's
// read tracking; bash on a copy of the run's sandbox, whose jail keeps a
// read-only session's working directory read-only (the run orchestration
// names the project; otherwise it is the root), which is what lets bash stay
// in it; search_skills over the catalog index under the workspace root and
// the load_skill the runner gave, else the plain one over the run's skills.
void make_build_tools(BuildState& state) {
  AgentBuild& b = state.build;
  tools::append(b.tools, tools::files::make_files_tools(
                             {base::make_valid_utf8(b.root.string()), state.tool_state, state.max_file_size}));
  tools::shell::ShellContext shell{state.sandbox, b.root};
  if (b.file_access == session::FileAccess::ReadOnly && !shell.sandbox.read_only_project) {
    shell.sandbox.read_only_project = b.root;
  }
  tools::append(b.tools, tools::shell::make_shell_tools(shell));
  const std::filesystem::path index =
      project_fs::default_workspace_root() / "skills" / "__builtin" / std::string(::skills::search::kIndexFile);
  auto given = std::dynamic_pointer_cast<tools::skills::LoadSkillTool>(state.take("load_skill"));
  tools::append(b.tools, tools::skills::make_skills_tools({index, std::move(given), state.skills}));
}

// One row of a mode's order: a tool of the run's list by its name.
struct Row {
  std::string_view name;
};

// The full mode's registration order, which is also the order of the tool
// names in the system prompt; the surfaces' dispatchers last. The filters
// follow, then kAfterFilters.
constexpr Row kFullModeOrder[] = {
    {"search_skills"},
    {"load_skill"},
    {"run_tool"},
    {"tool_search"},
    {"get_trigger_schema"},
    {"search_connectors"},
    {"suggest_connectors"},
    {"read"},
    {"write"},
    {"edit"},
    {"grep"},
    {"find_files"},
    {"list_dir"},
    {"bash"},
    {"todo"},
    {"update_project_instructions"},
    {"suggest_action"},
    {"save_skill"},
    {"ask"},
    {"chrome"},
    {"search_memory"},
    {"webfetch"},
    {"websearch"},
    {"generate_image"},
    {"workspace"},
    {"project_chat"},
    {"channels"},
    {"schedules"},
    {"git_project"},
    {"flows"},
    {"canvas"},
    {"browser"},
    {"computer"},
};
// After the filters, so no allow-list or access mode removes it.
constexpr Row kAfterFilters[] = {{"dispatch_subagents"}};

constexpr Row kOnboardingOrder[] = {
    {"ask"},      {"search_connectors"}, {"suggest_connectors"},
    {"run_tool"}, {"tool_search"},       {"save_project_instructions"},
};

constexpr Row kFileToolsOrder[] = {
    {"read"},     {"write"},    {"edit"},      {"grep"},           {"find_files"},
    {"list_dir"}, {"webfetch"}, {"websearch"}, {"generate_image"},
};

void register_row(BuildState& state, const Row& row) {
  if (ToolPtr tool = state.take(row.name); tool && (!state.build.slack || tools::traits_of(row.name).in_slack)) {
    state.add_context(std::move(tool));
  }
}

// Whether some mode's order names the tool.
bool named_by_a_mode(std::string_view name) {
  for (std::span<const Row> order : {std::span<const Row>(kFullModeOrder), std::span<const Row>(kAfterFilters),
                                     std::span<const Row>(kOnboardingOrder), std::span<const Row>(kFileToolsOrder)}) {
    for (const Row& row : order) {
      if (row.name == name) return true;
    }
  }
  return false;
}

template <size_t N>
void register_rows(BuildState& state, const Row (&rows)[N]) {
  for (const Row& row : rows) register_row(state, row);
}

// The surfaces' dispatchers, made by the desktop family's makers into the
// run's one list once each host's listing is in: what a host lists is known
// only by asking it. A surface without a host has no tool.
runtime::Task<void> make_browser_tool(BuildState& state) {
  std::shared_ptr<tools::desktop::BrowserHost> host = state.build.browser_host;
  if (!host) {
    log.debug("browser MCP tools unavailable", {{"error", kNoBrowserHost}});
    co_return;
  }
  auto listed = co_await host->list_tools();
  if (!listed) {
    log.warn("browser MCP ListTools failed; using embedded catalog for skill", {{"error", listed.error().to_string()}});
  } else if (listed->empty()) {
    log.warn("browser MCP ListTools returned empty; using embedded catalog for skill");
  } else {
    log.info("registered browser MCP dispatcher",
             {{"catalog", host->catalog_version()}, {"host_tools", listed->size()}});
  }
  tools::desktop::BrowserSurface surface{host, state.build.vision, base::make_valid_utf8(state.build.root.string())};
  tools::append(state.build.tools, tools::desktop::make_browser_tools(std::move(surface)));
  log.debug("registering browser MCP dispatcher on agent", {{"count", 1}});
}

runtime::Task<void> make_computer_tool(BuildState& state) {
  std::shared_ptr<tools::desktop::ComputerHost> host = state.build.computer_host;
  if (!host) {
    // No computer-use host can be reached from this process: no dispatcher
    // to hand catalog actions to, so the run goes without the tool.
    log.debug("computer MCP tools unavailable", {{"error", "no computer-use host in this process"}});
    co_return;
  }
  auto listed = co_await host->list_tools();
  if (!listed) {
    log.info("computer MCP host unavailable at run start; using catalog actions",
             {{"error", listed.error().to_string()}});
  } else if (listed->empty()) {
    log.warn("computer MCP tools/list returned no allowlisted tools; using catalog actions");
  } else {
    log.info("registered computer MCP dispatcher (live tools/list filtered by allowlist)",
             {{"count", listed->size()}, {"allowlist", host->allowlist_version()}});
  }
  tools::desktop::ComputerSurface surface{host, std::move(listed), state.build.vision};
  tools::append(state.build.tools, tools::desktop::make_computer_tools(std::move(surface)));
  log.debug("registering computer MCP dispatcher on agent", {{"count", 1}});
}

void apply_filters(BuildState& state) {
  const AgentBuild& b = state.build;
  if (!b.vision) {
    const size_t dropped = state.toolset.retain([](const std::string& name) { return !tools::needs_vision(name); });
    if (dropped > 0) log.debug("omitted vision-required tools (model lacks image input)", {{"dropped", dropped}});
  }
  if (b.file_access) {
    // bash may stay in a read-only session only where the jail binds the
    // root read-only; register_bash gave it such a sandbox.
    const bool jailed = state.sandbox.can_enforce_os_jail();
    const session::FileAccess access = *b.file_access;
    state.toolset.retain([&](const std::string& name) {
      if (access == session::FileAccess::Write) return true;
      switch (tools::traits_of(name).files) {
        case tools::FileUse::None: return true;
        case tools::FileUse::Writes: return false;
        case tools::FileUse::Runs: return access == session::FileAccess::ReadOnly && jailed;
      }
      return true;
    });
    log.debug("applied context file access to toolset",
              {{"access", telemetry::Bare{std::string(file_access_name(access))}}, {"bash_jailed", jailed}});
  }
}

prompt::PreambleContext preamble_context(const AgentBuild& b, std::vector<std::string> tool_names,
                                         std::vector<std::string> guides, std::string context, std::string today,
                                         std::string cwd) {
  prompt::PreambleContext ctx;
  ctx.tools = std::move(tool_names);
  ctx.slack = b.slack;
  ctx.unattended = b.unattended;
  ctx.file_access = prompt::file_access_key(b.file_access);
  ctx.mcp_connected = b.mcp_connected;
  ctx.mcp_unavailable = b.mcp_unavailable;
  ctx.mcp_guides = std::move(guides);
  ctx.connections_failed = b.connections_failed;
  ctx.vision = b.vision;
  ctx.context = std::move(context);
  ctx.today = std::move(today);
  ctx.cwd = std::move(cwd);
  return ctx;
}

// The rendered preamble, then the summary of the earlier conversation. A
// template that does not render leaves the run without its standard body
// rather than without an agent.
std::string system_prompt(const AgentBuild& b, const prompt::PreambleContext& ctx,
                          const std::vector<::skills::Skill>& skills) {
  std::string text;
  if (auto rendered = prompt::render_preamble(b.system_prompt_override, ctx)) {
    text = std::move(*rendered);
  } else {
    log.error("system prompt did not render", {{"error", rendered.error().to_string()}});
  }
  text += ::skills::render::render_skills_block(skills);
  if (b.previous_summary) text += prompt::summary_block(*b.previous_summary);
  return text;
}

// The run's skills: as given, else those of the given or configured
// directories.
tools::skills::SkillList skills_of_run(const AgentBuild& b, const config::Config& config) {
  if (b.skills) return b.skills;
  const std::vector<std::filesystem::path> dirs =
      b.skill_dirs ? *b.skill_dirs : config.skill_dirs.value_or(std::vector<std::filesystem::path>{});
  return std::make_shared<const std::vector<::skills::Skill>>(::skills::load_skills(dirs));
}

// The spec's model, request settings and hook stack, bottom first: vision
// request, turn recovery, trace, personal data, steering, final turn.
llm::AgentSpec spec_with_hooks(const AgentBuild& b, vision::VisionExpandingModel model, const config::Config& config) {
  llm::AgentSpec spec;
  spec.model = model.inner;
  llm::AgentSettings& settings = spec.settings;
  spec.hooks.push_back(model.hook());
  spec.hooks.push_back(std::make_shared<turn_recovery::TurnRecoveryHook>());
  settings.max_tokens = b.max_tokens.value_or(config.max_output_tokens.value_or(kDefaultMaxTokens));
  if (b.trace) spec.hooks.push_back(std::make_shared<trace::RunTrace>(*b.trace));
  if (b.pii_client) {
    std::shared_ptr<pii::TraceSpans> spans;
    if (b.trace) spans = std::make_shared<SpansOnTrace>(*b.trace);
    spec.hooks.push_back(std::make_shared<pii::PiiRevealHook>(*b.pii_client, std::move(spans)));
  }
  if (b.steering) spec.hooks.push_back(b.steering);
  const uint64_t turns = b.max_turns.value_or(b.turn_budget);
  settings.turn_limit =
      turns > std::numeric_limits<uint64_t>::max() - 2 ? std::numeric_limits<uint64_t>::max() : turns + 2;
  spec.hooks.push_back(
      std::make_shared<turn_recovery::FinalTurnHook>(turn_recovery::last_turn_for_limit(settings.turn_limit)));
  if (b.temperature || config.temperature) {
    settings.temperature = std::clamp(b.temperature ? *b.temperature : *config.temperature, 0.0, 2.0);
  }
  if (auto params = reasoning::reasoning_params(b.thinking, b.reasoning_effort, b.reasoning_style,
                                                config.default_reasoning_effort)) {
    log.debug("enabling thinking mode", {{"params", base::to_compact(*params)}});
    settings.additional_params = std::move(*params);
  }
  return spec;
}

// The mode's tools from the run's list, in the mode's order, behind the gate.
void register_in_mode_order(BuildState& state, BuildMode mode) {
  const AgentBuild& b = state.build;
  switch (mode) {
    case BuildMode::Onboarding:
      register_rows(state, kOnboardingOrder);
      log.debug("onboarding: registering ask, connectors, run_tool and save_project_instructions");
      break;
    case BuildMode::FileTools:
      register_rows(state, kFileToolsOrder);
      log.debug("file_tools_only: registering project file + optional web/image tools");
      break;
    case BuildMode::Full:
      // The allow-list, applied as each tool comes: a tool it drops is not
      // worth gating first. The tools that follow the filters are exempt.
      if (b.tool_allowlist) {
        state.toolset.admit_only([&allowed = *b.tool_allowlist](std::string_view name) {
          return std::find(allowed.begin(), allowed.end(), name) != allowed.end() || tools::traits_of(name).always_kept;
        });
      }
      register_rows(state, kFullModeOrder);
      state.toolset.admit_only({});
      apply_filters(state);
      register_rows(state, kAfterFilters);
      break;
  }
}

// What the families made and no mode takes is a tool nobody could ever
// call: say so rather than lose it without a word.
std::vector<std::string> unordered_tools(const std::vector<ToolPtr>& left) {
  std::vector<std::string> names;
  for (const ToolPtr& tool : left) {
    if (!tool || named_by_a_mode(tool->name())) continue;
    log.warn("tool made but named by no mode's order; dropped", {{"tool", tool->name()}});
    names.emplace_back(tool->name());
  }
  return names;
}

}  // namespace

AgentBuild AgentBuild::defaults() {
  AgentBuild build;
  // The checklist needs nothing of the run; only a Slack conversation goes
  // without it.
  build.tools.push_back(tools::collab::make_todo());
  build.root = project_fs::layout::scratch_dir(project_fs::default_workspace_root()) / std::string(kNoSessionScratch);
  return build;
}

BuildMode mode_of(const AgentBuild& build) {
  if (build.onboarding) return BuildMode::Onboarding;
  if (build.file_tools_only) return BuildMode::FileTools;
  return BuildMode::Full;
}

llm::AgentSpec with_tools(llm::AgentSpec spec, std::vector<llm::ToolPtr> tools) {
  spec.tools = std::move(tools);
  return spec;
}

runtime::Task<BuiltAgent> build_agent(AgentBuild build, sandbox::Sandbox sandbox, vision::VisionExpandingModel model,
                                      const config::Config& config, std::string context) {
  // What the prompt needs, gathered before the hooks take their share.
  const std::string cwd = prompt::preamble_cwd(build.cwd);
  const tools::skills::SkillList run_skills = skills_of_run(build, config);
  const std::vector<std::string> guides = mcp_guides(*run_skills);
  const std::string today = prompt::today_text(std::chrono::system_clock::now());
  llm::AgentSpec spec = spec_with_hooks(build, std::move(model), config);

  BuildState state{std::move(build),
                   run_skills,
                   std::move(sandbox),
                   config,
                   tools::ToolState(config.read_tracking),
                   config.max_file_size.value_or(kDefaultMaxFileSize),
                   tools::Toolset(tools::ToolGate())};
  AgentBuild& b = state.build;
  const BuildMode mode = mode_of(b);
  make_build_tools(state);
  // Only the full mode offers the surfaces, so only it asks their hosts.
  if (mode == BuildMode::Full) {
    if (b.browser_surface) co_await make_browser_tool(state);
    if (b.computer_surface) co_await make_computer_tool(state);
  }
  register_in_mode_order(state, mode);

  BuiltAgent built;
  built.mode = mode;
  built.unordered = unordered_tools(b.tools);
  built.tool_names = state.toolset.names();
  if (mode != BuildMode::FileTools) {
    built.preamble_context = preamble_context(b, built.tool_names, guides, std::move(context), today, cwd);
    spec.settings.preamble = system_prompt(b, *built.preamble_context, *run_skills);
  }
  built.spec = with_tools(std::move(spec), state.toolset.take_tools());
  built.gate = state.toolset.gate();
  co_return built;
}

}  // namespace agent::build
