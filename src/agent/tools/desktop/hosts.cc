/*
 * Reduces a host's tool name to its action: "computer_click" becomes "click", and a name without
 * the prefix comes back unchanged.
 */
#include "agent/tools/desktop/hosts.h"

#include <string_view>

namespace agent::tools::desktop {
namespace {

constexpr std::string_view kComputerPrefix = "computer_";

}  // namespace

std::string computer_action_key(const std::string& host_tool_name) {
  std::string_view name = host_tool_name;
  if (name.starts_with(kComputerPrefix)) name.remove_prefix(kComputerPrefix.size());
  return std::string(name);
}

}  // namespace agent::tools::desktop
