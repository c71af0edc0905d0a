// StdioMcpTransport: one MCP server run as our child, speaking JSON-RPC 2.0
// over its standard input and output, one compact JSON message per line.
//
// The child starts from an empty environment (the child search path, a short
// pass-through list, then the configured entries), leads a process group of
// its own in a PID namespace of its own (so that nothing it starts outlives
// the group's kill or our death), and its standard error goes to /dev/null.
// One reader task per connection hands answers to the waiting requests by
// id, answers the server's own requests (ping; anything else is "Method not
// found") and, when the output ends, fails every waiting and later request.
// Releasing the last handle ends the whole group: SIGTERM at once, SIGKILL 2
// seconds later, then the leader is reaped off the caller's path.
//
// Lives on the loop: connect, every request and the release run on the
// loop thread; any number of tasks may send requests at once. The transport
// must be released before its loop goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/tool_result.h"
#include "runtime/task.h"

namespace mcp {

// The variables a stdio server inherits from us, compared exactly.
inline constexpr std::string_view kStdioPassthroughEnv[] = {
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "TERM",
    "LANG",
    "LC_ALL",
    "TMPDIR",
    "TMP",
    "TEMP",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "NODE_EXTRA_CA_CERTS",
    "USERNAME",
    "USERPROFILE",
    "HOMEDRIVE",
    "HOMEPATH",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMFILES",
    "PATHEXT",
    "COMSPEC",
    "SystemDrive",
    "SystemRoot",
    "PROCESSOR_ARCHITECTURE",
};

// How long the group has to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kStdioKillGrace{2};

struct StdioLaunch {
  std::string server;  // the configured name, for log fields
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // per request, from the line being written
};

// The child's environment: PATH from the child search path, the
// pass-through variables we have (empty values too), then `configured`
// (PATH included) over them.
std::vector<std::pair<std::string, std::string>> stdio_child_env(const std::map<std::string, std::string>& configured);

class StdioMcpTransport {
 public:
  struct Connected;

  // Starts the child and the reader, then the handshake ("initialize" with
  // id 1 and protocol 2024-11-05, then "notifications/initialized"). Gives
  // the transport and the initialize result; on failure nothing is left
  // running.
  static runtime::Task<base::Result<Connected>> connect(StdioLaunch launch);

  ~StdioMcpTransport();
  StdioMcpTransport(const StdioMcpTransport&) = delete;
  StdioMcpTransport& operator=(const StdioMcpTransport&) = delete;

  // The server's "result" for the request, or the failure text: the error's
  // "message" (or "MCP error"), "MCP stdio request '<method>' timed out",
  // "MCP stdio server closed before responding", a write failure, or
  // "MCP stdio '<method>' response missing result". Ids rise from 1.
  runtime::Task<base::Result<base::Json>> send_request(std::string method, base::Json params);
  runtime::Task<base::Result<void>> send_notification(std::string method, base::Json params);
  // "tools/call" with {"name", "arguments"}, read by parse_tool_call_result.
  runtime::Task<base::Result<ToolCallResult>> call_tool(std::string name, base::Json arguments, ContentRenderer render);

  // The child's process id, which is also its process group's.
  pid_t pid() const;
  const std::string& server() const;

  struct State;

 private:
  explicit StdioMcpTransport(std::unique_ptr<State> state);
  runtime::Task<base::Result<base::Json>> initialize();

  std::unique_ptr<State> state_;
};

struct StdioMcpTransport::Connected {
  std::shared_ptr<StdioMcpTransport> transport;
  base::Json initialize_result;
};

}  // namespace mcp
