/*
 * Finds the browser host's address and token, decides whether that address may be given the token,
 * and then exchanges single JSON-RPC messages with it. An endpoint passes from raw text through
 * usable_endpoint, which trims it and drops blanks, then through checked, which applies the token
 * rule, and last to make, which applies neither. Listings and tool calls both go through rpc,
 * which turns connection, status and parse failures into error text. Methods after construction
 * only read the members, so overlapping requests need no lock here.
 */
#include "mcp/local_http_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "base/env.h"
#include "base/nivra_dir.h"
#include "base/secrets.h"
#include "base/utf8.h"
#include "http/request.h"
#include "mcp/desktop_catalogs.h"
#include "mcp/protocol.h"
#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::local_http"};

// A state file holds two short strings; anything larger is not one.
constexpr off_t kMaxStateFileBytes = 64 * 1024;

bool is_loopback_host(std::string host) {
  host = base::to_lower_ascii(host);
  // Reduces the bracketed IPv6 form "[::1]" to "::1", so both spellings meet the same comparison
  // below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

// Trims before testing for emptiness, so a token of three spaces counts as absent, just like "".
std::optional<LocalHostEndpoint> usable_endpoint(std::string_view url, std::string_view token) {
  LocalHostEndpoint endpoint{std::string(base::trim(url)), std::string(base::trim(token))};
  if (endpoint.url.empty() || endpoint.token.empty()) return std::nullopt;
  return endpoint;
}

// Accepts an empty optional, so a lookup's result can be handed over directly. The source text is
// used only in the warning.
std::shared_ptr<BrowserHostTransport> checked(std::optional<LocalHostEndpoint> endpoint, std::string_view source) {
  if (!endpoint) return nullptr;
  if (!token_may_go_to(endpoint->url)) {
    log.warn("browser MCP endpoint refused: its token goes only to loopback http or to https",
             {{"url", http::url_for_display(endpoint->url)}, {"source", std::string(source)}});
    return nullptr;
  }
  return BrowserHostTransport::make(std::move(endpoint->url), std::move(endpoint->token));
}

base::Json default_input_schema() {
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = base::Json::object();
  return schema;
}

}  // namespace

bool token_may_go_to(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = base::to_lower_ascii(url.substr(0, scheme_end));
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(http::url_host(url));
}

void register_browser_env_token() {
  if (auto token = base::utf8_env(kBrowserTokenVariable)) base::register_secret(*token);
}

// O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
// test then turns that descriptor away.
std::optional<LocalHostEndpoint> read_host_state_file(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted in place of the file is not followed; the
  // owner and mode checks are made on the open file itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The fstat call must come first: the later tests read st, which is filled only if it succeeds.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxStateFileBytes;
  while (usable) {
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is tried again rather than
    // taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usable = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is applied again to the bytes really read.
    // Clearing the flag ends the loop and still reaches the close.
    if (text.size() > static_cast<size_t>(kMaxStateFileBytes)) usable = false;
  }
  ::close(fd);
  if (!usable || !base::is_valid_utf8(text)) return std::nullopt;
  auto value = base::parse_lenient(text);
  if (!value || !value->is_object()) return std::nullopt;
  const std::optional<std::string> url = base::get_string(*value, "url");
  const std::optional<std::string> token = base::get_string(*value, "token");
  if (!url || !token) return std::nullopt;
  // Listed as soon as it is read: its address may yet be refused.
  base::register_secret(*token);
  return usable_endpoint(*url, *token);
}

BrowserHostTransport::BrowserHostTransport(std::string url, std::string token, std::shared_ptr<http::Client> client)
    : url_(std::move(url)), token_(std::move(token)), client_(std::move(client)) {
  // Uses the member, as the parameter has already been moved from. This also covers tokens given
  // straight to make.
  base::register_secret(token_);
}

std::shared_ptr<BrowserHostTransport> BrowserHostTransport::make(std::string url, std::string token) {
  http::ClientOptions options;
  options.total_timeout = kBrowserRequestLimit;
  options.max_response_bytes = kMaxMessageBytes;
  auto client = http::Client::create(options);
  // If this second attempt fails too, the transport is still returned, with a null client that rpc
  // reports on each call.
  if (!client) client = http::Client::create(http::ClientOptions{});
  return std::shared_ptr<BrowserHostTransport>(
      new BrowserHostTransport(std::move(url), std::move(token), client ? std::move(*client) : nullptr));
}

std::shared_ptr<BrowserHostTransport> BrowserHostTransport::from_state_file() {
  const std::optional<std::string> home = base::home_directory();
  if (!home) return nullptr;
  const std::filesystem::path path = std::filesystem::path(*home) / base::kNivraDir / kBrowserStateFile;
  return checked(read_host_state_file(path), "state file");
}

std::shared_ptr<BrowserHostTransport> BrowserHostTransport::from_env_or_state_file() {
  const std::optional<std::string> url = base::utf8_env(kBrowserUrlVariable);
  const std::optional<std::string> token = base::utf8_env(kBrowserTokenVariable);
  if (url && token) {
    // A usable pair of variables settles the choice: if checked refuses its URL, the result is
    // null and the state file is not tried.
    if (auto endpoint = usable_endpoint(*url, *token)) return checked(std::move(endpoint), "environment");
  }
  return from_state_file();
}

// Takes its arguments by value so that they live in the coroutine's frame across each suspension.
runtime::Task<base::Result<base::Json>> BrowserHostTransport::rpc(std::string method, base::Json params) {
  if (!client_) co_return base::fail("browser MCP request failed: no HTTP client");
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  request.body = base::to_compact(request_message(1, method, std::move(params)));
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return base::fail("browser MCP request failed: " + response.error().display());
  const int status = response->status();
  // The status is judged before the body is read, so a 401 reports the token mismatch even if its
  // body holds a valid result.
  if (status == 401) co_return base::fail("browser MCP unauthorized (token mismatch)");
  if (status < 200 || status > 299) co_return base::fail("browser MCP HTTP " + http_status_text(status));
  auto body = co_await response->read_all();
  if (!body) co_return base::fail("browser MCP invalid JSON: " + body.error().display());
  auto answer = parse_message(*body);
  if (!answer) co_return base::fail("browser MCP invalid JSON: " + answer.error().display());
  co_return answer_result(*answer, "browser MCP response missing result");
}

runtime::Task<base::Result<std::vector<McpToolInfo>>> BrowserHostTransport::list_tools() {
  CO_TRY_ASSIGN(base::Json result, co_await rpc("tools/list", base::Json::object()));
  const base::Json* entries = result.is_object() ? base::get_array(result, "tools") : nullptr;
  if (entries == nullptr) co_return base::fail("tools/list missing tools array");
  const auto& allowed = catalog::allowlist::get();
  std::vector<McpToolInfo> tools;
  for (const base::Json& entry : *entries) {
    // An unusable entry is skipped and does not fail the listing; the others are still returned.
    if (!entry.is_object()) continue;
    const std::optional<std::string> name = base::get_string(entry, "name");
    if (!name || name->empty() || !allowed.contains(*name)) continue;
    McpToolInfo info;
    info.name = *name;
    info.description = base::get_string(entry, "description").value_or("");
    // Presence decides, not content: an "inputSchema" of null is kept as null even when
    // "parameters" stands beside it.
    if (auto schema = entry.find("inputSchema"); schema != entry.end()) {
      info.input_schema = *schema;
    } else if (auto parameters = entry.find("parameters"); parameters != entry.end()) {
      info.input_schema = *parameters;
    } else {
      info.input_schema = default_input_schema();
    }
    tools.push_back(std::move(info));
  }
  co_return tools;
}

runtime::Task<base::Result<ToolCallResult>> BrowserHostTransport::call_tool(std::string name, base::Json arguments,
                                                                            ContentRenderer render) {
  // The lambda holds a bare this, so the caller must keep the transport alive until the returned
  // task has finished.
  auto request = [this](std::string method, base::Json params) { return rpc(std::move(method), std::move(params)); };
  return call_tool_over(std::move(request), std::move(name), std::move(arguments), std::move(render));
}

}  // namespace mcp
