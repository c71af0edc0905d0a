// RemoteMcpTransport: the client side of MCP's streamable-HTTP transport.
// Every message is POSTed to the one endpoint; the answer is one JSON
// document or an event stream, read here until the event that answers the
// request (matched by its JSON-RPC id; other events are skipped) and never
// past 32 MiB. The transport keeps the session id and the negotiated
// protocol version the server gave and sends both with every later request;
// a request whose session the server forgot (404) initialises one new
// session, shared by every request that met the same 404, and is sent once
// more. Request ids come from one counter per transport that keeps rising
// across renewals, so concurrent requests never share one.
//
// Each HTTP exchange has one total time limit (the server's), redirects are
// not followed, TLS verification stays on. A configured Accept or
// Content-Type header is kept only when it still carries what the transport
// needs.
//
// Lives on the loop: connect and every request run on the loop thread; any
// number of tasks may use one transport at once (runs share it through the
// connection cache).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "mcp/tool_result.h"
#include "runtime/mutex.h"
#include "runtime/task.h"

namespace mcp {

struct RemoteLaunch {
  std::string server;  // the configured name, for log fields
  std::string url;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // each HTTP exchange, body included
};

// The request headers of a transport: Content-Type and Accept, then the
// configured ones (a name given again, in any letter case, replaces the
// earlier one). Fails on a configured name that is not an HTTP token or a
// value with a control byte other than tab; the texts never hold a value.
// A configured Accept that lacks application/json or text/event-stream, or a
// Content-Type whose media type is not application/json, is replaced by the
// transport's value; `replaced` receives the names of those.
base::Result<http::Headers> remote_headers(const std::map<std::string, std::string>& configured,
                                           std::vector<std::string>* replaced = nullptr);

// Whether `url` is plain http to a host other than loopback.
bool is_plain_http_off_loopback(std::string_view url);

// The answer to request `id` in an event-stream body: the data of the first
// event that parses to an object with "result" or "error" and carries that
// id; data still pending at the end counts as one last event. Fails with
// "MCP remote SSE response missing result" when no event answers.
base::Result<base::Json> parse_sse_response(std::string_view text, int64_t id);

class RemoteMcpTransport {
 public:
  struct Connected;

  // Builds the client and headers and runs the handshake ("initialize"
  // offering 2025-11-25, then "notifications/initialized").
  static runtime::Task<base::Result<Connected>> connect(RemoteLaunch launch);

  // The request's "result", or the failure text ("MCP remote request
  // failed: ...", "MCP remote HTTP 500 Internal Server Error", the server's
  // error message, ...).
  runtime::Task<base::Result<base::Json>> rpc(std::string method, base::Json params);
  runtime::Task<base::Result<ToolCallResult>> call_tool(std::string name, base::Json arguments, ContentRenderer render);

  // A request met what a session cannot recover from: a transport failure,
  // a failed renewal, 400, or 404 once renewed. A cached connection in this
  // state is given up so the next run connects afresh.
  bool stale() const { return stale_; }
  const std::string& url() const { return url_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

  RemoteMcpTransport(const RemoteMcpTransport&) = delete;
  RemoteMcpTransport& operator=(const RemoteMcpTransport&) = delete;

 private:
  RemoteMcpTransport(std::string url, http::Headers headers, std::shared_ptr<http::Client> client);

  runtime::Task<base::Result<base::Json>> initialize();
  runtime::Task<base::Result<void>> renew_session(std::string stale);
  runtime::Task<base::Result<http::Response>> post(std::optional<std::string> session, const base::Json& body);
  runtime::Task<base::Result<base::Json>> read_result(http::Response response, int64_t id);

  std::string url_;
  http::Headers headers_;
  std::shared_ptr<http::Client> client_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  runtime::AsyncMutex init_lock_;  // serialises session renewals
  int64_t next_id_ = 1;
  bool stale_ = false;
};

struct RemoteMcpTransport::Connected {
  std::shared_ptr<RemoteMcpTransport> transport;
  base::Json initialize_result;
};

}  // namespace mcp
