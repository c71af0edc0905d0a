// ComputerHttpMcpTransport: the agent's one connection to the desktop's
// computer-use host, a local JSON-RPC 2.0 service over HTTP with a bearer
// token. It finds the host (COMPUTER_MCP_URL / COMPUTER_MCP_TOKEN, else the
// state file ~/.nivra/computer-mcp.json), posts one request per exchange with
// no MCP handshake, and re-reads the state file once after a request that
// could not reach the host or was refused (401), so a host restarted on a
// new port with a new token is found again mid-run. It also owns the tables
// the computer stages keep between calls (HostTables), the clock they stamp
// with and the sleep they wait with.
//
// The bearer token goes only to https or to plain http on this machine
// (127.0.0.1, ::1, localhost); a state file is read only when it is the
// user's own and not writable by group or others. The token never appears in
// a log line or an error text.
//
// Lives on the loop; not thread-safe. Several tasks may run exchanges at the
// same time: nothing here serialises requests, and request ids come from one
// counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "computer_use/records.h"
#include "runtime/task.h"

namespace http {
class Client;
}

namespace computer_use {

// Where and how to reach the host. Both texts non-empty and trimmed when made
// by discovery or from the state file.
struct BridgeEndpoint {
  std::string url;    // every request is posted here, unchanged
  std::string token;  // sent as "Authorization: Bearer <token>"
  bool operator==(const BridgeEndpoint&) const = default;
};

// The failure of one request. Endpoint: no connection could be made, or the
// host answered 401; worth re-reading the state file. Request: anything else.
struct SendError {
  enum class Kind { Endpoint, Request };
  Kind kind = Kind::Request;
  std::string message;
};

// What every exchange returns when no host can be found.
inline constexpr std::string_view kComputerUseNotAvailable =
    "Computer Use is not available: the Nivra desktop Computer Use host is not running. Ask the user to open "
    "Nivra desktop and install / enable Computer Use in the project's Tools settings, then retry.";

inline constexpr auto kHostConnectTimeout = std::chrono::seconds(3);
inline constexpr auto kHostListTimeout = std::chrono::seconds(10);
inline constexpr auto kHostRequestTimeout = std::chrono::seconds(120);

// How the stages wait: a cancellable sleep on the loop, replaceable in tests.
using HostSleep = std::function<runtime::Task<void>(base::Nanos)>;

class ComputerHttpMcpTransport {
 public:
  // Finds the host from the environment or the state file; never fails (the
  // transport may start without an endpoint).
  static std::shared_ptr<ComputerHttpMcpTransport> discover();
  static std::shared_ptr<ComputerHttpMcpTransport> with_endpoint(std::optional<BridgeEndpoint> endpoint,
                                                                 std::optional<std::filesystem::path> state_path,
                                                                 const base::Clock& clock = base::SystemClock::get(),
                                                                 HostSleep sleep = {});

  std::optional<BridgeEndpoint> current_endpoint() const { return endpoint_; }
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }

  // Re-reads the state file; adopts its endpoint when it differs from
  // `previous` (any endpoint when there is no previous one) and then forgets
  // the driver sessions. Returns the adopted endpoint, or none.
  std::optional<BridgeEndpoint> refresh_endpoint(const std::optional<BridgeEndpoint>& previous);

  // Exactly one HTTP request; the reply's "result" (null included).
  runtime::Task<std::expected<base::Json, SendError>> send(BridgeEndpoint endpoint, std::string method,
                                                           base::Json params);

  // One exchange of at most two requests: the result, or an error whose
  // display text is for the model (kComputerUseNotAvailable when no host).
  runtime::Task<base::Result<base::Json>> rpc(std::string method, base::Json params);

  // The id the next request will carry.
  uint64_t next_id() const { return next_id_; }

  HostTables& tables() { return tables_; }
  const HostTables& tables() const { return tables_; }
  const base::Clock& clock() const { return *clock_; }
  // Sleeps on the connection's timer (the loop's, unless a test gave one).
  runtime::Task<void> sleep(base::Nanos d) const;

  ComputerHttpMcpTransport(const ComputerHttpMcpTransport&) = delete;
  ComputerHttpMcpTransport& operator=(const ComputerHttpMcpTransport&) = delete;

 private:
  ComputerHttpMcpTransport(std::optional<BridgeEndpoint> endpoint, std::optional<std::filesystem::path> state_path,
                           const base::Clock& clock, HostSleep sleep);

  std::optional<BridgeEndpoint> endpoint_;
  std::optional<std::filesystem::path> state_path_;
  uint64_t next_id_ = 1;
  std::shared_ptr<http::Client> list_client_;  // "tools/list": 10 s in all
  std::shared_ptr<http::Client> call_client_;  // every other method: 120 s in all
  const base::Clock* clock_;
  HostSleep sleep_;
  HostTables tables_;
};

// The endpoint a state file names, or none for any fault (missing,
// unreadable, not the user's, writable by others, not a JSON object with two
// non-blank string members "url" and "token"). Never logs. A token read is
// listed among the process's secrets, even when the endpoint is not used.
std::optional<BridgeEndpoint> endpoint_from_state_file(const std::filesystem::path& path);

// Lists COMPUTER_MCP_TOKEN among the process's secrets; called at start-up,
// as a peer may echo it before any run builds the host.
void register_env_token();

// ~/.nivra/computer-mcp.json, or none without a home directory.
std::optional<std::filesystem::path> default_state_path();

// Whether a bearer token may be sent to `url`: https, or http to loopback.
bool token_may_go_to(std::string_view url);

// A computer switch, read at every call: unset, blank or anything but
// "0" / "no" / "off" / "false" (trimmed, any case) is on.
bool env_flag_enabled(std::string_view name);

// NIVRA_COMPUTER_EFFECT_TIMEOUT_MS, read at every call; 800 ms when unset,
// unusable or 0.
base::Nanos effect_check_timeout();

}  // namespace computer_use
