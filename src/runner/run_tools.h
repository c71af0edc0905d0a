// The tool side of a run's set-up: the connections phase (the user's
// integrations with their actions and the project's MCP servers, fetched
// from the manager) and the run's tools resolved from it: the project's and
// the environment's MCP servers connected at once, each connected server's
// tools entered in the action catalog under "mcp_<server>", and the servers
// the run cannot use kept with their reasons for the system prompt.
//
// Plain values, built and read on the run's drain task.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcp/external.h"
#include "mcp/server_config.h"
#include "proto/workspace_manager.h"
#include "session/session.h"
#include "skills/mcp_skills.h"
#include "skills/skill.h"

namespace runner {

// Provider name -> its actions, ordered by provider name.
using ActionCatalog = std::map<std::string, std::vector<proto::Action>>;

// The integrations prepared by the connections phase.
struct RunToolSetup {
  std::vector<proto::Connection> integrations;  // as answered, blank providers too
  ActionCatalog actions;                        // the visible actions per provider
  // Trimmed provider -> the names of the actions its connections disabled.
  std::map<std::string, std::set<std::string>> disabled_actions;
  std::vector<mcp::McpServerConfig> mcp_servers;  // the project's, resolved
  std::vector<mcp::UnavailableMcpServer> unavailable_mcp_servers;
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
};

// The skills the run's MCP servers serve: each server's guide and listed
// skills, and the registry their files are fetched through.
struct McpServedSkills {
  std::vector<skills::Skill> skills;
  std::shared_ptr<const skills::mcp::McpSkillSources> sources;
};

struct RunTools {
  // The connected servers (their transports stay open while a holder keeps
  // them), the unavailable ones (the connector's, then the manager's and the
  // unresolved project servers) and the servers whose skills are to load.
  mcp::ExternalMcp external_mcp;
  McpServedSkills mcp_skills;                                     // from external_mcp.skill_servers
  std::shared_ptr<const ActionCatalog> integration_actions;       // with a set-up
  std::shared_ptr<const ActionCatalog> action_catalog;            // only when not empty
  std::vector<proto::Connection> integrations;                    // the set-up's, for run_tool
  std::map<std::string, std::set<std::string>> disabled_actions;  // the set-up's, for run_tool
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
  bool connections_failed = false;  // interactive, but GetConnections failed
  bool git_project = false;         // the scope is a git project: git_project and its skill
  bool canvas = false;              // canvases are on and the run is not Slack's: canvas and its skill
  bool flows = false;               // flows and its skill (every run has them; restricted runs drop them)
  bool chrome = false;              // interactive, and the session asks for the user's own browser
};

// Whether the conversation asked for the user's own browser: a user message
// with "<<chrome>>" or "<<chrome_tab:", or an earlier call of the tool that
// reaches it (its traits row's users_browser).
bool session_requests_chrome(const std::vector<session::SessionMessage>& messages);

// Each fetched provider's actions without those its connections disabled
// (ids compared trimmed, per trimmed provider), sorted by name (stable);
// providers whose trimmed name is empty are left out.
ActionCatalog aggregate_actions(const std::vector<proto::Connection>& integrations, const ActionCatalog& fetched);

// One action per listed tool of an MCP server, in order: no id, the tool's
// name and description, its schemas as compact JSON (no output schema:
// empty), under `provider` ("mcp_<server>").
std::vector<proto::Action> mcp_tool_actions(const std::string& provider, const std::vector<mcp::McpToolInfo>& tools);

// The skills of the servers that offer them, in configuration order: each
// server's skills registered under run-wide unique names (none may take an
// "mcp_<server>" tool-provider name), its guide skill first.
McpServedSkills mcp_served_skills(const std::vector<mcp::McpSkillServer>& servers);

// "provider=count" per catalog entry, the finished texts sorted bytewise and
// joined with ",".
std::string provider_action_counts(const ActionCatalog& actions);

// The distinct trimmed, non-empty providers of the integrations, in order of
// first appearance.
std::vector<std::string> providers_to_fetch(const std::vector<proto::Connection>& integrations);

}  // namespace runner
