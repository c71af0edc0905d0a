// The pure decisions of the error tracker: whether tracking is on and with
// which options, which log events become tracker events, breadcrumbs or log
// records, and the logs level. The tracker client itself (envelopes,
// transactions, breadcrumbs) builds on these. Pure functions over an
// environment lookup; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.h"
#include "telemetry/fields.h"
#include "tracker/dsn.h"

namespace tracker {

// A variable's raw value; nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment is base::utf8_env.

// The variable's value trimmed at both ends; nothing when unset, not valid
// UTF-8 or blank.
std::optional<std::string> non_empty(std::string_view name);
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name);

// Events at or above it become tracker log records; `none` turns them off.
enum class LogsLevel { none, error, warn, info };

// SENTRY_LOGS_LEVEL trimmed and lower-cased: "error", "info", "none"/"off";
// anything else (also "warn", empty, unset) is warn.
LogsLevel parse_logs_level(std::optional<std::string_view> value);
LogsLevel logs_level_from_env(const EnvLookup& env = base::utf8_env);

struct EventFlags {
  bool event = false;
  bool breadcrumb = false;
  bool log = false;
  bool operator==(const EventFlags&) const = default;
};

// Trace and debug: nothing; info and warn: breadcrumb; error: event when the
// target is our own code (telemetry/own_targets.h), else breadcrumb.
// The log flag is set independently, at or above the logs level.
EventFlags event_filter(telemetry::Level level, std::string_view target, LogsLevel logs_level);

// Why tracking is off.
struct Disabled {
  struct NotReportingEnv {
    std::string name;  // lower-cased; empty when no environment is set
    bool operator==(const NotReportingEnv&) const = default;
  };
  struct NoDsn {
    bool operator==(const NoDsn&) const = default;
  };
  struct InvalidDsn {
    std::string error;  // the parser's text
    bool operator==(const InvalidDsn&) const = default;
  };
  std::variant<NotReportingEnv, NoDsn, InvalidDsn> reason;
  bool operator==(const Disabled&) const = default;
};

// The debug form logged as `reason`: NotReportingEnv("staging"), NoDsn, InvalidDsn("...").
std::string debug_form(const Disabled& disabled);

inline constexpr std::string_view kDefaultRelease = "agent@0.1.0";
inline constexpr float kDefaultTracesSampleRate = 0.1f;

struct TrackerOptions {
  std::string dsn_text;
  Dsn dsn;
  std::string release;
  std::string environment;  // lower-cased in full, "-local" suffix included
  float traces_sample_rate = kDefaultTracesSampleRate;
  std::string server_name = "desktop";
  std::optional<std::string> company_id;  // the `company_id` scope tag
};

// The environment, the reporting test, the DSN, the release and the sample
// rate, read from `env` in that order.
std::variant<TrackerOptions, Disabled> decide_tracking(const EnvLookup& env = base::utf8_env);

// Logs why tracking is off: a warning for an invalid DSN, else an info line.
void log_disabled(const Disabled& disabled);

}  // namespace tracker
