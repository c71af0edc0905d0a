#include "tracker/tracker_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "telemetry/capture_sink.h"

namespace tracker {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kDsn = "https://pub@o1.example.com/42";

TEST(NonEmptyTest, TrimsAndRefusesBlankOrInvalid) {
  const Env env{{"A", "  v  "}, {"B", " \t "}, {"C", ""}, {"D", "x\xff"}};
  EXPECT_EQ(non_empty(lookup(env), "A"), "v");
  EXPECT_EQ(non_empty(lookup(env), "B"), std::nullopt);
  EXPECT_EQ(non_empty(lookup(env), "C"), std::nullopt);
  EXPECT_EQ(non_empty(lookup(env), "D"), std::nullopt);
  EXPECT_EQ(non_empty(lookup(env), "UNSET"), std::nullopt);
}

TEST(DecideTrackingTest, EnvironmentAndDsnDecideWhetherTrackingIsOn) {
  struct Case {
    Env env;
    std::variant<std::string, Disabled> expected;  // the environment reported, or why not
  };
  const Case cases[] = {
      {{}, Disabled{Disabled::NotReportingEnv{""}}},
      {{{"SENTRY_ENVIRONMENT", "PRODUCTION-local"}, {"AGENT_SENTRY_DSN", kDsn}}, "production-local"},
      {{{"SENTRY_ENVIRONMENT", " "}, {"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", kDsn}}, "prod"},
      {{{"ENVIRONMENT", "uat"}, {"AGENT_SENTRY_DSN", kDsn}}, "uat"},
      {{{"SENTRY_ENVIRONMENT", "staging"}, {"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", kDsn}},
       Disabled{Disabled::NotReportingEnv{"staging"}}},
      {{{"APP_ENV", "prod-local-local"}, {"AGENT_SENTRY_DSN", kDsn}},
       Disabled{Disabled::NotReportingEnv{"prod-local-local"}}},
      {{{"APP_ENV", "Prod"}}, Disabled{Disabled::NoDsn{}}},
      {{{"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", "  "}}, Disabled{Disabled::NoDsn{}}},
      {{{"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", "nonsense"}},
       Disabled{Disabled::InvalidDsn{"no valid url provided"}}},
  };
  for (const auto& c : cases) {
    const auto got = decide_tracking(lookup(c.env));
    if (const auto* env = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<TrackerOptions>(got)) << *env;
      const auto& options = std::get<TrackerOptions>(got);
      EXPECT_EQ(options.environment, *env);
      EXPECT_EQ(options.dsn_text, kDsn);
      EXPECT_EQ(options.dsn.project_id, "42");
      EXPECT_EQ(options.release, "agent@0.1.0");
      EXPECT_EQ(options.server_name, "desktop");
      EXPECT_FLOAT_EQ(options.traces_sample_rate, 0.1f);
    } else {
      ASSERT_TRUE(std::holds_alternative<Disabled>(got));
      EXPECT_EQ(std::get<Disabled>(got), std::get<Disabled>(c.expected)) << debug_form(std::get<Disabled>(got));
    }
  }
}

TEST(DecideTrackingTest, ReleaseSampleRateAndCompany) {
  struct Case {
    const char* rate;  // nullptr: unset
    float expected;
  };
  const Case cases[] = {{nullptr, 0.1f}, {"1.5", 0.1f},  {"-0.1", 0.1f}, {"often", 0.1f},   {"NaN", 0.1f},
                        {"inf", 0.1f},   {"0", 0.0f},    {"1", 1.0f},    {" 0.25 ", 0.25f}, {"+0.5", 0.5f},
                        {"++0.5", 0.1f}, {"1e-1", 0.1f}, {".5", 0.5f}};
  for (const auto& c : cases) {
    Env env{{"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", kDsn}, {"SENTRY_RELEASE", " agent@9 "}, {"COMPANY_ID", " c1 "}};
    if (c.rate) env["SENTRY_TRACES_SAMPLE_RATE"] = c.rate;
    const auto got = decide_tracking(lookup(env));
    ASSERT_TRUE(std::holds_alternative<TrackerOptions>(got));
    const auto& options = std::get<TrackerOptions>(got);
    EXPECT_FLOAT_EQ(options.traces_sample_rate, c.expected) << (c.rate ? c.rate : "<unset>");
    EXPECT_EQ(options.release, "agent@9");
    EXPECT_EQ(options.company_id, "c1");
  }
}

TEST(LogsLevelTest, ParsingRule) {
  struct Case {
    const char* value;  // nullptr: unset
    LogsLevel expected;
  };
  const Case cases[] = {{nullptr, LogsLevel::warn}, {"", LogsLevel::warn},      {"warn", LogsLevel::warn},
                        {"debug", LogsLevel::warn}, {"trace", LogsLevel::warn}, {" Error ", LogsLevel::error},
                        {"INFO", LogsLevel::info},  {"OFF", LogsLevel::none},   {"none", LogsLevel::none}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_logs_level(c.value ? std::optional<std::string_view>(c.value) : std::nullopt), c.expected)
        << (c.value ? c.value : "<unset>");
  }
  const Env env{{"SENTRY_LOGS_LEVEL", "off"}};
  EXPECT_EQ(logs_level_from_env(lookup(env)), LogsLevel::none);
}

TEST(EventFilterTest, FlagsByLevelTargetAndLogsLevel) {
  struct Case {
    telemetry::Level level;
    const char* target;
    LogsLevel logs;
    EventFlags expected;
  };
  const Case cases[] = {
      {telemetry::Level::trace, "agent::x", LogsLevel::info, {}},
      {telemetry::Level::debug, "agent::x", LogsLevel::info, {}},
      {telemetry::Level::info, "agent::x", LogsLevel::warn, {.breadcrumb = true}},
      {telemetry::Level::info, "agent::x", LogsLevel::info, {.breadcrumb = true, .log = true}},
      {telemetry::Level::warn, "grpc", LogsLevel::warn, {.breadcrumb = true, .log = true}},
      {telemetry::Level::warn, "agent", LogsLevel::error, {.breadcrumb = true}},
      {telemetry::Level::error, "agent::manager::client", LogsLevel::warn, {.event = true, .log = true}},
      {telemetry::Level::error, "agent", LogsLevel::none, {.event = true}},
      // our own modules that log under other roots
      {telemetry::Level::error, "manager::session_drain", LogsLevel::none, {.event = true}},
      {telemetry::Level::error, "manager::active_aborts", LogsLevel::none, {.event = true}},
      {telemetry::Level::error, "project_fs::sync", LogsLevel::none, {.event = true}},
      {telemetry::Level::error, "runner::compaction", LogsLevel::none, {.event = true}},
      {telemetry::Level::warn, "manager::session_drain", LogsLevel::none, {.breadcrumb = true}},
      {telemetry::Level::error, "managerx", LogsLevel::none, {.breadcrumb = true}},
      // a library's error line is a breadcrumb, never an event
      {telemetry::Level::error, "grpc", LogsLevel::error, {.breadcrumb = true, .log = true}},
      {telemetry::Level::error, "curl", LogsLevel::none, {.breadcrumb = true}},
      {telemetry::Level::error, "agentx::y", LogsLevel::none, {.breadcrumb = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_filter(c.level, c.target, c.logs), c.expected) << c.target << " " << telemetry::level_name(c.level);
  }
}

TEST(LogDisabledTest, ReasonsAreLoggedInTheirDebugForm) {
  telemetry::CaptureSink capture;
  log_disabled(Disabled{Disabled::NoDsn{}});
  log_disabled(Disabled{Disabled::NotReportingEnv{"staging"}});
  log_disabled(Disabled{Disabled::InvalidDsn{"empty path"}});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("  INFO agent::telemetry: sentry disabled reason=NoDsn")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" sentry disabled reason=NotReportingEnv(\"staging\")")) << lines[1];
  EXPECT_TRUE(
      lines[2].ends_with("  WARN agent::telemetry: sentry disabled: AGENT_SENTRY_DSN is not a valid DSN "
                         "error=\"empty path\""))
      << lines[2];
}

}  // namespace
}  // namespace tracker
