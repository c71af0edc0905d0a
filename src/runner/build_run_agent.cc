// The agent of one run: the build record filled from the run's model, scope,
// skills and kind, and the context text of its system prompt.
#include <memory>
#include <utility>

#include "agent/build/agent_build.h"
#include "agent/build/computer_host.h"
#include "agent/pause_checkpoints.h"
#include "agent/prompt/prompt_blocks.h"
#include "agent/steering/steering.h"
#include "agent/tool_media/hybrid.h"
#include "agent/tool_media/media_port.h"
#include "agent/tools/desktop/computer_gate.h"
#include "agent/tools/collab/register.h"
#include "agent/tools/subagents/dispatch_subagents.h"
#include "agent/tools/integrations/register.h"
#include "agent/tools/canvas/canvas.h"
#include "agent/tools/desktop/browser.h"
#include "agent/tools/desktop/chrome.h"
#include "agent/tools/git_project/git_project.h"
#include "agent/tools/image/generate_image.h"
#include "agent/tools/web/web_tools.h"
#include "agent/trace/run_trace.h"
#include "mcp/desktop_catalogs.h"
#include "mcp/local_http_transport.h"
#include "runner/agent_runner.h"
#include "runner/build_inputs.h"
#include "runner/subagent_runs.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::setup"};

std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

namespace collab = agent::tools::collab;

// The collaboration tools the run may have: the questions and cards need a
// person who can answer, the project tools a project; a restricted run gets
// none of them.
void add_collab_tools(agent::build::AgentBuild& build, const manager::WorkspaceManagerClient& client,
                      const SessionTurn& turn, const BuildInputs& inputs, const RunKind& kind, bool has_project) {
  const bool onboarding = turn.session.onboarding;
  const collab::CollabContext context{client,
                                      {turn.session_id, turn.assistant_id, turn.message_id},
                                      agent::checkpoint::workspace_checkpoints(),
                                      text_or_empty(turn.session.project_id)};
  if (!inputs.restricted) {
    if (kind.interactive) {
      build.ask = collab::make_ask(context, onboarding ? collab::kOnboardingMaxQuestions : collab::kMaxQuestions);
    }
    build.search_memory = collab::make_search_memory(context);
    build.workspace = collab::make_workspace(context, kind.interactive);
  }
  if (inputs.project_chat) build.project_chat = collab::make_project_chat(context);
  if (inputs.channels) build.channels = collab::make_channels(context);
  if (inputs.proposals) {
    collab::ProposalToolSet set = collab::make_proposals(context, has_project);
    build.proposals = agent::build::ProposalTools{has_project, std::move(set.update_project_instructions),
                                                  std::move(set.suggest_action), std::move(set.save_skill)};
  }
  if (inputs.save_project_instructions) {
    build.save_project_instructions = collab::make_save_project_instructions(context);
  }
}

// The sub-agent tool of a parent run: its children work in the run's files,
// jail, skills and file access, and register under the run for stopping.
std::shared_ptr<agent::tools::subagents::DispatchSubagentsTool> make_dispatch_subagents(
    const AgentRunner& runner, const SessionTurn& turn, const ResolvedModel& model, const RunScope& scope,
    const RunSkills& skills) {
  ParentRunContext parent{.client = runner.client(),
                          .parent_session_id = turn.session_id,
                          .parent_message_id = turn.assistant_id,
                          .user_id = turn.user_id,
                          .model_name = turn.model,
                          .model = model.model,
                          .vision = model.supports_vision,
                          .sandbox = scope.sandbox,
                          .root = scope.root,
                          .project_id = turn.session.project_id,
                          .skills = std::make_shared<const std::vector<skills::Skill>>(skills.skills),
                          .skill_dirs = std::nullopt,
                          .catalog_versions = skills.catalog_versions,
                          .file_access = scope.file_access,
                          .config = runner.config(),
                          .aborts = runner.aborts(),
                          .now = {}};
  if (!skills.skill_dirs.empty()) parent.skill_dirs = skills.skill_dirs;
  const config::Config& c = runner.config();
  return std::make_shared<agent::tools::subagents::DispatchSubagentsTool>(
      std::make_shared<SubagentRuns>(std::move(parent)), turn.session_id, turn.assistant_id,
      agent::tools::subagents::SubagentLimits{c.subagent_max_parallelism, c.subagent_max_turns,
                                              c.subagent_wall_clock_secs});
}

namespace integrations = agent::tools::integrations;

// run_tool with a set-up of the connections phase, tool_search with a
// catalog; each connected MCP server is called over its run transport.
// A restricted run gets none of the others; schedules need the chat's
// project, trigger schemas an integration provider, and the connector tools
// a person who can answer and the set-up (after the MCP servers connected:
// the build already holds their names).
void add_integration_tools(agent::build::AgentBuild& build, const manager::WorkspaceManagerClient& client,
                           const SessionTurn& turn, const RunTools& tools, const BuildInputs& inputs,
                           const RunKind& kind, bool has_project) {
  const agent::tools::CardRun run{
      client, {turn.session_id, turn.assistant_id, turn.message_id}, agent::checkpoint::workspace_checkpoints()};
  if (tools.action_catalog) build.tool_search = integrations::make_tool_search(tools.action_catalog);
  if (inputs.restricted) return;
  if (has_project) build.schedules = integrations::make_schedules(run, text_or_empty(turn.session.project_id));
  if (tools.flows) build.flows = integrations::make_flows(client, turn.user_id, turn.session_id);
  if (!tools.integration_actions) return;
  if (tools.flows) {
    std::vector<std::string> providers;
    for (const auto& [provider, actions] : *tools.integration_actions) providers.push_back(provider);
    build.get_trigger_schema = integrations::make_get_trigger_schema(client, std::move(providers));
  }
  if (kind.interactive) {
    std::vector<std::string> unavailable;
    for (const auto& u : build.mcp_unavailable) unavailable.push_back(u.name);
    auto state = std::make_shared<const integrations::ConnectorRunState>(tools.integration_actions.get(),
                                                                         build.mcp_connected, unavailable);
    build.search_connectors = integrations::make_search_connectors(
        client, turn.user_id, text_or_empty(turn.session.project_id), std::move(state));
    build.suggest_connectors = integrations::make_suggest_connectors(run, turn.session.onboarding);
  }
  integrations::RunToolContext context{
      run,
      tools.integrations,
      tools.action_catalog ? tools.action_catalog : std::make_shared<const ActionCatalog>(),
      {},
      tools.disabled_actions};
  for (const auto& server : tools.external_mcp.servers) {
    context.mcp[server.name] = integrations::mcp_call(server.transport, agent::tool_media::mcp_content_to_tool_text);
  }
  build.run_tool = integrations::make_run_tool(std::move(context));
}

// The content tools the manager serves: the web tools and images for every
// run, git_project where the scope is a git project, the canvas where
// canvases are on and the run is not Slack's.
void add_content_tools(agent::build::AgentBuild& build, const manager::WorkspaceManagerClient& client,
                       const SessionTurn& turn, const RunScope& scope, const RunTools& tools) {
  build.webfetch = agent::tools::web::make_webfetch(client, turn.session_id);
  build.websearch = agent::tools::web::make_websearch(client, turn.session_id);
  build.generate_image =
      agent::tools::image::make_generate_image(client, turn.session_id, turn.assistant_id, scope.root);
  if (tools.git_project) {
    build.git_project =
        agent::tools::git_project::make_git_project(client, text_or_empty(turn.session.project_id));
  }
  if (tools.canvas) {
    build.canvas = agent::tools::canvas::make_canvas(
        {scope.root, client, turn.user_id, turn.session.project_id, turn.session_id});
  }
}

// The in-app browser host of this machine, behind the `browser` tool.
class InAppBrowserHost final : public agent::build::BrowserHost {
 public:
  explicit InAppBrowserHost(mcp::SharedTransport transport) : transport_(std::move(transport)) {}

  runtime::Task<base::Result<std::vector<agent::build::ListedTool>>> list_tools() override {
    CO_TRY_ASSIGN(std::vector<mcp::McpToolInfo> listed, co_await transport_->list_tools());
    std::vector<agent::build::ListedTool> tools;
    for (mcp::McpToolInfo& tool : listed) tools.push_back({std::move(tool.name), std::nullopt});
    co_return tools;
  }
  std::string catalog_version() const override { return mcp::catalog::catalog_version(); }
  std::shared_ptr<agent::tools::AgentTool> dispatcher(bool vision, std::string root) override {
    std::optional<std::filesystem::path> upload_root;
    if (!root.empty()) upload_root = std::filesystem::path(root);
    return std::make_shared<agent::tools::desktop::BrowserTool>(transport_, vision, std::move(upload_root),
                                                               agent::tool_media::media_port());
  }

 private:
  mcp::SharedTransport transport_;
};

// The desktop tools: the in-app browser when its host is found here, the
// user's Chrome when the session asks for it.
void add_desktop_tools(agent::build::AgentBuild& build, const manager::WorkspaceManagerClient& client,
                       const SessionTurn& turn, const RunTools& tools, const BuildInputs& inputs) {
  if (tools.browser_use_enabled) {
    if (auto host = mcp::BrowserHostTransport::from_env_or_state_file()) {
      auto transport = std::make_shared<const mcp::McpToolTransport>(
          mcp::McpToolTransport::Variant(std::shared_ptr<mcp::LocalHttpMcpTransport>(std::move(host))));
      build.browser_host = std::make_shared<InAppBrowserHost>(std::move(transport));
    }
  }
  if (tools.chrome && !inputs.restricted) {
    build.chrome = std::make_shared<agent::tools::desktop::ChromeTool>(client, turn.session_id, turn.assistant_id,
                                                                      agent::tool_media::media_port());
  }
}

}  // namespace

std::string run_context_text(const SessionTurn& turn, const RunScope& scope, const BuildInputs& inputs,
                             bool onboarding, const std::vector<agent::prompt::SavedSkill>& learned) {
  const session::Session& s = turn.session;
  std::vector<std::string> parts;
  parts.push_back(agent::prompt::location_line(text_or_empty(s.project_name), text_or_empty(s.project_id),
                                               text_or_empty(s.thread_id)));
  if (inputs.instructions_in_context) {
    std::optional<std::filesystem::path> repository;
    if (scope.is_git_project) repository = scope.root;
    parts.push_back(agent::prompt::project_instructions(text_or_empty(s.project_instructions), repository));
    if (!onboarding) parts.push_back(agent::prompt::learned_skills_block(learned));
  }
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

runtime::Task<agent::build::BuiltAgent> AgentRunner::build_run_agent(const SessionTurn& turn,
                                                                     const ResolvedModel& model,
                                                                     const RunScope& scope, RunTools tools,
                                                                     const RunSkills& skills, const RunKind& kind) {
  const session::Session& s = turn.session;
  const std::optional<std::string> summary = s.compacted_context();
  log.debug("summary: " + (summary ? "Some(" + debug_quoted(*summary) + ")" : std::string("None")));

  const bool has_project = s.project_id && !s.project_id->empty();
  const BuildInputs inputs =
      decide_build_inputs(kind, BuildFacts{s.onboarding, has_project, !turn.message_id.empty(), summary.has_value()});

  agent::build::AgentBuild build = agent::build::AgentBuild::defaults();
  build.root = scope.root;
  build.cwd = scope.root;
  build.turn_budget = inputs.turn_budget;
  if (inputs.prompt == BuiltinPrompt::FlowExecution) {
    build.system_prompt_override = agent::prompt::SystemPromptOverride::flow_execution();
  } else if (inputs.prompt == BuiltinPrompt::Onboarding) {
    build.system_prompt_override = agent::prompt::SystemPromptOverride::onboarding();
  }
  build.skills = std::make_shared<const std::vector<skills::Skill>>(
      inputs.skills_for_model ? skills.skills : std::vector<skills::Skill>{});
  if (inputs.load_skill) {
    auto load = agent::tools::skills::LoadSkillTool::with_persistence(
        std::make_shared<const std::vector<skills::Skill>>(skills.skills), skills.shared_skill_markers, client_,
        turn.session_id, turn.assistant_id);
    load.builtin_skills_dir = skills.builtin_dir;
    load.with_catalog_versions(skills.catalog_versions);
    if (tools.mcp_skills.sources) load.mcp_skills = tools.mcp_skills.sources;
    load.with_project_context(s.project_id, turn.session_id);
    load.sandbox = scope.sandbox;
    build.load_skill = std::make_shared<agent::tools::skills::LoadSkillTool>(std::move(load));
  }
  build.thinking = model.model_type == ModelType::Thinking;
  build.vision = model.supports_vision;
  if (!turn.reasoning_effort.empty()) build.reasoning_effort = turn.reasoning_effort;
  if (!turn.reasoning_param.empty()) build.reasoning_style = turn.reasoning_param;
  build.file_tools_only = inputs.restricted;
  build.slack = kind.slack;
  build.unattended = inputs.unattended;
  // As the connections allow; without a host on this machine the build
  // registers no surface tools either way.
  build.browser_surface = tools.browser_use_enabled;
  build.computer_surface = tools.computer_use_enabled;
  if (tools.computer_use_enabled) {
    // The surface never goes without its gate: app approvals pause the run.
    auto gate = std::make_shared<agent::tools::desktop::ComputerAppGate>(
        client_, agent::tools::RunIds{turn.session_id, turn.assistant_id, turn.message_id},
        agent::checkpoint::workspace_checkpoints());
    build.computer_host = agent::build::computer_host(std::move(gate), agent::tool_media::media_port());
  }
  build.file_access = scope.file_access;
  build.connections_failed = tools.connections_failed;
  build.mcp_connected = std::move(tools.external_mcp.server_names);
  for (auto& u : tools.external_mcp.unavailable) {
    build.mcp_unavailable.push_back({std::move(u.name), std::move(u.reason)});
  }
  if (inputs.summary) build.previous_summary = summary;
  build.trace = turn.trace;
  build.pii_client = client_;
  if (inputs.steering) {
    agent::steering::SteeringHook::Options options;
    options.session_id = turn.session_id;
    options.in_reply_to = turn.message_id;
    options.assistant_id = turn.assistant_id;
    options.person_tokens = s.person_tokens;
    build.steering = std::make_shared<agent::steering::SteeringHook>(client_, std::move(options));
  }

  add_collab_tools(build, client_, turn, inputs, kind, has_project);
  if (inputs.subagents) build.dispatch_subagents = make_dispatch_subagents(*this, turn, model, scope, skills);
  add_integration_tools(build, client_, turn, tools, inputs, kind, has_project);
  add_content_tools(build, client_, turn, scope, tools);
  add_desktop_tools(build, client_, turn, tools, inputs);

  const std::string context = run_context_text(turn, scope, inputs, s.onboarding, skills.learned);
  std::shared_ptr<agent::steering::SteeringHook> steering = build.steering;
  agent::build::BuiltAgent built =
      co_await agent::build::build_agent(std::move(build), scope.sandbox, model.model, config_, context);
  built.steering = std::move(steering);
  log.info("agent built successfully");
  co_return built;
}

}  // namespace runner
