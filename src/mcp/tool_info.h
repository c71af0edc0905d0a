// McpToolInfo: one tool a peer lists, as the runner, run_tool and the agent
// assembly see it, and the reading of "tools/list" entries into it.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace mcp {

struct McpToolInfo {
  std::string name;
  std::string description;  // empty when the entry has none
  base::Json input_schema;
  std::optional<base::Json> output_schema;  // present when the peer gave one (null included)
  bool operator==(const McpToolInfo&) const = default;
};

// The usable entries, in order: an entry must be an object with a string
// "name"; a description that is not a string is empty; a missing
// "inputSchema" is {"type": "object", "properties": {}}; an "inputSchema" or
// "outputSchema" that is present is copied whatever it holds. Never fails.
std::vector<McpToolInfo> parse_tools_list(const std::vector<base::Json>& entries);

}  // namespace mcp
