// Connecting a run's configured MCP servers: each one started or reached
// (stdio or streamable HTTP), its handshake run, its tools listed and, when
// it offers the skills extension, its skills; all servers of a run at once.
// The outcome sorts them into the servers the run can use (tools sorted, one
// per name), those it cannot (with the reason the system prompt shows) and
// the servers whose skills the skill loading registers.
//
// Remote connections are kept in a process-wide ConnectionCache for its
// lifetime (MCP_CONNECTION_CACHE_TTL_SECS, 600 s by default), so runs that
// start within it reuse one connection and its listings without a request
// to the server; stdio servers are started anew by every run.
//
// connect_external_mcp and fetch_server run on the loop, in the caller's
// task, and never fail: failures are logged and become unavailable entries.
// The cache is safe from any thread (one lock, never held across a wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/server_config.h"
#include "mcp/tool_info.h"
#include "mcp/transport.h"
#include "runtime/task.h"

namespace mcp {

// A server's time limit when its configuration gives 0 (or none).
inline constexpr std::chrono::seconds kDefaultServerTimeout{60};
inline constexpr std::string_view kSkillsExtension = "io.modelcontextprotocol/skills";

// One entry of the connection cache: only listings that succeeded.
struct CachedServer {
  std::vector<McpToolInfo> tools;
  std::optional<std::vector<base::Json>> skills;  // none: no skills extension
  base::Json initialize_result;
  SharedTransport transport;
};

class ConnectionCache {
 public:
  // `ttl` none: the setting, read at each store.
  explicit ConnectionCache(const base::Clock& clock = base::SystemClock::get(),
                           std::optional<std::chrono::seconds> ttl = std::nullopt);

  // The process-wide cache, made on first use and never emptied as a whole.
  static ConnectionCache& process();

  // The entry when it is younger than the lifetime. An entry whose
  // connection went stale is removed instead, so the next run connects.
  std::shared_ptr<const CachedServer> find(const std::string& key);
  // Removes the expired entries, then stores `server` under `key` (replacing
  // an entry there; runs that hold its transport keep using it).
  void store(std::string key, CachedServer server);
  size_t size() const;

 private:
  std::chrono::nanoseconds ttl() const;

  const base::Clock& clock_;
  std::optional<std::chrono::seconds> ttl_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<base::SteadyTime, std::shared_ptr<const CachedServer>>> entries_;
};

// The cache key of a remote configuration: the compact JSON array of its
// configured name, url, headers (ordered by name) and timeout_secs as
// configured. None for stdio servers, which are never cached.
std::optional<std::string> remote_cache_key(const McpServerConfig& config);

// Sorts by name (bytes, stable) and drops each later tool of a name already
// kept, with the warning "duplicate MCP tool name; keeping the first".
void dedupe_tools(std::vector<McpToolInfo>& tools);

// A new connection and the server's initialize result, or the transport's
// failure text; a failed connection leaves nothing running.
runtime::Task<base::Result<std::pair<SharedTransport, base::Json>>> connect(const McpServerConfig& config,
                                                                            std::chrono::milliseconds limit);

// What fetch_server made of one configuration that connected.
struct FetchedServer {
  base::Result<std::vector<McpToolInfo>> tools;
  std::optional<base::Result<std::vector<base::Json>>> skills;  // none: no skills extension
  std::string name;                                             // sanitize_ident of the configured name
  base::Json initialize_result;
  SharedTransport transport;
};

// None when the name sanitizes to nothing (warned) or the connection failed
// (warned); a cached remote entry is used without a request to the server.
runtime::Task<std::optional<FetchedServer>> fetch_server(const McpServerConfig& config,
                                                         ConnectionCache& cache = ConnectionCache::process());

// A server the run can use: "mcp_" + its sanitized name, at least one tool
// (sorted, names unique), and the shared connection.
struct ConnectedMcpServer {
  std::string name;
  std::vector<McpToolInfo> tools;
  SharedTransport transport;
};

// A server whose skills the run's skill loading considers: one whose tools
// were listed and kept, or whose tool listing failed.
struct McpSkillServer {
  std::string name;             // sanitized
  std::string configured_name;  // as written, for log fields
  SharedTransport transport;
  base::Json initialize_result;  // its instructions feed the guide skill
  // The "skills/list" entries; none when the server has no skills extension
  // or the listing failed ("MCP skills/list failed" was logged).
  std::optional<std::vector<base::Json>> skills;
};

struct ExternalMcp {
  std::vector<ConnectedMcpServer> servers;  // in configuration order
  std::vector<std::string> server_names;    // their sanitized names, same order
  std::vector<UnavailableMcpServer> unavailable;
  std::vector<McpSkillServer> skill_servers;  // in configuration order
};

// Connects every configuration at once and sorts the outcomes in
// configuration order: no connection gives "could not connect", a failed
// tool listing "could not list its tools", a second server of the same
// sanitized name "its name clashes with another server" (a failure does not
// take the name); a server that lists no tools is neither.
runtime::Task<ExternalMcp> connect_external_mcp(const std::vector<McpServerConfig>& configs,
                                                ConnectionCache& cache = ConnectionCache::process());

}  // namespace mcp
