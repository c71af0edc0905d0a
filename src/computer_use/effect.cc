#include "computer_use/effect.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/utf8.h"
#include "computer_use/args.h"
#include "computer_use/json_readings.h"
#include "computer_use/recovery.h"
#include "computer_use/targeting.h"
#include "runtime/timer.h"

namespace computer_use {

namespace {

using std::chrono::milliseconds;

// The effect check samples again only while a further sample still starts
// within 400 ms of the first.
constexpr milliseconds kEffectResampleWithin{250};
constexpr milliseconds kEffectSampleGap{150};
constexpr milliseconds kStableSampleGap{250};

constexpr std::string_view kUnknownNote =
    "Effect check did not complete in time; verify with get_window_state if the outcome matters.";
constexpr std::string_view kUnchangedNote =
    "No AX-observable change in this window. The action may still have worked (canvas / custom-drawn UI is "
    "invisible to AX). If you expected a visible change, re-check with get_window_state (add a screenshot), or "
    "retry with delivery_mode:\"foreground\".";
constexpr std::string_view kFixedSleepNote =
    "Slept for a fixed duration. Pass pid + window_id to wait until the UI actually stops changing instead.";
constexpr std::string_view kStableNeedsWindowNote =
    "Stability wait needs pid + window_id; slept for a fixed duration instead.";

double seconds_of(base::Nanos d) { return std::chrono::duration<double>(d).count(); }

base::Nanos nanos_of_seconds(double seconds) {
  return base::to_nanos_saturating(std::chrono::duration<double>(seconds));
}

double clamp_wait(double seconds) {
  // NaN cannot reach here (JSON has none), but a clamp must not pass it on.
  if (!(seconds >= kMinWaitSeconds)) return kMinWaitSeconds;
  return std::min(seconds, kMaxWaitSeconds);
}

std::optional<double> wait_seconds(const base::Json& args) {
  if (!args.is_object()) return std::nullopt;
  return json_f64_at(args, "seconds");
}

}  // namespace

std::optional<WindowFingerprint> stored_fingerprint(const HostTables& tables, const WindowKey& key,
                                                    base::SteadyTime now) {
  const auto it = tables.fingerprints.find(key);
  if (it == tables.fingerprints.end()) return std::nullopt;
  // A clock reading before the stored instant still counts as fresh.
  if (now - it->second.stored_at > kFingerprintFreshFor) return std::nullopt;
  return it->second.fingerprint;
}

void store_fingerprint(HostTables& tables, const WindowKey& key, WindowFingerprint fingerprint, base::SteadyTime now) {
  tables.fingerprints.insert_or_assign(key, StoredFingerprint{std::move(fingerprint), now});
  if (tables.fingerprints.size() <= kMaxFingerprints) return;
  auto oldest = std::min_element(tables.fingerprints.begin(), tables.fingerprints.end(),
                                 [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
  tables.fingerprints.erase(oldest);
}

void forget_fingerprint(HostTables& tables, const WindowKey& key) { tables.fingerprints.erase(key); }

std::optional<WindowFingerprint> stored_fingerprint(const ComputerHttpMcpTransport& host, const WindowKey& key) {
  return stored_fingerprint(host.tables(), key, host.clock().now());
}

void store_fingerprint(ComputerHttpMcpTransport& host, const WindowKey& key, WindowFingerprint fingerprint) {
  store_fingerprint(host.tables(), key, std::move(fingerprint), host.clock().now());
}

std::string diff_summary(const WindowFingerprint& before, const WindowFingerprint& after) {
  std::vector<std::string> parts;
  if (before.title != after.title && !after.title.empty()) {
    parts.push_back("window title -> " + base::quoted_literal(after.title));
  }
  if (before.element_count != after.element_count) {
    if (after.element_count > before.element_count) {
      parts.push_back(std::to_string(after.element_count - before.element_count) + " elements added");
    } else {
      parts.push_back(std::to_string(before.element_count - after.element_count) + " elements removed");
    }
  }
  if (before.focus != after.focus && !after.focus.empty()) parts.push_back("focus -> " + after.focus);
  if (parts.empty()) parts.emplace_back("element labels/values/positions changed");
  return base::join(parts, ", ");
}

runtime::Task<std::optional<WindowFingerprint>> fetch_fingerprint(ComputerHttpMcpTransport& host, WindowKey key) {
  base::Json arguments = base::Json::object();
  arguments["pid"] = key.pid;
  arguments["window_id"] = key.window_id;
  arguments["include_screenshot"] = false;
  base::Json params = base::Json::object();
  params["name"] = "get_window_state";
  params["arguments"] = std::move(arguments);
  std::optional<base::Result<base::Json>> reply =
      co_await runtime::with_timeout(effect_check_timeout(), host.rpc("tools/call", std::move(params)));
  if (!reply || !*reply) co_return std::nullopt;
  const base::Json& result = **reply;
  if (rpc_result_is_error(result)) co_return std::nullopt;
  const base::Json* structured = nullptr;
  if (result.is_object()) {
    const auto it = result.find("structuredContent");
    if (it != result.end()) structured = &*it;
  }
  co_return fingerprint_from_structured(structured);
}

runtime::Task<base::Json> observe_effect(ComputerHttpMcpTransport& host, WindowKey key,
                                         std::optional<WindowFingerprint> before) {
  const base::SteadyTime start = host.clock().now();
  std::optional<WindowFingerprint> after;
  for (;;) {
    std::optional<WindowFingerprint> sample = co_await fetch_fingerprint(host, key);
    if (sample) {
      store_fingerprint(host, key, *sample);
      after = std::move(sample);
      if (!before || *before != *after) break;
    }
    if (host.clock().now() - start >= kEffectResampleWithin) break;
    co_await host.sleep(kEffectSampleGap);
  }
  const auto elapsed = std::chrono::duration_cast<milliseconds>(host.clock().now() - start);
  const int64_t checked_ms = std::max<int64_t>(0, elapsed.count());

  base::Json outcome = base::Json::object();
  if (!after || !before) {
    outcome["observed"] = "unknown";
    outcome["note"] = kUnknownNote;
  } else if (*after == *before) {
    outcome["observed"] = "unchanged";
    outcome["note"] = kUnchangedNote;
  } else {
    outcome["observed"] = "changed";
    outcome["summary"] = diff_summary(*before, *after);
  }
  outcome["checked_ms"] = checked_ms;
  co_return outcome;
}

runtime::Task<StabilityOutcome> poll_until_stable(ComputerHttpMcpTransport& host, WindowKey key, base::Nanos budget) {
  const base::SteadyTime start = host.clock().now();
  StabilityOutcome outcome;
  std::optional<WindowFingerprint> previous = stored_fingerprint(host, key);
  for (;;) {
    std::optional<WindowFingerprint> sample = co_await fetch_fingerprint(host, key);
    ++outcome.samples;
    if (!sample) {
      previous.reset();
    } else if (previous && *previous == *sample) {
      store_fingerprint(host, key, std::move(*sample));
      outcome.waited_seconds = seconds_of(host.clock().now() - start);
      outcome.settled = true;
      co_return outcome;
    } else {
      previous = std::move(sample);
    }
    const base::Nanos elapsed = host.clock().now() - start;
    if (base::saturating_add(elapsed, kStableSampleGap) >= budget) {
      if (previous) store_fingerprint(host, key, std::move(*previous));
      outcome.waited_seconds = seconds_of(elapsed);
      co_return outcome;
    }
    co_await host.sleep(kStableSampleGap);
  }
}

bool wants_stability_wait(const base::Json& args) {
  if (args.is_object()) {
    const auto until = args.find("until");
    if (until != args.end() && until->is_string()) {
      const std::string word = base::to_lower_ascii(base::trim(until->get_ref<const std::string&>()));
      if (word == "duration") return false;
      if (word == "stable") return true;
    }
  }
  return effect_target_key(args).has_value();
}

runtime::Task<mcp::ToolCallResult> run_wait_action(ComputerHttpMcpTransport& host, base::Json args) {
  const std::optional<double> seconds = wait_seconds(args);
  const bool stable = wants_stability_wait(args);
  const std::optional<WindowKey> key = effect_target_key(args);
  HostSleep sleep = [&host](base::Nanos d) { return host.sleep(d); };
  if (!stable || !key) {
    const double duration = clamp_wait(seconds.value_or(kDefaultSleepSeconds));
    std::string note(stable ? kStableNeedsWindowNote : kFixedSleepNote);
    mcp::ToolCallResult slept;
    slept.text = co_await run_duration_wait(duration, std::move(note), std::move(sleep));
    co_return slept;
  }
  const double budget = clamp_wait(seconds.value_or(kDefaultStableBudgetSeconds));
  const StabilityOutcome waited = co_await poll_until_stable(host, *key, nanos_of_seconds(budget));
  base::Json body = base::Json::object();
  body["success"] = true;
  body["mode"] = "stable";
  body["settled"] = waited.settled;
  body["waited_seconds"] = std::round(waited.waited_seconds * 1000.0) / 1000.0;
  body["samples"] = waited.samples;
  // A float like waited_seconds (8.0, not 8), so both read the same way.
  body["budget_seconds"] = budget;
  if (!waited.settled) {
    body["note"] = "Window was still changing after " + shortest_decimal(budget) +
                   "s. It may be loading or animating \u2014 wait again with a larger `seconds` before acting on "
                   "element positions.";
  }
  mcp::ToolCallResult result;
  result.text = base::to_compact(body);
  co_return result;
}

}  // namespace computer_use
