/*
 * Finds the computer-use host and exchanges JSON-RPC requests with it. Discovery takes the
 * endpoint from the environment or the state file; rpc then drives send and, when the failure
 * suggests that the endpoint is out of date, refresh_endpoint and one more send. The kind in
 * SendError steers this: Endpoint permits the retry, Request ends the exchange. Tokens are
 * registered as secrets when they are taken in, and send checks the address before it attaches
 * one.
 */
#include "computer_use/host_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/env.h"
#include "base/secrets.h"
#include "base/utf8.h"
#include "computer_use/json_readings.h"
#include "http/client.h"
#include "http/reason_phrase.h"
#include "runtime/timer.h"

namespace computer_use {
namespace {

constexpr std::string_view kUrlVar = "COMPUTER_MCP_URL";
constexpr std::string_view kTokenVar = "COMPUTER_MCP_TOKEN";
constexpr std::string_view kEffectTimeoutVar = "NIVRA_COMPUTER_EFFECT_TIMEOUT_MS";
constexpr auto kDefaultEffectTimeout = std::chrono::milliseconds(800);
// A state file holds two short strings; anything far larger is not one.
constexpr off_t kMaxStateFileBytes = 1 << 20;

// The phrase, or the client's stand-in for a code without one.
std::string_view status_phrase(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

// The client's failures that mean no connection to the host was made.
bool never_connected(std::string_view failure) {
  for (std::string_view phrase :
       {"connection refused", "error trying to connect", "could not resolve host", "timed out while connecting"}) {
    // Just the end of the text is compared, so details in front of the cause do not matter. If the
    // client's wording changes, these failures turn into Request errors and the state file is no
    // longer re-read for them.
    if (failure.ends_with(phrase)) return true;
  }
  return false;
}

// Unset, not valid UTF-8 and blank all come back as none, so callers have one case to handle.
std::optional<std::string> trimmed_env(std::string_view name) {
  auto value = base::utf8_env(name);
  if (!value) return std::nullopt;
  std::string t(base::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

// The total timeout is fixed per client, which is why the transport holds two. If the options are
// rejected, the client is made with default options and the timeouts set here do not apply.
std::shared_ptr<http::Client> make_client(std::chrono::milliseconds total) {
  http::ClientOptions options;
  options.connect_timeout = kHostConnectTimeout;
  options.total_timeout = total;
  auto client = http::Client::create(options);
  if (client) return std::move(*client);
  return std::move(*http::Client::create(http::ClientOptions{}));
}

SendError request_error(std::string message) { return SendError{SendError::Kind::Request, std::move(message)}; }

}  // namespace

ComputerHttpMcpTransport::ComputerHttpMcpTransport(std::optional<BridgeEndpoint> endpoint,
                                                   std::optional<std::filesystem::path> state_path,
                                                   const base::Clock& clock, HostSleep sleep)
    : endpoint_(std::move(endpoint)),
      state_path_(std::move(state_path)),
      list_client_(make_client(kHostListTimeout)),
      call_client_(make_client(kHostRequestTimeout)),
      clock_(&clock),
      sleep_(std::move(sleep)) {
  // Covers endpoints that did not come through the state file, such as one from the environment or
  // handed in by a caller.
  if (endpoint_) base::register_secret(endpoint_->token);
}

std::shared_ptr<ComputerHttpMcpTransport> ComputerHttpMcpTransport::with_endpoint(
    std::optional<BridgeEndpoint> endpoint, std::optional<std::filesystem::path> state_path, const base::Clock& clock,
    HostSleep sleep) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ComputerHttpMcpTransport>(
      new ComputerHttpMcpTransport(std::move(endpoint), std::move(state_path), clock, std::move(sleep)));
}

std::shared_ptr<ComputerHttpMcpTransport> ComputerHttpMcpTransport::discover() {
  auto state_path = default_state_path();
  std::optional<BridgeEndpoint> endpoint;
  auto url = trimmed_env(kUrlVar);
  auto token = trimmed_env(kTokenVar);
  // The environment counts only as a pair. A lone URL or token is ignored and never combined with
  // the other half from the state file.
  if (url && token) {
    endpoint = BridgeEndpoint{std::move(*url), std::move(*token)};
  } else if (state_path) {
    endpoint = endpoint_from_state_file(*state_path);
  }
  // The state path is passed on even when the environment gave the endpoint, so a later refresh
  // can still move to the file's host.
  return with_endpoint(std::move(endpoint), std::move(state_path));
}

std::optional<BridgeEndpoint> ComputerHttpMcpTransport::refresh_endpoint(
    const std::optional<BridgeEndpoint>& previous) {
  if (!state_path_) return std::nullopt;
  auto fresh = endpoint_from_state_file(*state_path_);
  if (!fresh) return std::nullopt;
  // An unchanged file yields none, which tells rpc that a second request would meet the same
  // failure.
  if (previous && *previous == *fresh) return std::nullopt;
  base::register_secret(fresh->token);
  endpoint_ = *fresh;
  // Sessions recorded under the former endpoint must not be taken for sessions of the new one.
  tables_.driver_sessions.clear();
  return fresh;
}

runtime::Task<void> ComputerHttpMcpTransport::sleep(base::Nanos d) const {
  if (sleep_) {
    co_await sleep_(d);
  } else {
    co_await runtime::sleep_for(d);
  }
}

// The arguments are taken by value because the coroutine suspends: another task may replace
// endpoint_ through a refresh while this request is under way.
runtime::Task<std::expected<base::Json, SendError>> ComputerHttpMcpTransport::send(BridgeEndpoint endpoint,
                                                                                   std::string method,
                                                                                   base::Json params) {
  // Taken before the first suspension, so tasks that overlap on the loop get different ids. A
  // request that fails, or is refused just below, uses up its id too.
  const uint64_t id = next_id_++;
  // The token is a credential for this machine's host only.
  if (!token_may_go_to(endpoint.url)) {
    co_return std::unexpected(request_error(
        "computer MCP request refused: the host address " + http::url_for_display(endpoint.url) +
        " is neither https nor http on this machine (127.0.0.1, ::1, localhost), so its token is not sent"));
  }
  base::Json envelope = base::Json::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = id;
  envelope["method"] = method;
  envelope["params"] = std::move(params);

  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers.push_back({"Authorization", "Bearer " + endpoint.token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = base::to_compact(envelope);

  const auto& client = method == "tools/list" ? list_client_ : call_client_;
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const std::string failure = response.error().display();
    // Without a connection the host cannot have run the call, so sending it again cannot repeat
    // its effect. A failure after connecting, such as the total timeout, stays a Request error
    // because the call may have been carried out.
    const auto kind = never_connected(failure) ? SendError::Kind::Endpoint : SendError::Kind::Request;
    co_return std::unexpected(SendError{kind, "computer MCP request failed: " + failure});
  }
  const int status = response->status();
  // Sorted as Endpoint because a restarted host may have written a new token to the state file.
  if (status == 401) {
    response->abort();
    co_return std::unexpected(SendError{SendError::Kind::Endpoint, "computer MCP unauthorized (token mismatch)"});
  }
  if (status < 200 || status > 299) {
    response->abort();
    co_return std::unexpected(
        request_error("computer MCP HTTP " + std::to_string(status) + " " + std::string(status_phrase(status))));
  }
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(request_error("computer MCP invalid JSON: " + body.error().display()));
  auto reply = parse_bounded_json(*body);
  if (!reply) co_return std::unexpected(request_error("computer MCP invalid JSON: " + reply.error().display()));
  if (reply->is_object()) {
    // Looked up before "result", so an error wins when a reply has both. The key's presence is
    // enough: "error": null is a failure as well.
    if (auto e = reply->find("error"); e != reply->end()) {
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) {
          co_return std::unexpected(request_error(m->get<std::string>()));
        }
      }
      co_return std::unexpected(request_error("MCP error"));
    }
    // A null result is a success; a missing key falls through to the error below.
    if (auto r = reply->find("result"); r != reply->end()) co_return std::move(*r);
  }
  co_return std::unexpected(request_error("computer MCP response missing result"));
}

runtime::Task<base::Result<base::Json>> ComputerHttpMcpTransport::rpc(std::string method, base::Json params) {
  std::optional<BridgeEndpoint> endpoint = current_endpoint();
  // The host may have written its state file since discovery. Picking it up here costs no request.
  if (!endpoint) endpoint = refresh_endpoint(std::nullopt);
  if (!endpoint) co_return base::fail(std::string(kComputerUseNotAvailable));

  // The retry needs the params again; the first send takes a copy.
  base::Json first_params = params;
  auto first = co_await send(*endpoint, method, std::move(first_params));
  if (first) co_return std::move(*first);
  if (first.error().kind == SendError::Kind::Request) co_return base::fail(std::move(first.error().message));

  // Compared with the endpoint this exchange used, not with endpoint_. If another task has already
  // adopted the new one in the meantime, this exchange still gets its retry.
  auto fresh = refresh_endpoint(endpoint);
  if (!fresh) {
    // Both failures arrive as Endpoint, and the text alone tells them apart. After a 401 the host
    // is evidently running, so the "not available" advice would mislead.
    if (first.error().message.find("unauthorized") != std::string::npos) {
      co_return base::fail(std::move(first.error().message));
    }
    co_return base::fail(std::string(kComputerUseNotAvailable));
  }
  auto second = co_await send(*fresh, std::move(method), std::move(params));
  if (second) co_return std::move(*second);
  if (second.error().kind == SendError::Kind::Request) co_return base::fail(std::move(second.error().message));
  // The second attempt was also refused or unauthorized. There is no third, but the endpoint
  // adopted above stays in place for the next exchange.
  co_return base::fail(std::string(kComputerUseNotAvailable));
}

std::optional<BridgeEndpoint> endpoint_from_state_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. Such files are then turned away by the
  // S_ISREG test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The checks use the open descriptor and not the path, so the file that passes them is the one
  // that is read, even if the path is replaced meanwhile.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxStateFileBytes;
  if (usable) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        usable = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file can grow after fstat, so the limit is enforced on the bytes actually read as
      // well.
      if (text.size() > static_cast<size_t>(kMaxStateFileBytes)) {
        usable = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!usable || !base::is_valid_utf8(text)) return std::nullopt;
  auto value = base::parse_lenient(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto url = base::get_string(*value, "url");
  auto token = base::get_string(*value, "token");
  if (!url || !token) return std::nullopt;
  std::string u(base::trim(*url));
  std::string t(base::trim(*token));
  // Listed as soon as it is read, whether or not the endpoint is used.
  base::register_secret(t);
  if (u.empty() || t.empty()) return std::nullopt;
  return BridgeEndpoint{std::move(u), std::move(t)};
}

void register_env_token() {
  if (auto token = trimmed_env(kTokenVar)) base::register_secret(*token);
}

std::optional<std::filesystem::path> default_state_path() {
  auto home = base::home_directory();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".nivra" / "computer-mcp.json";
}

bool token_may_go_to(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::to_lower_ascii(url.substr(0, colon));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = base::to_lower_ascii(http::url_host(url));
  // An IPv6 host may come in brackets, so "[::1]" is reduced to "::1" before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool env_flag_enabled(std::string_view name) {
  auto value = base::utf8_env(name);
  if (!value) return true;
  const std::string v = base::to_lower_ascii(base::trim(*value));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

base::Nanos effect_check_timeout() {
  auto value = base::utf8_env(kEffectTimeoutVar);
  if (!value) return kDefaultEffectTimeout;
  std::string_view t = base::trim(*value);
  // One plus sign is accepted. In "++5" the second one remains and fails the digit test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultEffectTimeout;
  }
  uint64_t ms = 0;
  for (char c : t) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still fits
    // and gives the 64-bit maximum, while a 6 lowers the limit to 1844674407370955160 and yields
    // the default.
    if (ms > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultEffectTimeout;
    ms = ms * 10 + digit;
  }
  if (ms == 0) return kDefaultEffectTimeout;
  // The range of milliseconds accepted above is wider than nanoseconds can hold, so the conversion
  // saturates instead of wrapping.
  return base::to_nanos_saturating(std::chrono::duration<long double, std::milli>(static_cast<long double>(ms)));
}

}  // namespace computer_use
