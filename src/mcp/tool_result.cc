/*
 * Makes a tool call through a request function handed in, and turns its JSON answer into text plus
 * an error flag. call_tool_over builds the parameters, awaits the request and passes a successful
 * answer to parse_tool_call_result, which tries the renderer first and falls back to the JSON
 * itself.
 */
#include "mcp/tool_result.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mcp {

ToolCallResult parse_tool_call_result(base::Json result, const ContentRenderer& render) {
  ToolCallResult out;
  if (result.is_object()) {
    // Read before the content, because a non-empty rendering returns early and the flag must be
    // set by then.
    if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
    if (auto c = result.find("content"); c != result.end() && c->is_array()) {
      // A reference into result, not a copy: moving the items out leaves the array at its full
      // length, so they can be moved back one to one if the rendering is empty.
      auto& array = c->get_ref<base::Json::array_t&>();
      std::vector<base::Json> items(std::make_move_iterator(array.begin()), std::make_move_iterator(array.end()));
      out.text = render(items);
      if (!out.text.empty()) return out;
      // The whole result is shown instead: the items go back in their place.
      std::move(items.begin(), items.end(), array.begin());
    }
  }
  out.text = base::to_compact(result);
  return out;
}

runtime::Task<base::Result<ToolCallResult>> call_tool_over(JsonRpcRequest request, std::string name,
                                                           base::Json arguments, ContentRenderer render) {
  base::Json params = base::Json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  CO_TRY_ASSIGN(base::Json result, co_await request("tools/call", std::move(params)));
  co_return parse_tool_call_result(std::move(result), render);
}

}  // namespace mcp
