// BrowserHostTransport: the in-app browser host of the desktop application,
// an MCP server on this machine reached by JSON-RPC 2.0 over HTTP POST with
// its bearer token. There is no handshake: a listing starts with
// "tools/list", and only the tools of the embedded browser catalog are kept.
//
// The host is found through BROWSER_MCP_URL and BROWSER_MCP_TOKEN (both, or
// neither counts) or the state file ~/.nivra/browser-mcp.json. The token goes
// only to loopback http or to https, and a state file is read only when it is
// a regular file of ours that no one else may write.
//
// Immutable once made and shared; requests run on the loop and may overlap
// (every request carries the id 1, so nothing pairs them up but their own
// exchange).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "mcp/transport.h"

namespace mcp {

inline constexpr std::string_view kBrowserUrlVariable = "BROWSER_MCP_URL";
inline constexpr std::string_view kBrowserTokenVariable = "BROWSER_MCP_TOKEN";
inline constexpr std::string_view kBrowserStateFile = "browser-mcp.json";
// Each exchange, from sending to the end of the answer.
inline constexpr std::chrono::seconds kBrowserRequestLimit{90};

struct LocalHostEndpoint {
  std::string url;
  std::string token;
  bool operator==(const LocalHostEndpoint&) const = default;
};

// Whether a bearer token may be sent to `url`: https anywhere, plain http
// only to a loopback host (127.0.0.0/8, ::1, localhost).
bool token_may_go_to(std::string_view url);

// Lists BROWSER_MCP_TOKEN among the process's secrets; called at start-up,
// as a peer may echo it before any run builds the host.
void register_browser_env_token();

// The endpoint a state file names ({"url", "token"} strings, trimmed, both
// non-empty), or none: also when the file is missing, not a regular file,
// not ours, writable by group or others, over 64 KiB, not UTF-8 or not JSON.
// A token read is listed among the process's secrets.
std::optional<LocalHostEndpoint> read_host_state_file(const std::filesystem::path& path);

class BrowserHostTransport final : public LocalHttpMcpTransport {
 public:
  // Takes the endpoint as it is.
  static std::shared_ptr<BrowserHostTransport> make(std::string url, std::string token);
  // From ~/.nivra/browser-mcp.json, or none.
  static std::shared_ptr<BrowserHostTransport> from_state_file();
  // From the two variables when both are set and non-blank, else from the
  // state file; read anew on every call. An endpoint the token may not go
  // to gives none (with a warning naming the URL, never the token).
  static std::shared_ptr<BrowserHostTransport> from_env_or_state_file();

  // The answer's "result", or the failure text ("browser MCP request failed:
  // ...", "browser MCP unauthorized (token mismatch)", "browser MCP HTTP 500
  // Internal Server Error", "browser MCP invalid JSON: ...", the host's error
  // message, "browser MCP response missing result").
  runtime::Task<base::Result<base::Json>> rpc(std::string method, base::Json params);

  // The listed tools whose names the browser catalog holds, in the host's
  // order; a schema given as "parameters" counts as the input schema.
  runtime::Task<base::Result<std::vector<McpToolInfo>>> list_tools() override;
  runtime::Task<base::Result<ToolCallResult>> call_tool(std::string name, base::Json arguments,
                                                        ContentRenderer render) override;

  const std::string& url() const { return url_; }

 private:
  BrowserHostTransport(std::string url, std::string token, std::shared_ptr<http::Client> client);

  std::string url_;
  std::string token_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace mcp
