/*
 * Reads raw listing entries into McpToolInfo values in one forward pass, skipping an unusable
 * entry instead of failing the whole listing.
 */
#include "mcp/tool_info.h"

namespace mcp {

std::vector<McpToolInfo> parse_tools_list(const std::vector<base::Json>& entries) {
  std::vector<McpToolInfo> tools;
  // An upper bound: skipped entries leave spare capacity, and no push below has to reallocate.
  tools.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    McpToolInfo tool;
    tool.name = name->get<std::string>();
    if (auto d = entry.find("description"); d != entry.end() && d->is_string())
      tool.description = d->get<std::string>();
    if (auto s = entry.find("inputSchema"); s != entry.end()) {
      tool.input_schema = *s;
    } else {
      tool.input_schema = base::Json::object();
      tool.input_schema["type"] = "object";
      tool.input_schema["properties"] = base::Json::object();
    }
    if (auto s = entry.find("outputSchema"); s != entry.end()) tool.output_schema = *s;
    // Reached only by entries that passed both checks, so the kept ones close up: [A, 7, B] gives
    // [A, B].
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace mcp
