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
#include "agent/tools/canvas/register.h"
#include "agent/tools/collab/register.h"
#include "agent/tools/desktop/browser.h"
#include "agent/tools/desktop/computer_gate.h"
#include "agent/tools/desktop/register.h"
#include "agent/tools/frame/run_context.h"
#include "agent/tools/git_project/register.h"
#include "agent/tools/image/register.h"
#include "agent/tools/integrations/register.h"
#include "agent/tools/skills/register.h"
#include "agent/tools/subagents/register.h"
#include "agent/tools/web/register.h"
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

// Makes an absent text and an empty one look the same, which fits run_context_text, where an empty
// part is dropped.
std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

// The sub-agent tool of a parent run: its children work in the run's files,
// jail, skills and file access, and register under the run for stopping.
agent::tools::subagents::SubagentsChoice subagents_of(const AgentRunner& runner, const SessionTurn& turn,
                                                      const ResolvedModel& model, const RunScope& scope,
                                                      const RunSkills& skills) {
  // The skill list is copied into a shared vector of its own, so the sub-agents do not depend on
  // the caller's RunSkills staying alive. The sandbox, root and file access are the parent's,
  // taken from the same scope the parent's build uses.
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
  // An empty list is passed on as no value at all, not as an empty list. This has to happen before
  // parent is moved into SubagentRuns below.
  if (!skills.skill_dirs.empty()) parent.skill_dirs = skills.skill_dirs;
  const config::Config& c = runner.config();
  return {std::make_shared<SubagentRuns>(std::move(parent)),
          agent::tools::subagents::SubagentLimits{c.subagent_max_parallelism, c.subagent_max_turns,
                                                  c.subagent_wall_clock_secs}};
}

namespace integrations = agent::tools::integrations;

// What the connections phase gave the integration tools; each connected MCP
// server is called over its run transport. The connector tools see the
// servers' names the build already holds.
integrations::IntegrationsChoice integrations_of(const RunTools& tools, const agent::build::AgentBuild& build) {
  // Needs a build that record_for_run has already filled: by then the server names have been moved
  // out of the tools, and only the build still has them.
  integrations::IntegrationsChoice choice;
  choice.action_catalog = tools.action_catalog;
  choice.integration_actions = tools.integration_actions;
  choice.integrations = tools.integrations;
  choice.disabled_actions = tools.disabled_actions;
  // The server entries, with their transports, are still in the tools, because record_for_run
  // moves out only the separate name list and the unavailable entries. Each call is filed under
  // its server's name.
  for (const auto& server : tools.external_mcp.servers) {
    choice.mcp[server.name] = integrations::mcp_call(server.transport, agent::tool_media::mcp_content_to_tool_text);
  }
  // Read from the build and not from tools.external_mcp, whose name list is in a moved-from state
  // at this point.
  choice.mcp_connected = build.mcp_connected;
  // Only the name goes to the connector tools; the reason a server is unavailable stays in the
  // build.
  for (const auto& u : build.mcp_unavailable) choice.mcp_unavailable.push_back(u.name);
  choice.flows = tools.flows;
  return choice;
}

// The in-app browser host of this machine, behind the `browser` tool.
class InAppBrowserHost final : public agent::tools::desktop::BrowserHost {
 public:
  // The transport is shared: the host lists tools over it, and each dispatcher it makes gets the
  // same one.
  explicit InAppBrowserHost(mcp::SharedTransport transport) : transport_(std::move(transport)) {}

  // Asks the host over the transport and keeps just the names of the tools it reports; the second
  // field of each entry is left without a value.
  runtime::Task<base::Result<std::vector<agent::tools::desktop::ListedTool>>> list_tools() override {
    CO_TRY_ASSIGN(std::vector<mcp::McpToolInfo> listed, co_await transport_->list_tools());
    std::vector<agent::tools::desktop::ListedTool> tools;
    for (mcp::McpToolInfo& tool : listed) tools.push_back({std::move(tool.name), std::nullopt});
    co_return tools;
  }
  // Comes from the catalog module and not from the host, so reading the version makes no call over
  // the transport.
  std::string catalog_version() const override { return mcp::catalog::catalog_version(); }
  // An empty root becomes no upload root rather than an empty path, so the browser tool can tell
  // that there is none.
  std::shared_ptr<agent::tools::AgentTool> dispatcher(bool vision, std::string root) override {
    std::optional<std::filesystem::path> upload_root;
    if (!root.empty()) upload_root = std::filesystem::path(root);
    return std::make_shared<agent::tools::desktop::BrowserTool>(transport_, vision, std::move(upload_root),
                                                                agent::tool_media::media_port());
  }

 private:
  mcp::SharedTransport transport_;
};

// The in-app browser surface, when its host is found here.
void add_browser_host(agent::build::AgentBuild& build, const RunTools& tools) {
  // The browser needs both this setting and a host found on the machine. If either is lacking, the
  // function returns with build.browser_host untouched, and that is not treated as an error.
  if (!tools.browser_use_enabled) return;
  if (auto host = mcp::BrowserHostTransport::from_env_or_state_file()) {
    // The host found is wrapped twice, first as one alternative of the general MCP transport and
    // then as the in-app browser host, so the build sees only the BrowserHost interface.
    auto transport = std::make_shared<const mcp::McpToolTransport>(
        mcp::McpToolTransport::Variant(std::shared_ptr<mcp::LocalHttpMcpTransport>(std::move(host))));
    build.browser_host = std::make_shared<InAppBrowserHost>(std::move(transport));
  }
}

}  // namespace

// Collects the location line, the project instructions and the learned skills, then joins the
// parts that have text with a blank line. A restricted run gets the location line alone. The
// onboarding flag is passed separately because the inputs cannot stand in for it: on a scheduled
// run of a set-up thread, save_project_instructions is false although the session is onboarding.
std::string run_context_text(const SessionTurn& turn, const RunScope& scope, const BuildInputs& inputs, bool onboarding,
                             const std::vector<agent::prompt::SavedSkill>& learned) {
  const session::Session& s = turn.session;
  std::vector<std::string> parts;
  parts.push_back(agent::prompt::location_line(text_or_empty(s.project_name), text_or_empty(s.project_id),
                                               text_or_empty(s.thread_id)));
  if (inputs.instructions_in_context) {
    // Stays without a value unless the scope is a git project, so an ordinary directory is not
    // presented as a repository.
    std::optional<std::filesystem::path> repository;
    if (scope.is_git_project) repository = scope.root;
    parts.push_back(agent::prompt::project_instructions(text_or_empty(s.project_instructions), repository));
    // Onboarding leaves the learned skills out of the text, just as skills_for_model keeps the
    // run's skills out of its build.
    if (!onboarding) parts.push_back(agent::prompt::learned_skills_block(learned));
  }
  std::string out;
  for (const std::string& part : parts) {
    // Skipping empty parts keeps the gaps even: with the parts "A", "" and "C" the result is "A",
    // one blank line, then "C", with no gap at the start or the end.
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

namespace {

// The run whose agent is being built: what its phases gave, and what the
// build makes of its kind. Lives on the builder's frame.
struct RunBeingBuilt {
  // The members are references, so this record must not outlive what it points to. Their order
  // matters as well: build_run_agent fills them by position, and record_for_run and make_run_tools
  // unpack them by position, so a new or moved member means changing all three.
  const SessionTurn& turn;
  const ResolvedModel& model;
  const RunScope& scope;
  RunTools& tools;  // the record takes the MCP servers' names out
  const RunSkills& skills;
  const BuildInputs& inputs;
  const RunKind& kind;
  const std::optional<std::string>& summary;
};

// The build record's settings from the run: its model, prompt, mode,
// surfaces, MCP servers, summary and hooks. Takes the MCP servers' names out
// of the run's tools.
agent::build::AgentBuild record_for_run(const manager::WorkspaceManagerClient& client, const RunBeingBuilt& run) {
  // Although run is const, tools can still be changed through it, because the member is a
  // reference to a non-const RunTools. The moves further down rely on that.
  const auto& [turn, model, scope, tools, skills, inputs, kind, summary] = run;
  const session::Session& s = turn.session;
  // Starts from the defaults, so a setting that is skipped below, such as the prompt override when
  // the prompt is None or an empty reasoning effort, keeps its default value.
  agent::build::AgentBuild build = agent::build::AgentBuild::defaults();
  build.root = scope.root;
  build.cwd = scope.root;
  build.turn_budget = inputs.turn_budget;
  if (inputs.prompt == BuiltinPrompt::FlowExecution) {
    build.system_prompt_override = agent::prompt::SystemPromptOverride::flow_execution();
  } else if (inputs.prompt == BuiltinPrompt::Onboarding) {
    build.system_prompt_override = agent::prompt::SystemPromptOverride::onboarding();
  }
  // An onboarding run gets an empty list, not a null pointer. The load_skill tool made in
  // make_run_tools takes its list straight from the run's skills and is not affected by this.
  build.skills = std::make_shared<const std::vector<skills::Skill>>(
      inputs.skills_for_model ? skills.skills : std::vector<skills::Skill>{});
  build.thinking = model.model_type == ModelType::Thinking;
  build.vision = model.supports_vision;
  if (!turn.reasoning_effort.empty()) build.reasoning_effort = turn.reasoning_effort;
  if (!turn.reasoning_param.empty()) build.reasoning_style = turn.reasoning_param;
  // The onboarding toolset goes with the tool that saves the instructions:
  // a schedule run of a set-up thread has the prompt but not the toolset.
  build.onboarding = inputs.save_project_instructions;
  // This is where a restricted run, such as a flow step or a Slack guest, is cut down: the build
  // is told to keep to its file toolset.
  build.file_tools_only = inputs.restricted;
  build.slack = kind.slack;
  // True for a schedule only; the kind's own unattended flag has already gone into file_tools_only
  // above.
  build.unattended = inputs.unattended;
  // As the connections allow; without a host on this machine the build
  // registers no surface tools either way.
  build.browser_surface = tools.browser_use_enabled;
  build.computer_surface = tools.computer_use_enabled;
  if (tools.computer_use_enabled) {
    // The surface never goes without its gate: app approvals pause the run.
    auto gate = std::make_shared<agent::tools::desktop::ComputerAppGate>(
        client, agent::tools::RunIds{turn.session_id, turn.assistant_id, turn.message_id},
        agent::checkpoint::workspace_checkpoints());
    build.computer_host = agent::build::computer_host(std::move(gate), agent::tool_media::media_port());
  }
  build.file_access = scope.file_access;
  build.connections_failed = tools.connections_failed;
  // From here on the names live in the build alone, which is why integrations_of takes the build
  // as well as the tools.
  build.mcp_connected = std::move(tools.external_mcp.server_names);
  // The loop variable is a non-const reference so that the strings can be moved out. The entries
  // themselves remain in the tools, with their texts moved away.
  for (auto& u : tools.external_mcp.unavailable) {
    build.mcp_unavailable.push_back({std::move(u.name), std::move(u.reason)});
  }
  // Depends on the decision and not just on the text being there: a restricted run with a
  // compacted session gets no previous summary.
  if (inputs.summary) build.previous_summary = summary;
  build.trace = turn.trace;
  build.pii_client = client;
  // Steering is decided on only when the turn has a message id, so in_reply_to below is not empty.
  if (inputs.steering) {
    agent::steering::SteeringHook::Options options;
    options.session_id = turn.session_id;
    options.in_reply_to = turn.message_id;
    options.assistant_id = turn.assistant_id;
    options.person_tokens = s.person_tokens;
    build.steering = std::make_shared<agent::steering::SteeringHook>(client, std::move(options));
  }
  return build;
}

// The run's tools, family by family, into the record; the build puts them
// in its order.
void make_run_tools(const AgentRunner& runner, agent::build::AgentBuild& build, const RunBeingBuilt& being_built) {
  const auto& [turn, model, scope, tools, skills, inputs, kind, summary] = being_built;
  const session::Session& s = turn.session;
  // Filled by position. The onboarding flag here is the session's own, unlike build.onboarding: a
  // scheduled run of a set-up thread has it true here and false in the build.
  const agent::tools::RunContext run{runner.client(),
                                     {turn.session_id, turn.assistant_id, turn.message_id},
                                     agent::checkpoint::workspace_checkpoints(),
                                     turn.user_id,
                                     s.project_id,
                                     scope.root,
                                     kind.interactive,
                                     s.onboarding,
                                     inputs.restricted};
  // Only restriction switches this tool off, so it is made for an onboarding run too. Being made
  // here does not mean being offered: the build picks and orders by mode, and the onboarding lists
  // in the tests do not have it.
  if (inputs.load_skill) {
    build.tools.push_back(agent::tools::skills::make_load_skill(
        run, {.skills = std::make_shared<const std::vector<skills::Skill>>(skills.skills),
              .loaded = skills.shared_skill_markers,
              .builtin_dir = skills.builtin_dir,
              .catalog_versions = skills.catalog_versions,
              .mcp_skills = tools.mcp_skills.sources,
              .sandbox = scope.sandbox}));
  }
  // Stands for the choices that depend on restriction alone; the others below come ready from the
  // inputs.
  const bool full = !inputs.restricted;
  // Asking needs an interactive kind but no stored message, while proposals need both and no
  // schedule. So a scheduled run, or a turn without a user message, can have the ask tool and
  // still get no cards.
  agent::tools::append(build.tools, agent::tools::collab::make_collab_tools(
                                        run, {.ask = full && kind.interactive,
                                              .search_memory = full,
                                              .workspace = full,
                                              .project_chat = inputs.project_chat,
                                              .channels = inputs.channels,
                                              .proposals = inputs.proposals,
                                              .save_project_instructions = inputs.save_project_instructions}));
  if (inputs.subagents) {
    agent::tools::append(build.tools, agent::tools::subagents::make_subagent_tools(
                                          run, subagents_of(runner, turn, model, scope, skills)));
  }
  // Must run after record_for_run, since integrations_of reads the server lists from the build.
  agent::tools::append(build.tools, integrations::make_integration_tools(run, integrations_of(tools, build)));
  // From here on the makers are called for restricted runs as well. They receive the restricted
  // flag in the run context, and a flow step does end up with the web and image tools.
  agent::tools::append(build.tools, agent::tools::web::make_web_tools(run));
  agent::tools::append(build.tools, agent::tools::image::make_image_tools(run));
  agent::tools::append(build.tools, agent::tools::git_project::make_git_project_tools(run, tools.git_project));
  agent::tools::append(build.tools, agent::tools::canvas::make_canvas_tools(run, tools.canvas));
  agent::tools::append(build.tools,
                       agent::tools::desktop::make_desktop_tools(run, {tools.chrome, agent::tool_media::media_port()}));
  // The browser is handed over as a host and not as a finished tool, so it does not go through
  // build.tools.
  add_browser_host(build, tools);
}

}  // namespace

// Decides the inputs, fills the record, makes the tools, writes the context text and then waits
// for the build. The tools are taken by value because filling the record moves names out of them;
// the caller's copy is not emptied unless the caller moves it in.
runtime::Task<agent::build::BuiltAgent> AgentRunner::build_run_agent(const SessionTurn& turn,
                                                                     const ResolvedModel& model, const RunScope& scope,
                                                                     RunTools tools, const RunSkills& skills,
                                                                     const RunKind& kind) {
  const session::Session& s = turn.session;
  const std::optional<std::string> summary = s.compacted_context();
  log.debug("summary: " + (summary ? "Some(" + debug_quoted(*summary) + ")" : std::string("None")));

  // An empty project id counts as no project, the same as an absent one.
  const bool has_project = s.project_id && !s.project_id->empty();
  // An empty message id is how a turn without a stored user message shows itself; it turns off
  // both proposals and steering.
  const BuildInputs inputs =
      decide_build_inputs(kind, BuildFacts{s.onboarding, has_project, !turn.message_id.empty(), summary.has_value()});
  // Refers to the locals above and to this function's own tools, so the two calls below work on
  // the same RunTools object.
  const RunBeingBuilt being_built{turn, model, scope, tools, skills, inputs, kind, summary};
  // Has to come before make_run_tools, which adds to this record and reads the MCP lists moved
  // into it.
  agent::build::AgentBuild build = record_for_run(client_, being_built);
  make_run_tools(*this, build, being_built);

  const std::string context = run_context_text(turn, scope, inputs, s.onboarding, skills.learned);
  // Keeps a second handle on the hook, because the build is moved away in the next statement. It
  // is null when the run takes no steering.
  std::shared_ptr<agent::steering::SteeringHook> steering = build.steering;
  agent::build::BuiltAgent built =
      co_await agent::build::build_agent(std::move(build), scope.sandbox, model.model, config_, context);
  // Gives the caller the same hook the agent was built with, so both ends share one object.
  built.steering = std::move(steering);
  log.info("agent built successfully");
  co_return built;
}

}  // namespace runner
