// AgentBuild and build_agent: one record, filled by the run orchestrator or
// the sub-agent runner, becomes the llm::AgentSpec of one run: the request
// settings, the hook stack in its fixed order and the toolset in one of three
// modes (onboarding, file tools, full), each tool behind the run's pause gate.
//
// The build never fails: a missing host or service gives a smaller toolset
// and a log line. The run's tools come ready from their families' makers;
// one that is absent is simply not registered. The defaults carry the todo
// checklist, which needs no context. build_agent runs in the caller's task
// on the loop; it awaits only the surface hosts' listings, which the desktop
// family's makers take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/prompt/preamble_context.h"
#include "agent/prompt/prompt.h"
#include "agent/steering/steering.h"
#include "agent/tools/desktop/hosts.h"
#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/tool_state.h"
#include "agent/tools/skills/load_skill.h"
#include "agent/trace/run_trace.h"
#include "agent/vision/vision_model.h"
#include "config/config.h"
#include "llm/agent_spec.h"
#include "llm/hook.h"
#include "manager/client.h"
#include "runtime/task.h"
#include "sandbox/sandbox.h"
#include "session/session.h"
#include "skills/skill.h"

namespace agent::build {

using ToolPtr = std::shared_ptr<tools::AgentTool>;

inline constexpr uint64_t kDefaultTurnBudget = 100;
inline constexpr uint64_t kDefaultMaxTokens = 32768;
inline constexpr uint64_t kDefaultMaxFileSize = 1'048'576;

struct AgentBuild {
  // Model settings.
  std::optional<double> temperature;
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> max_turns;  // the sub-agent runner sets it
  uint64_t turn_budget = kDefaultTurnBudget;
  bool thinking = false;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_style;

  // Mode flags.
  bool onboarding = false;  // a project's set-up thread that may save its instructions
  bool file_tools_only = false;
  bool slack = false;       // no todo, no suggest_action
  bool unattended = false;  // nobody watches the run
  bool browser_surface = true;
  bool computer_surface = false;
  bool vision = true;
  bool connections_failed = false;
  std::optional<session::FileAccess> file_access;  // none: no restriction

  // Paths, texts and lists.
  std::filesystem::path root;  // scopes the file tools, the shell and the browser
  std::optional<std::filesystem::path> cwd;
  std::optional<std::vector<std::filesystem::path>> skill_dirs;
  std::shared_ptr<const std::vector<skills::Skill>> skills;
  std::vector<std::string> mcp_connected;
  std::vector<prompt::UnavailableMcpServer> mcp_unavailable;
  std::optional<prompt::SystemPromptOverride> system_prompt_override;  // replaces the standard body
  std::optional<std::string> previous_summary;
  std::optional<std::vector<std::string>> tool_allowlist;

  // Shared run objects: hooks of other subsystems, pushed when present.
  std::optional<trace::RunTrace> trace;  // pushed as a hook; the PII hook records on it too
  // Reveals personal values to the tools when given (the hook records its
  // spans on the trace when the trace takes them).
  std::optional<manager::WorkspaceManagerClient> pii_client;
  std::shared_ptr<steering::SteeringHook> steering;
  std::shared_ptr<tools::desktop::BrowserHost> browser_host;    // none: the host was not found
  std::shared_ptr<tools::desktop::ComputerHost> computer_host;  // none: no computer host here

  // The run's tools as the families' makers made them, in any order: each
  // mode registers those it takes in its own order, from their names. The
  // defaults hold the todo checklist. The build adds the families that need
  // what only it has (the file tools, bash, search_skills, and load_skill
  // unless one is given here) and, in the full mode, the surfaces'
  // dispatchers, made from the hosts above once their listings are in.
  std::vector<ToolPtr> tools;

  // The defaults, with `root` the "no-session" scratch directory under the
  // workspace root as it is now.
  static AgentBuild defaults();
};

enum class BuildMode { Onboarding, FileTools, Full };

// Onboarding when asked (over file_tools_only), else file tools when asked,
// else full.
BuildMode mode_of(const AgentBuild& build);

// What the build made beside the spec, for the run and its tests.
struct BuiltAgent {
  llm::AgentSpec spec;
  BuildMode mode = BuildMode::Full;
  std::vector<std::string> tool_names;  // registration order: the prompt's "tools"
  std::vector<std::string> unordered;   // made, but named by no mode's order (a fault; logged)
  // What the system prompt was rendered from; none in file-tools mode.
  std::optional<prompt::PreambleContext> preamble_context;
  tools::ToolGate gate;
  // The run's steering hook, when it has one: the runner puts the messages it
  // claimed back to "queued" when the run ends without the model reading them.
  std::shared_ptr<steering::SteeringHook> steering;
};

// `model` is the caller's copy of the run's model: the agent runs on its
// inner model, and its request hook goes first on the stack.
runtime::Task<BuiltAgent> build_agent(AgentBuild build, sandbox::Sandbox sandbox, vision::VisionExpandingModel model,
                                      const config::Config& config, std::string context);

// Puts the registered tools, in order, into the spec.
llm::AgentSpec with_tools(llm::AgentSpec spec, std::vector<llm::ToolPtr> tools);

}  // namespace agent::build
