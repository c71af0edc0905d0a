// McpServerConfig: how one outside MCP server is reached (a local command
// over stdio, or a remote streamable-HTTP endpoint), its JSON list form as
// the project and MCP_SERVERS_JSON give it, the filling-in of secrets from
// the environment, and the server key derived from a configured name.
//
// Functions over plain values; they read only the process environment, and
// list the credentials among the values they read among the process's
// secrets (base/secrets.h). Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace mcp {

struct StdioTransportConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const StdioTransportConfig&) const = default;
};

struct RemoteTransportConfig {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> bearer_token;
  bool operator==(const RemoteTransportConfig&) const = default;
};

struct McpServerConfig {
  std::string name;
  uint64_t timeout_secs = 0;  // 0: the connector's default
  std::variant<StdioTransportConfig, RemoteTransportConfig> transport;
  bool operator==(const McpServerConfig&) const = default;

  // The servers of MCP_SERVERS_JSON, read anew at every call; none when it
  // is unset, not UTF-8 or blank, and none (with a warning) when it does not
  // read as a list.
  static std::vector<McpServerConfig> from_env();
};

// A server a run cannot use, with the reason the system prompt shows.
struct UnavailableMcpServer {
  std::string name;
  std::string reason;
  bool operator==(const UnavailableMcpServer&) const = default;
};

// The variables that hold this process's own secrets: the workspace token,
// the model keys, the error tracker's DSN and the bearer tokens of the local
// computer-use and browser hosts.
inline constexpr std::string_view kOwnCredentials[] = {
    "WORKSPACE_TOKEN",  "LITELLM_API_KEY",    "OPENAI_API_KEY",    "LLM_FALLBACK_API_KEY",
    "AGENT_SENTRY_DSN", "COMPUTER_MCP_TOKEN", "BROWSER_MCP_TOKEN",
};

// Which configured values are credentials, and so listed among the
// process's secrets (a server may echo its own): a bearer token; a value
// behind an authorisation scheme ("Bearer x", "Basic x"), with the
// credential after the scheme on its own; the value of a header that
// header_marks_credential names, or of an env entry that
// variable_marks_credential names; and a value filled in from "${VAR}" where
// the variable's name or the entry's marks one. Any other value ("production",
// a path, "application/json") is not: it would be blanked out of every line.
// Nor is a value the process itself sends in full (base/secrets.h).
//
// Authorization, Proxy-Authorization and Cookie, names ending "-Key",
// "-Token" or "-Secret", and names containing "Auth", in any case.
bool header_marks_credential(std::string_view name);
// Names containing KEY, TOKEN, SECRET, PASS, AUTH, CREDENTIAL, PRIVATE, DSN,
// COOKIE or SESSION, in any case.
bool variable_marks_credential(std::string_view name);

// One JSON array of server objects, the transport's keys flattened into the
// server's; unknown keys are ignored. Any faulty element fails the list.
// The credentials given as they are (above) are listed once read.
base::Result<std::vector<McpServerConfig>> read_server_list(std::string_view text);

// Fills "${NAME}" references (optionally behind "Bearer ") in a stdio
// server's env values and a remote server's header values from the
// environment, and turns a bearer token into the Authorization header. The
// error text names the variable, never a value. This process's own
// credentials (kOwnCredentials) never resolve: a configuration is user data
// that also chooses where its values are sent, so naming one of them is
// reported exactly as an unset variable is. The credentials filled in
// (above) are listed among the process's secrets.
base::Result<McpServerConfig> resolve_environment(McpServerConfig config);

// Every character but an ASCII letter or digit becomes "_" (one per
// character, so the key is empty only for an empty name).
std::string sanitize_ident(std::string_view name);

}  // namespace mcp
