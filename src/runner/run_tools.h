// The tool side of a run's set-up: the connections phase (the user's
// integrations with their actions and the project's MCP servers, fetched
// from the manager) and the run's tools resolved from it. This build has no
// MCP client: every configured server is reported unavailable with "could
// not connect", and there is no run_tool over the catalog yet, so the
// catalog reaches the run only as the set-up's record.
//
// Plain values, built and read on the run's drain task.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/mcp/server_config.h"
#include "proto/workspace_manager.h"
#include "skills/mcp_skills.h"
#include "skills/skill.h"

namespace runner {

namespace mcp = agent::tools::mcp::external;

// Provider name -> its actions, ordered by provider name.
using ActionCatalog = std::map<std::string, std::vector<proto::Action>>;

// The integrations prepared by the connections phase.
struct RunToolSetup {
  std::vector<proto::Connection> integrations;  // as answered, blank providers too
  ActionCatalog actions;                        // the visible actions per provider
  std::vector<mcp::McpServerConfig> mcp_servers;  // the project's, resolved
  std::vector<mcp::UnavailableMcpServer> unavailable_mcp_servers;
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
};

// The MCP outcome of a run: which servers it can use and which not, why.
struct ExternalMcp {
  std::vector<std::string> connected_names;
  std::vector<mcp::UnavailableMcpServer> unavailable;
  // The servers' guide skills and the skills they serve, and the registry
  // the latter are read through.
  std::vector<skills::Skill> skills;
  std::shared_ptr<const skills::mcp::McpSkillSources> skill_sources;
};

struct RunTools {
  ExternalMcp external_mcp;
  std::shared_ptr<const ActionCatalog> integration_actions;  // with a set-up
  std::shared_ptr<const ActionCatalog> action_catalog;       // only when not empty
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
  bool connections_failed = false;  // interactive, but GetConnections failed
};

// Each fetched provider's actions without those its connections disabled
// (ids compared trimmed, per trimmed provider), sorted by name (stable);
// providers whose trimmed name is empty are left out.
ActionCatalog aggregate_actions(const std::vector<proto::Connection>& integrations, const ActionCatalog& fetched);

// "provider=count" per catalog entry, the finished texts sorted bytewise and
// joined with ",".
std::string provider_action_counts(const ActionCatalog& actions);

// The distinct trimmed, non-empty providers of the integrations, in order of
// first appearance.
std::vector<std::string> providers_to_fetch(const std::vector<proto::Connection>& integrations);

}  // namespace runner
