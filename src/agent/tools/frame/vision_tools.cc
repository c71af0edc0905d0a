#include "agent/tools/frame/vision_tools.h"

#include <array>

namespace agent::tools::mcp::vision_tools {

namespace {

constexpr std::string_view kComputerPrefix = "computer_";
constexpr std::array<std::string_view, 3> kVisionTools = {"zoom", "screenshot", "get_desktop_state"};

}  // namespace

bool is_vision_required_tool(std::string_view name) {
  if (name.starts_with(kComputerPrefix)) name.remove_prefix(kComputerPrefix.size());
  for (std::string_view tool : kVisionTools) {
    if (name == tool) return true;
  }
  return false;
}

}  // namespace agent::tools::mcp::vision_tools
