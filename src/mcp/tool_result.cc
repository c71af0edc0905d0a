#include "mcp/tool_result.h"

namespace mcp {

ToolCallResult parse_tool_call_result(const base::Json& result, const ContentRenderer& render) {
  ToolCallResult out;
  if (result.is_object()) {
    if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
    if (auto c = result.find("content"); c != result.end() && c->is_array()) {
      const std::vector<base::Json> items(c->begin(), c->end());
      out.text = render(items);
      if (!out.text.empty()) return out;
    }
  }
  out.text = base::to_compact(result);
  return out;
}

}  // namespace mcp
