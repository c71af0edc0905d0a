// The tools whose results are pictures a model must see: zoom, screenshot and
// get_desktop_state, also in their "computer_" forms. The agent build drops
// them for models without image input; the vision expansion treats their
// results as visual. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace agent::tools::mcp::vision_tools {

bool is_vision_required_tool(std::string_view name);

}  // namespace agent::tools::mcp::vision_tools
