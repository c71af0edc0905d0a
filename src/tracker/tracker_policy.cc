#include "tracker/tracker_policy.h"

#include <charconv>

#include "base/utf8.h"
#include "telemetry/log.h"
#include "telemetry/log_format.h"
#include "telemetry/own_targets.h"

namespace tracker {
namespace {

const telemetry::Logger log{"agent::telemetry"};

bool is_reporting_env(std::string_view lower) {
  if (lower.ends_with("-local")) lower.remove_suffix(6);
  return lower == "production" || lower == "prod" || lower == "uat";
}

// A 32-bit float in 0..=1 as Rust's f32 parser reads it, else the default.
float parse_sample_rate(const std::optional<std::string>& text) {
  if (!text) return kDefaultTracesSampleRate;
  std::string_view s = *text;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return kDefaultTracesSampleRate;
  }
  float value = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return kDefaultTracesSampleRate;
  if (!(value >= 0.0f && value <= 1.0f)) return kDefaultTracesSampleRate;  // NaN fails too
  return value;
}

}  // namespace

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  const auto raw = env(name);
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = base::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> non_empty(std::string_view name) { return non_empty(base::utf8_env, name); }

LogsLevel parse_logs_level(std::optional<std::string_view> value) {
  if (!value) return LogsLevel::warn;
  const std::string lower = base::to_lower(base::trim(*value));
  if (lower == "error") return LogsLevel::error;
  if (lower == "info") return LogsLevel::info;
  if (lower == "none" || lower == "off") return LogsLevel::none;
  return LogsLevel::warn;
}

LogsLevel logs_level_from_env(const EnvLookup& env) {
  const auto value = env("SENTRY_LOGS_LEVEL");
  return parse_logs_level(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

EventFlags event_filter(telemetry::Level level, std::string_view target, LogsLevel logs_level) {
  EventFlags flags;
  switch (level) {
    case telemetry::Level::trace:
    case telemetry::Level::debug: break;
    case telemetry::Level::info:
    case telemetry::Level::warn: flags.breadcrumb = true; break;
    case telemetry::Level::error: {
      (telemetry::is_own_target(target) ? flags.event : flags.breadcrumb) = true;
      break;
    }
  }
  telemetry::Level threshold = telemetry::Level::warn;
  switch (logs_level) {
    case LogsLevel::none: return flags;
    case LogsLevel::error: threshold = telemetry::Level::error; break;
    case LogsLevel::warn: threshold = telemetry::Level::warn; break;
    case LogsLevel::info: threshold = telemetry::Level::info; break;
  }
  flags.log = level >= threshold;
  return flags;
}

std::string debug_form(const Disabled& disabled) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        std::string out;
        if constexpr (std::is_same_v<T, Disabled::NotReportingEnv>) {
          out = "NotReportingEnv(";
          telemetry::append_debug_str(out, r.name);
          out += ")";
        } else if constexpr (std::is_same_v<T, Disabled::NoDsn>) {
          out = "NoDsn";
        } else {
          out = "InvalidDsn(";
          telemetry::append_debug_str(out, r.error);
          out += ")";
        }
        return out;
      },
      disabled.reason);
}

std::variant<TrackerOptions, Disabled> decide_tracking(const EnvLookup& env) {
  std::optional<std::string> name;
  for (const char* var : {"SENTRY_ENVIRONMENT", "APP_ENV", "ENVIRONMENT"}) {
    if ((name = non_empty(env, var))) break;
  }
  if (!name) return Disabled{Disabled::NotReportingEnv{""}};
  std::string environment = base::to_lower(*name);
  if (!is_reporting_env(environment)) return Disabled{Disabled::NotReportingEnv{std::move(environment)}};

  auto dsn_text = non_empty(env, "AGENT_SENTRY_DSN");
  if (!dsn_text) return Disabled{Disabled::NoDsn{}};
  auto dsn = parse_dsn(*dsn_text);
  if (!dsn) return Disabled{Disabled::InvalidDsn{dsn.error().to_string()}};

  TrackerOptions options;
  options.dsn_text = std::move(*dsn_text);
  options.dsn = std::move(*dsn);
  options.release = non_empty(env, "SENTRY_RELEASE").value_or(std::string(kDefaultRelease));
  options.environment = std::move(environment);
  options.traces_sample_rate = parse_sample_rate(non_empty(env, "SENTRY_TRACES_SAMPLE_RATE"));
  options.company_id = non_empty(env, "COMPANY_ID");
  return options;
}

void log_disabled(const Disabled& disabled) {
  if (const auto* invalid = std::get_if<Disabled::InvalidDsn>(&disabled.reason)) {
    log.warn("sentry disabled: AGENT_SENTRY_DSN is not a valid DSN", {{"error", invalid->error}});
  } else {
    log.info("sentry disabled", {{"reason", telemetry::Bare{debug_form(disabled)}}});
  }
}

}  // namespace tracker
