// McpToolTransport: one connection to something that speaks MCP, whichever
// kind of peer stands behind it, so that the runner, the assembly, the tools
// and the skill sources never need to know. Four variants: a stdio server,
// a streamable-HTTP server, and the two hosts on the user's machine (the
// in-app browser and the desktop computer-use host), whose transports their
// own subsystems build against the interfaces declared here.
//
// A transport is made once per connection and shared (SharedTransport); the
// last holder's release ends it (for a stdio server: its process group).
// Operations run on the loop; several tasks may use one transport at once,
// and whatever needs ordering is ordered inside the variant. Failures are one
// plain error text, passed on unchanged.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/remote_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/tool_info.h"
#include "mcp/tool_result.h"
#include "runtime/task.h"

namespace mcp {

// Pages a listing follows at most.
inline constexpr int kMaxListPages = 100;

// The in-app browser host: reached only through its listing and tool calls
// (JSON-RPC over HTTP on this machine, with its bearer token).
class LocalHttpMcpTransport {
 public:
  virtual ~LocalHttpMcpTransport() = default;
  // The host's tools that the embedded browser catalog admits.
  virtual runtime::Task<base::Result<std::vector<McpToolInfo>>> list_tools() = 0;
  virtual runtime::Task<base::Result<ToolCallResult>> call_tool(std::string name, base::Json arguments,
                                                                ContentRenderer render) = 0;
};

// The desktop computer-use host, with its endpoint discovery, policy checks
// and the waits it makes after a step.
class ComputerHttpMcpTransport {
 public:
  virtual ~ComputerHttpMcpTransport() = default;
  // The allow-listed host tools, under their model-facing names.
  virtual runtime::Task<base::Result<std::vector<McpToolInfo>>> list_tools() = 0;
  virtual runtime::Task<base::Result<ToolCallResult>> call_tool(std::string name, base::Json arguments,
                                                                ContentRenderer render) = 0;
  // Waits for the targeted window to settle after a mutating action; never fails.
  virtual runtime::Task<void> settle_after_step(std::string action, base::Json arguments) = 0;
};

class McpToolTransport {
 public:
  using Variant = std::variant<std::shared_ptr<LocalHttpMcpTransport>, std::shared_ptr<ComputerHttpMcpTransport>,
                               std::shared_ptr<StdioMcpTransport>, std::shared_ptr<RemoteMcpTransport>>;

  explicit McpToolTransport(Variant variant) : variant_(std::move(variant)) {}

  // The JSON-RPC "result" of one request ("resources/read", ...). The local
  // hosts take none: "MCP method <method> is not supported on this transport".
  runtime::Task<base::Result<base::Json>> request(std::string method, base::Json params) const;
  // Every entry of `key` over the pages of `method` (at most kMaxListPages,
  // one request at a time). A page that is not an object with a `key` array
  // fails with "<method> missing <key> array".
  runtime::Task<base::Result<std::vector<base::Json>>> list_all(std::string method, std::string key) const;
  // The peer's tools in its order.
  runtime::Task<base::Result<std::vector<McpToolInfo>>> list_tools() const;
  // One "tools/call": the text for the model and the server's error flag, or
  // the failure text when no usable result came.
  runtime::Task<base::Result<ToolCallResult>> call_tool(std::string name, base::Json arguments,
                                                        ContentRenderer render) const;
  // Only the computer-use host waits; the others return at once.
  runtime::Task<void> settle_after_step(std::string action, base::Json arguments) const;

  const Variant& variant() const { return variant_; }
  // A remote connection that can no longer be trusted to serve another run.
  bool stale() const;

 private:
  Variant variant_;
};

using SharedTransport = std::shared_ptr<const McpToolTransport>;

}  // namespace mcp
