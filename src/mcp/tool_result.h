// What an MCP tool call gives its caller: the text for the model and whether
// the server flagged the call as failed, read from the "tools/call" result;
// and that call itself, made the same way over each JSON-RPC transport.
//
// The content items become text through a renderer the caller hands in (the
// tool-media layer above this folder turns images into tool media). The
// reading is a pure function, safe from any thread; the call runs where its
// transport's requests run (on the loop).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runtime/task.h"

namespace mcp {

struct ToolCallResult {
  std::string text;
  bool is_error = false;  // the server's "isError" when it is a boolean
  bool operator==(const ToolCallResult&) const = default;
};

// Turns the items of a result's "content" array into one text; empty when
// nothing usable is found.
using ContentRenderer = std::function<std::string(const std::vector<base::Json>&)>;

// The rendered "content" when the result is an object with a "content" array
// that renders to a non-empty text; otherwise the whole result as compact
// JSON (a JSON string keeps its quotes). Never fails. Takes the result, so
// the content items move to the renderer instead of being copied.
ToolCallResult parse_tool_call_result(base::Json result, const ContentRenderer& render);

// A transport's JSON-RPC request: the answer's "result", or its failure text.
using JsonRpcRequest = std::function<runtime::Task<base::Result<base::Json>>(std::string method, base::Json params)>;

// One "tools/call" through `request`: {"name", "arguments"} sent, the result
// read by parse_tool_call_result; a failed request fails as it did.
runtime::Task<base::Result<ToolCallResult>> call_tool_over(JsonRpcRequest request, std::string name,
                                                           base::Json arguments, ContentRenderer render);

}  // namespace mcp
