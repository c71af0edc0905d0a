// The hosts behind the two use-surfaces a run may get: the in-app browser and
// the desktop computer. The assembly awaits what a host lists; the family's
// makers (register.h) then ask the host for the one dispatcher tool that
// relays the model's calls. The host's own subsystem (its MCP transport,
// catalogs and approvals) implements these. A run whose host is not found
// simply has no such tool.
//
// Hosts are shared handles used on the loop during one build.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/gate.h"
#include "base/error.h"
#include "runtime/task.h"

namespace agent::tools::desktop {

// One tool a host lists.
struct ListedTool {
  std::string name;
  std::optional<std::string> arg_signature;  // its argument list text, when the host gives one
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  virtual runtime::Task<base::Result<std::vector<ListedTool>>> list_tools() = 0;
  // The version text of the embedded catalog the skill falls back to.
  virtual std::string catalog_version() const = 0;
  // The "browser" dispatcher, scoped to the session root. A typed tool, so
  // that its calls of one reply may run side by side.
  virtual std::shared_ptr<AgentTool> dispatcher(bool vision, std::string root) = 0;
};

class ComputerHost {
 public:
  virtual ~ComputerHost() = default;
  // Only allow-listed tools are listed.
  virtual runtime::Task<base::Result<std::vector<ListedTool>>> list_tools() = 0;
  virtual std::string allowlist_version() const = 0;
  // The allow-list's action names, used when the live listing gives none.
  virtual std::vector<std::string> catalog_actions() const = 0;
  virtual bool is_allowed(const std::string& action) const = 0;
  // The "computer" dispatcher over these actions (it sorts and dedupes them).
  virtual DynamicTool dispatcher(bool vision, std::vector<std::string> actions,
                                 std::map<std::string, std::string> signatures) = 0;
};

// The computer action of a host tool name: the name without "computer_".
std::string computer_action_key(const std::string& host_tool_name);

}  // namespace agent::tools::desktop
