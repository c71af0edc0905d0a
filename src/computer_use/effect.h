// Whether an action did anything: window fingerprints (a text-only summary
// of a window read with "get_window_state" without a screenshot), kept per
// window for 5 seconds in the connection's table (at most 32 windows), and
// three uses of them: the effect check after a mutating action ("nivra_effect"),
// the stability wait of the agent-local `wait` action, and the settle after a
// mutating step of an action stack.
//
// Lives on the loop with the connection it reads through; not thread-safe.
// Waits use the connection's clock and sleep, so tests hand in their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/json.h"
#include "computer_use/host_connection.h"
#include "computer_use/records.h"
#include "mcp/tool_result.h"
#include "runtime/task.h"

namespace computer_use {

// A stored fingerprint is a baseline for this long.
inline constexpr auto kFingerprintFreshFor = std::chrono::seconds(5);
inline constexpr size_t kMaxFingerprints = 32;

// The stored fingerprint of the window while fresh (read at `now`).
std::optional<WindowFingerprint> stored_fingerprint(const HostTables& tables, const WindowKey& key,
                                                    base::SteadyTime now);
// Stores it as read at `now`; past 32 windows the one stored longest ago goes.
void store_fingerprint(HostTables& tables, const WindowKey& key, WindowFingerprint fingerprint, base::SteadyTime now);
void forget_fingerprint(HostTables& tables, const WindowKey& key);

// The connection's clock gives the instant.
std::optional<WindowFingerprint> stored_fingerprint(const ComputerHttpMcpTransport& host, const WindowKey& key);
void store_fingerprint(ComputerHttpMcpTransport& host, const WindowKey& key, WindowFingerprint fingerprint);

// One line of what changed from `before` to `after`.
std::string diff_summary(const WindowFingerprint& before, const WindowFingerprint& after);

// The window's fingerprint read now, bounded by effect_check_timeout(); none
// when the read fails, runs late or the host reports an error. Stores nothing.
runtime::Task<std::optional<WindowFingerprint>> fetch_fingerprint(ComputerHttpMcpTransport& host, WindowKey key);

// The effect check after a mutating action: {"observed", "summary" | "note",
// "checked_ms"}. Samples up to three times, about 150 ms apart, stopping at
// the first change.
runtime::Task<base::Json> observe_effect(ComputerHttpMcpTransport& host, WindowKey key,
                                         std::optional<WindowFingerprint> before);

struct StabilityOutcome {
  double waited_seconds = 0;
  bool settled = false;
  uint64_t samples = 0;
};

// Samples every 250 ms until two successive reads agree (the first compared
// with a fresh stored fingerprint) or the budget runs out.
runtime::Task<StabilityOutcome> poll_until_stable(ComputerHttpMcpTransport& host, WindowKey key, base::Nanos budget);

// Settle budget between mutating steps of a computer action stack.
inline constexpr auto kStackSettleBudget = std::chrono::milliseconds(600);

// The `wait` action's bounds, for both the fixed sleep and the stability
// budget (the wait tool's description states them).
inline constexpr double kDefaultSleepSeconds = 0.5;
inline constexpr double kDefaultStableBudgetSeconds = 3.0;
inline constexpr double kMinWaitSeconds = 0.05;
inline constexpr double kMaxWaitSeconds = 8.0;

// Whether a `wait` asks to wait for the window to stop changing: "until"
// "stable" / "duration", else whether it names a window.
bool wants_stability_wait(const base::Json& args);

// The agent-local `wait` action: a fixed sleep, or a stability wait when it
// names a window. Never an error.
runtime::Task<mcp::ToolCallResult> run_wait_action(ComputerHttpMcpTransport& host, base::Json args);

}  // namespace computer_use
