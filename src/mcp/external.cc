#include "mcp/external.h"

#include <algorithm>
#include <exception>
#include <set>

#include "base/credentials.h"
#include "config/env.h"
#include "http/request.h"
#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::external"};

std::chrono::milliseconds limit_of(const McpServerConfig& config) {
  if (config.timeout_secs == 0) return kDefaultServerTimeout;
  // Saturates far beyond any real limit rather than overflowing.
  constexpr uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(config.timeout_secs, kMaxSecs));
}

bool offers_skills(const base::Json& initialize_result) {
  if (!initialize_result.is_object()) return false;
  const base::Json* caps = base::get_object(initialize_result, "capabilities");
  if (caps == nullptr) return false;
  const base::Json* extensions = base::get_object(*caps, "extensions");
  return extensions != nullptr && extensions->contains(std::string(kSkillsExtension));
}

// The fields that name a server in a connection failure: its name, and for a
// remote one the address without user-info or query.
telemetry::Fields failure_fields(const McpServerConfig& config, const base::Error& error) {
  telemetry::Fields fields{{"server", config.name}};
  if (const auto* remote = std::get_if<RemoteTransportConfig>(&config.transport)) {
    fields.push_back({"url", http::url_for_display(remote->url)});
  }
  fields.push_back({"error", base::scrub_credentials(error.display())});
  return fields;
}

}  // namespace

// ---- ConnectionCache ----

ConnectionCache::ConnectionCache(const base::Clock& clock, std::optional<std::chrono::seconds> ttl)
    : clock_(clock), ttl_(ttl) {}

ConnectionCache& ConnectionCache::process() {
  static ConnectionCache* cache = new ConnectionCache();  // never destroyed: it may outlive the loop
  return *cache;
}

std::chrono::nanoseconds ConnectionCache::ttl() const {
  if (ttl_) return *ttl_;
  return config::env::mcp_connection_cache_ttl();
}

std::shared_ptr<const CachedServer> ConnectionCache::find(const std::string& key) {
  const auto lifetime = ttl();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.second->transport->stale()) {
    entries_.erase(it);
    return nullptr;
  }
  const auto age = std::max(clock_.now() - it->second.first, base::SteadyTime::duration::zero());
  if (age >= lifetime) return nullptr;
  return it->second.second;
}

void ConnectionCache::store(std::string key, CachedServer server) {
  const auto lifetime = ttl();
  auto entry = std::make_shared<const CachedServer>(std::move(server));
  std::lock_guard lock(mu_);
  const base::SteadyTime now = clock_.now();
  std::erase_if(entries_, [&](const auto& e) {
    return std::max(now - e.second.first, base::SteadyTime::duration::zero()) >= lifetime;
  });
  entries_.insert_or_assign(std::move(key), std::make_pair(now, std::move(entry)));
}

size_t ConnectionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- connecting one server ----

std::optional<std::string> remote_cache_key(const McpServerConfig& config) {
  const auto* remote = std::get_if<RemoteTransportConfig>(&config.transport);
  if (remote == nullptr) return std::nullopt;
  base::Json headers = base::Json::object();
  for (const auto& [name, value] : remote->headers) headers[name] = value;  // std::map: ordered by bytes
  base::Json key = base::Json::array();
  key.push_back(config.name);
  key.push_back(remote->url);
  key.push_back(std::move(headers));
  key.push_back(config.timeout_secs);
  return base::to_compact(key);
}

void dedupe_tools(std::vector<McpToolInfo>& tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const McpToolInfo& a, const McpToolInfo& b) { return a.name < b.name; });
  std::vector<McpToolInfo> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    if (!kept.empty() && kept.back().name == tool.name) {
      log.warn("duplicate MCP tool name; keeping the first", {{"tool", tool.name}});
      continue;
    }
    kept.push_back(std::move(tool));
  }
  tools = std::move(kept);
}

runtime::Task<base::Result<std::pair<SharedTransport, base::Json>>> connect(const McpServerConfig& config,
                                                                            std::chrono::milliseconds limit) {
  if (const auto* stdio = std::get_if<StdioTransportConfig>(&config.transport)) {
    StdioLaunch launch{config.name, stdio->command, stdio->args, stdio->env, limit};
    CO_TRY_ASSIGN(StdioMcpTransport::Connected connected, co_await StdioMcpTransport::connect(std::move(launch)));
    auto transport = std::make_shared<const McpToolTransport>(std::move(connected.transport));
    co_return std::make_pair(std::move(transport), std::move(connected.initialize_result));
  }
  const auto& remote = std::get<RemoteTransportConfig>(config.transport);
  RemoteLaunch launch{config.name, remote.url, remote.headers, limit};
  CO_TRY_ASSIGN(RemoteMcpTransport::Connected connected, co_await RemoteMcpTransport::connect(std::move(launch)));
  auto transport = std::make_shared<const McpToolTransport>(std::move(connected.transport));
  co_return std::make_pair(std::move(transport), std::move(connected.initialize_result));
}

runtime::Task<std::optional<FetchedServer>> fetch_server(const McpServerConfig& config, ConnectionCache& cache) {
  std::string name = sanitize_ident(config.name);
  if (name.empty()) {
    log.warn("skipping MCP server with empty/invalid name", {{"name", config.name}});
    co_return std::nullopt;
  }
  const std::optional<std::string> key = remote_cache_key(config);
  if (key) {
    if (auto cached = cache.find(*key)) {
      AGENT_LOG_DEBUG(log, "reusing cached MCP server connection", {{"server", config.name}});
      std::optional<base::Result<std::vector<base::Json>>> skills;
      if (cached->skills) skills.emplace(*cached->skills);
      co_return FetchedServer{cached->tools, std::move(skills), std::move(name), cached->initialize_result,
                              cached->transport};
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto connected = co_await connect(config, limit_of(config));
  if (!connected) {
    log.warn("failed to connect to MCP server", failure_fields(config, connected.error()));
    co_return std::nullopt;
  }
  auto [transport, initialize_result] = std::move(*connected);
  auto tools = co_await transport->list_tools();
  std::optional<base::Result<std::vector<base::Json>>> skills;
  if (offers_skills(initialize_result)) skills.emplace(co_await transport->list_all("skills/list", "skills"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  AGENT_LOG_DEBUG(log, "MCP server connected and listed",
                  {{"server", config.name},
                   {"elapsed_ms", static_cast<uint64_t>(std::max<int64_t>(
                                      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()))}});
  if (key && tools && !(skills && !*skills)) {
    std::optional<std::vector<base::Json>> cached_skills;
    if (skills) cached_skills = **skills;
    cache.store(*key, CachedServer{*tools, std::move(cached_skills), initialize_result, transport});
  }
  co_return FetchedServer{std::move(tools), std::move(skills), std::move(name), std::move(initialize_result),
                          std::move(transport)};
}

// ---- connecting a run's servers ----

namespace {

using Fetch = runtime::JoinHandle<std::optional<FetchedServer>>;

// Each fetch's outcome, in order. The fetches read the caller's
// configurations and cache by reference, so an abort meanwhile ends them and
// still waits for every one before it is passed on: none outlives what it
// reads.
runtime::Task<std::vector<std::optional<FetchedServer>>> join_fetches(std::vector<Fetch>& fetches) {
  std::vector<std::optional<FetchedServer>> fetched;
  fetched.reserve(fetches.size());
  std::exception_ptr aborted;
  try {
    for (auto& fetch : fetches) {
      auto joined = co_await fetch.join();
      fetched.push_back(joined.ok() ? std::move(*joined.value) : std::nullopt);
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  if (!aborted) co_return fetched;
  co_await asio::this_coro::reset_cancellation_state();
  for (auto& fetch : fetches) fetch.abort();
  for (auto& fetch : fetches) co_await fetch.join();
  std::rethrow_exception(aborted);
}

}  // namespace

runtime::Task<ExternalMcp> connect_external_mcp(const std::vector<McpServerConfig>& configs, ConnectionCache& cache) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  std::vector<Fetch> fetches;
  fetches.reserve(configs.size());
  for (const auto& config : configs) fetches.push_back(runtime::spawn(ex, fetch_server(config, cache)));
  std::vector<std::optional<FetchedServer>> fetched = co_await join_fetches(fetches);

  ExternalMcp out;
  std::set<std::string, std::less<>> taken;
  for (size_t i = 0; i < configs.size(); ++i) {
    const McpServerConfig& config = configs[i];
    std::optional<FetchedServer>& result = fetched[i];
    if (!result) {
      std::string name = sanitize_ident(config.name);
      if (!name.empty()) out.unavailable.push_back({std::move(name), "could not connect"});
      continue;
    }
    FetchedServer& server = *result;
    if (!server.tools) {
      log.warn("MCP ListTools failed", {{"server", config.name}, {"error", server.tools.error().display()}});
      out.unavailable.push_back({server.name, "could not list its tools"});
    } else if (taken.contains(server.name)) {
      log.warn("another MCP server already uses this name after sanitizing; keeping the first",
               {{"server", config.name}});
      out.unavailable.push_back({server.name, "its name clashes with another server"});
      continue;
    } else {
      taken.insert(server.name);
      std::vector<McpToolInfo> tools = std::move(*server.tools);
      dedupe_tools(tools);
      AGENT_LOG_DEBUG(log, "listed external MCP server",
                      {{"server", config.name}, {"count", static_cast<uint64_t>(tools.size())}});
      if (!tools.empty()) {
        out.server_names.push_back(server.name);
        out.servers.push_back(ConnectedMcpServer{"mcp_" + server.name, std::move(tools), server.transport});
      }
    }
    std::optional<std::vector<base::Json>> skills;
    if (server.skills) {
      if (*server.skills) {
        skills = std::move(**server.skills);
      } else {
        log.warn("MCP skills/list failed", {{"server", config.name}, {"error", server.skills->error().display()}});
      }
    }
    out.skill_servers.push_back(McpSkillServer{server.name, config.name, std::move(server.transport),
                                               std::move(server.initialize_result), std::move(skills)});
  }
  co_return out;
}

}  // namespace mcp
