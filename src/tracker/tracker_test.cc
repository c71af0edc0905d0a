#include "tracker/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/credentials.h"
#include "telemetry/capture_sink.h"
#include "telemetry/own_targets.h"
#include "tracker/sentry_test_server.h"
#include "tracker/sentry_transport.h"
#include "tracker/tracker_client_options.h"
#include "tracker/tracker_hub.h"
#include "tracker/tracker_layer.h"
#include "tracker/tracker_trace.h"

namespace tracker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SentryTestServer;
using testing::tracker_options;

// Sets the tracker's variables for one test and restores them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"SENTRY_ENVIRONMENT", "APP_ENV",          "ENVIRONMENT",
                                           "AGENT_SENTRY_DSN",   "SENTRY_RELEASE",   "SENTRY_TRACES_SAMPLE_RATE",
                                           "COMPANY_ID",         "SENTRY_LOGS_LEVEL"};
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string field_text(const telemetry::LogRecord& record, std::string_view name) {
  const telemetry::FieldValue* value = find_field(record, name);
  if (value == nullptr) return "<missing>";
  if (const auto* s = std::get_if<std::string>(&value->value())) return *s;
  if (const auto* b = std::get_if<telemetry::Bare>(&value->value())) return b->text;
  return "<other>";
}

TEST(TrackerInitTest, DecidesFromTheEnvironmentAndLogsWhy) {
  SentryTestServer server;
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool on;
    telemetry::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  const std::string dsn = server.dsn();
  const std::vector<Case> cases = {
      {"production in capitals with -local",
       {{"SENTRY_ENVIRONMENT", "PRODUCTION-local"}, {"AGENT_SENTRY_DSN", dsn}},
       true,
       telemetry::Level::info,
       "sentry initialized",
       {{"environment", "production-local"}, {"release", "agent@0.1.0"}, {"variant", "local"}}},
      {"blank SENTRY_ENVIRONMENT is skipped",
       {{"SENTRY_ENVIRONMENT", "   "}, {"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", dsn}, {"SENTRY_RELEASE", " r-7 "}},
       true,
       telemetry::Level::info,
       "sentry initialized",
       {{"environment", "prod"}, {"release", "r-7"}, {"variant", "local"}}},
      {"uat via ENVIRONMENT",
       {{"ENVIRONMENT", "UAT"}, {"AGENT_SENTRY_DSN", dsn}},
       true,
       telemetry::Level::info,
       "sentry initialized",
       {{"environment", "uat"}}},
      {"another name wins over APP_ENV",
       {{"SENTRY_ENVIRONMENT", "Staging"}, {"APP_ENV", "prod"}, {"AGENT_SENTRY_DSN", dsn}},
       false,
       telemetry::Level::info,
       "sentry disabled",
       {{"reason", "NotReportingEnv(\"staging\")"}}},
      {"only one -local suffix is removed",
       {{"SENTRY_ENVIRONMENT", "prod-local-local"}, {"AGENT_SENTRY_DSN", dsn}},
       false,
       telemetry::Level::info,
       "sentry disabled",
       {{"reason", "NotReportingEnv(\"prod-local-local\")"}}},
      {"no environment at all",
       {{"AGENT_SENTRY_DSN", dsn}},
       false,
       telemetry::Level::info,
       "sentry disabled",
       {{"reason", "NotReportingEnv(\"\")"}}},
      {"reporting environment without a DSN",
       {{"APP_ENV", "production"}},
       false,
       telemetry::Level::info,
       "sentry disabled",
       {{"reason", "NoDsn"}}},
      {"blank DSN counts as none",
       {{"APP_ENV", "production"}, {"AGENT_SENTRY_DSN", "  "}},
       false,
       telemetry::Level::info,
       "sentry disabled",
       {{"reason", "NoDsn"}}},
      {"unparsable DSN only warns",
       {{"APP_ENV", "production"}, {"AGENT_SENTRY_DSN", "not a dsn"}},
       false,
       telemetry::Level::warn,
       "sentry disabled: AGENT_SENTRY_DSN is not a valid DSN",
       {{"error", "no valid url provided"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    telemetry::CaptureSink capture;
    std::optional<TrackerGuard> guard = init();
    EXPECT_EQ(guard.has_value(), c.on);
    EXPECT_EQ(Hub::main() != nullptr, c.on);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << "exactly one line about the decision";
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "agent::telemetry");
    EXPECT_EQ(records[0].message, c.message);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(field_text(records[0], name), value) << name;
    guard.reset();
    EXPECT_EQ(Hub::main(), nullptr) << "releasing the guard stops tracking";
  }
}

TEST(TrackerInitTest, ScopeTagsComeFromTheEnvironment) {
  SentryTestServer server;
  for (const auto& [company, expected] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {" acme ", "acme"}, {"  ", std::nullopt}, {std::nullopt, std::nullopt}}) {
    ScopedEnv env({{"SENTRY_ENVIRONMENT", "production"}, {"AGENT_SENTRY_DSN", server.dsn()}, {"COMPANY_ID", company}});
    telemetry::CaptureSink capture;
    auto guard = init();
    ASSERT_TRUE(guard);
    const Scope scope = Hub::main()->scope();
    std::vector<std::pair<std::string, std::string>> want = {{"agent.variant", "local"}};
    if (expected) want.emplace_back("company_id", *expected);
    EXPECT_EQ(scope.tags, want);
  }
}

class TrackerReportTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(float sample_rate = 1.0f, TrackerClient::Delivery delivery = {}) {
    TrackerOptions options =
        tracker_options("http://public:very-secret@127.0.0.1:" + std::to_string(server_.port()) + "/42", sample_rate);
    options.release = "agent@0.1.0";
    options.environment = "production-local";
    options.company_id = "acme";
    guard_.emplace(start_tracking(std::move(options), clock_, delivery));
  }

  telemetry::LogRecord record(telemetry::Level level, std::string target, std::string message,
                              telemetry::Fields fields = {}) const {
    telemetry::LogRecord r;
    r.time = clock_.wall_now();
    r.level = level;
    r.target = std::move(target);
    r.message = std::move(message);
    r.fields = std::move(fields);
    return r;
  }

  // Releasing the guard flushes: afterwards the server holds everything sent.
  void stop() { guard_.reset(); }

  telemetry::CaptureSink capture_;  // keeps the tracker's own lines off standard output
  base::ManualClock clock_;
  SentryTestServer server_;
  TrackerLayer layer_{LogsLevel::warn};
  std::optional<TrackerGuard> guard_;
};

TEST_F(TrackerReportTest, AnErrorOfOurOwnCodeBecomesAnEventWithFingerprintTagsAndBreadcrumbs) {
  layer_.on_event(record(telemetry::Level::info, "agent::manager::session_drain", "session drain started",
                         {{"session_id", "s-1"}, {"tool_output", "rm -rf secret stuff"}, {"input_tokens", 12}}));
  layer_.on_event(record(telemetry::Level::error, "agent::manager::client", "rpc failed",
                         {{"error", "unavailable"}, {"authorization", "Bearer abc"}, {"arguments", "{\"path\":1}"}}));
  stop();

  const auto envelopes = server_.envelopes();
  ASSERT_EQ(envelopes.size(), 2u) << "the event, and the error's log record";
  ASSERT_EQ(envelopes[0].items.at(0).header["type"], "event");
  EXPECT_EQ(envelopes[0].project, "42");
  EXPECT_EQ(envelopes[0].content_type, "application/x-sentry-envelope");
  EXPECT_THAT(envelopes[0].auth, HasSubstr("sentry_key=public"));
  EXPECT_THAT(envelopes[0].auth, HasSubstr("sentry_version=7"));
  EXPECT_THAT(envelopes[0].auth, Not(HasSubstr("very-secret")));

  const auto events = server_.items("event");
  ASSERT_EQ(events.size(), 1u);
  const base::Json& event = events[0];
  EXPECT_EQ(event["event_id"], envelopes[0].header["event_id"]);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "agent::manager::client");
  EXPECT_EQ(event["logentry"]["formatted"], "rpc failed");
  EXPECT_EQ(event["fingerprint"], base::Json::array({"agent::manager::client", "rpc failed"}));
  EXPECT_EQ(event["tags"], (base::Json{{"agent.variant", "local"}, {"company_id", "acme"}}));
  EXPECT_EQ(event["server_name"], "desktop");
  EXPECT_EQ(event["environment"], "production-local");
  EXPECT_EQ(event["release"], "agent@0.1.0");
  EXPECT_EQ(event["extra"], (base::Json{{"error", "unavailable"}}));

  const base::Json& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["message"], "session drain started");
  EXPECT_EQ(crumbs[0]["category"], "agent::manager::session_drain");
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[0]["data"], (base::Json{{"session_id", "s-1"}, {"input_tokens", 12}}));

  for (const auto& envelope : envelopes) {
    for (const auto& item : envelope.items) {
      EXPECT_THAT(base::to_compact(item.payload), Not(HasSubstr("secret")));
      EXPECT_THAT(base::to_compact(item.payload), Not(HasSubstr("Bearer")));
    }
  }
}

TEST(TrackerPrivacyTest, CredentialsAreMaskedInReportTexts) {
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  const std::vector<Case> cases = {
      {"clone https://x-access-token:ghp_abc@github.com/o/r.git failed", "clone https://***@github.com/o/r.git failed"},
      {"fetch http://user:pw@host:8080/p?q=1", "fetch http://***@host:8080/p?q=1"},
      {"no user info: https://github.com/o/r and a@b.c", "no user info: https://github.com/o/r and a@b.c"},
      {"header X-Access-Token:abc123, then more", "header X-Access-Token:***, then more"},
      {"sent Bearer sk-live.123 to it", "sent Bearer *** to it"},
      {"Authorization: Basic dXNlcjpwYXNz\nnext line", "Authorization: ***\nnext line"},
      {"authorization=\"token t\" rest", "authorization=\"***\" rest"},
      {"{\"Authorization\":\"Basic dXNl\",\"n\":1}", "{\"Authorization\":\"***\",\"n\":1}"},
      {"a bearerless text and subauthorization: x", "a bearerless text and subauthorization: x"},
      {"invalid \xff byte", "invalid \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::scrub_credentials(c.text), c.scrubbed) << c.text;
}

TEST_F(TrackerReportTest, CredentialsNeverLeaveInTheClear) {
  layer_.on_event(record(telemetry::Level::info, "agent::git", "cloning with Authorization: Bearer ghp_crumb",
                         {{"url", "https://x-access-token:ghp_field@github.com/o/r"}, {"attempt", 1}}));
  layer_.on_event(record(telemetry::Level::error, "agent::git", "clone failed",
                         {{"error", "remote: https://bot:ghp_error@github.com/o/r: Bearer ghp_bearer"}}));
  stop();

  const auto events = server_.items("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["extra"]["error"], "remote: https://***@github.com/o/r: Bearer ***");
  const base::Json& crumb = events[0]["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["message"], "cloning with Authorization: ***");
  EXPECT_EQ(crumb["data"], (base::Json{{"url", "https://***@github.com/o/r"}, {"attempt", 1}}));
  EXPECT_EQ(server_.log_records().size(), 1u) << "the error, at logs level warn";
  for (const auto& envelope : server_.envelopes()) {
    for (const auto& item : envelope.items) EXPECT_THAT(base::to_compact(item.payload), Not(HasSubstr("ghp_")));
  }
}

TEST_F(TrackerReportTest, ScopesKeepTheLatestHundredBreadcrumbs) {
  for (int i = 0; i < 105; ++i)
    layer_.on_event(record(telemetry::Level::info, "agent::runner", "step " + std::to_string(i)));
  layer_.on_event(record(telemetry::Level::error, "agent::runner", "run failed"));
  stop();
  const auto events = server_.items("event");
  ASSERT_EQ(events.size(), 1u);
  const base::Json& crumbs = events[0]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "step 5");
  EXPECT_EQ(crumbs.back()["message"], "step 104");
}

TEST_F(TrackerReportTest, ASecondIdenticalEventWithinAMinuteIsDropped) {
  const auto boom = [&] { layer_.on_event(record(telemetry::Level::error, "agent::runner", "run exploded")); };
  boom();
  clock_.advance(std::chrono::seconds(30));
  boom();
  layer_.on_event(record(telemetry::Level::error, "agent::runner", "another failure"));
  layer_.on_event(record(telemetry::Level::error, "agent::other", "run exploded"));
  clock_.advance(std::chrono::seconds(30));  // 60 s after the first
  boom();
  boom();
  stop();

  std::vector<std::string> seen;
  for (const auto& event : server_.items("event")) {
    seen.push_back(event["logger"].get<std::string>() + ": " + event["logentry"]["formatted"].get<std::string>());
  }
  EXPECT_THAT(seen, ElementsAre("agent::runner: run exploded", "agent::runner: another failure",
                                "agent::other: run exploded", "agent::runner: run exploded"));
}

// The drain loop, batch claim, warm sessions and active runs log under
// "manager::"; their errors are our own code's and become events.
TEST_F(TrackerReportTest, ADrainLoopErrorBecomesAnEvent) {
  layer_.on_event(record(telemetry::Level::error, "manager::session_drain", "agent run failed"));
  layer_.on_event(record(telemetry::Level::error, "manager::active_aborts", "abort failed"));
  layer_.on_event(record(telemetry::Level::error, "project_fs::sync", "store pull failed"));
  stop();
  std::vector<std::string> seen;
  for (const auto& event : server_.items("event")) {
    seen.push_back(event["logger"].get<std::string>() + ": " + event["logentry"]["formatted"].get<std::string>());
  }
  EXPECT_THAT(seen, ElementsAre("manager::session_drain: agent run failed", "manager::active_aborts: abort failed",
                                "project_fs::sync: store pull failed"));
}

// Every logger our sources define names a target the tracker counts as ours.
TEST(OwnTargetsTest, EveryLoggerInTheSourcesIsOwnCode) {
  const std::set<std::string> libraries = {"grpc", "curl"};
  const std::string_view marker = "telemetry::Logger ";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(AGENT_SOURCE_DIR "/src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    if (entry.path().filename().string().ends_with("_test.cc")) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A definition reads `telemetry::Logger name{"target"}` (or with parentheses).
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      size_t i = at + marker.size();
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
      if (i + 1 >= text.size() || (text[i] != '{' && text[i] != '(') || text[i + 1] != '"') continue;
      const size_t close = text.find('"', i + 2);
      const std::string target = text.substr(i + 2, close - (i + 2));
      ++seen;
      if (libraries.contains(target)) continue;  // a library's own log, routed
      EXPECT_TRUE(telemetry::is_own_target(target)) << target << " in " << entry.path();
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST_F(TrackerReportTest, ALibraryErrorIsOnlyABreadcrumb) {
  layer_.on_event(record(telemetry::Level::error, "h2::proto", "connection reset"));
  layer_.on_event(record(telemetry::Level::error, "agentx", "not ours either"));
  layer_.on_event(record(telemetry::Level::warn, "agent::runner", "slow model"));
  stop();
  EXPECT_TRUE(server_.items("event").empty());

  start();
  layer_.on_event(record(telemetry::Level::error, "h2::proto", "connection reset"));
  layer_.on_event(record(telemetry::Level::error, "agent", "root target is ours"));
  stop();
  const auto events = server_.items("event");
  ASSERT_EQ(events.size(), 1u);
  const base::Json& crumbs = events[0]["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["category"], "h2::proto");
  EXPECT_EQ(crumbs.back()["level"], "error");
}

TEST_F(TrackerReportTest, LogRecordsAtOrAboveTheLogsLevelAreBatchedAndThrottledPerSite) {
  for (int i = 0; i < 25; ++i)
    layer_.on_event(record(telemetry::Level::warn, "agent::runner", "slow model", {{"n", i}}));
  layer_.on_event(record(telemetry::Level::info, "agent::runner", "below the logs level"));
  layer_.on_event(
      record(telemetry::Level::error, "h2::proto", "library errors are logged too", {{"content", "tool text"}}));
  clock_.advance(std::chrono::seconds(61));
  layer_.on_event(record(telemetry::Level::warn, "agent::runner", "slow model", {{"n", 99}}));
  stop();

  const auto records = server_.log_records();
  ASSERT_EQ(records.size(), 22u) << "20 of the first window, the library error, one after the window";
  const base::Json& first = records[0];
  EXPECT_EQ(first["level"], "warn");
  EXPECT_EQ(first["body"], "slow model");
  EXPECT_EQ(first["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["attributes"]["n"], (base::Json{{"value", 0}, {"type", "integer"}}));
  EXPECT_EQ(first["attributes"]["sentry.environment"]["value"], "production-local");
  EXPECT_EQ(first["attributes"]["logger.name"]["value"], "agent::runner");
  EXPECT_EQ(records[20]["body"], "library errors are logged too");
  EXPECT_FALSE(records[20]["attributes"].contains("content"));
  EXPECT_EQ(records[21]["attributes"]["n"]["value"], 99);
  for (const auto& container : server_.items("log")) {
    EXPECT_LE(container["items"].size(), 100u);
  }
}

TEST_F(TrackerReportTest, ReleasingTheGuardDeliversWhatIsQueued) {
  server_.hold();  // requests pile up in the queue meanwhile
  layer_.on_event(record(telemetry::Level::error, "agent::a", "first"));
  layer_.on_event(record(telemetry::Level::error, "agent::b", "second"));
  layer_.on_event(record(telemetry::Level::warn, "agent::c", "third"));
  EXPECT_TRUE(server_.envelopes().empty());
  server_.release();
  stop();
  EXPECT_EQ(server_.items("event").size(), 2u);
  EXPECT_EQ(server_.log_records().size(), 3u) << "two errors and a warning at logs level warn";

  // After release, reports go nowhere.
  layer_.on_event(record(telemetry::Level::error, "agent::a", "late"));
  EXPECT_EQ(Hub::current(), nullptr);
}

TEST_F(TrackerReportTest, ReleasingTheGuardIsBoundedWhenTheEndpointNeverAnswers) {
  stop();
  TrackerClient::Delivery delivery;
  delivery.flush_timeout = std::chrono::milliseconds(50);
  start(1.0f, delivery);
  server_.hold();  // never answers while the guard is released
  for (int i = 0; i < 5; ++i)
    layer_.on_event(record(telemetry::Level::error, "agent::a", "error " + std::to_string(i)));
  stop();  // returns: the flush gives up and the transfer in flight is aborted
  EXPECT_EQ(Hub::main(), nullptr);
  server_.release();
  EXPECT_LE(server_.envelopes().size(), 1u) << "at most the envelope that was in flight; the rest is dropped";
}

TEST(ReportFilterTest, EventsWithAnExceptionOrWithoutLoggerAndMessagePassUnchanged) {
  SiteThrottle throttle(SiteThrottle::kEventLimit);
  const base::SteadyTime now{};
  const std::vector<base::Json> unkeyed = {
      base::Json{{"logger", "agent::a"},
                 {"logentry", {{"formatted", "boom"}}},
                 {"exception", {{"values", {{{"type", "E"}}}}}}},
      base::Json{{"logentry", {{"formatted", "no logger"}}}},
      base::Json{{"logger", "agent::a"}},
      base::Json{{"logger", "agent::a"}, {"logentry", {{"formatted", ""}}}},
  };
  for (const base::Json& event : unkeyed) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(filter_event(event, throttle, now), event) << event.dump();
  }
  EXPECT_EQ(throttle.key_count(), 0u);

  const base::Json keyed{{"logger", "agent::a"}, {"message", "plain message"}};
  const auto first = filter_event(keyed, throttle, now);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["fingerprint"], base::Json::array({"agent::a", "plain message"}));
  EXPECT_EQ(filter_event(keyed, throttle, now), std::nullopt);
}

TEST(ReportFilterTest, LogRecordsAreCountedPerSourceSite) {
  SiteThrottle throttle(SiteThrottle::kLogRecordLimit);
  const base::SteadyTime now{};
  const auto at = [](base::Json path, base::Json line) {
    base::Json attributes = base::Json::object();
    if (!path.is_null()) attributes["code.file.path"] = {{"value", path}, {"type", "string"}};
    if (!line.is_null()) attributes["code.line.number"] = {{"value", line}, {"type", "integer"}};
    attributes["logger.name"] = {{"value", "agent::x"}, {"type", "string"}};
    return base::Json{{"body", "m"}, {"attributes", attributes}};
  };
  int passed = 0;
  for (int i = 0; i < 25; ++i) passed += filter_log_record(at("src/a.cc", 10), throttle, now).has_value();
  EXPECT_EQ(passed, 20);
  EXPECT_TRUE(filter_log_record(at("src/a.cc", 11), throttle, now)) << "another line is another site";
  passed = 0;
  for (int i = 0; i < 25; ++i) passed += filter_log_record(at("src/b.cc", nullptr), throttle, now).has_value();
  EXPECT_EQ(passed, 20) << "a missing line counts as empty";
  // Without any source location, the logger and the message stand in for the site.
  passed = 0;
  for (int i = 0; i < 25; ++i) passed += filter_log_record(at(nullptr, nullptr), throttle, now).has_value();
  EXPECT_EQ(passed, 20);
  EXPECT_EQ(throttle.key_count(), 4u);
}

TEST(SentryRateLimitsTest, HoldsWhatTheEndpointAnnounced) {
  using namespace std::chrono_literals;
  using Time = SentryRateLimits::Time;
  const Time t0{};
  struct Case {
    std::string name;
    long status;
    std::string rate_limits;
    std::string retry_after;
    // category -> seconds after t0 that it is still held at (and free one second later)
    std::vector<std::pair<std::string, int>> held;
    std::vector<std::string> free;
  };
  const std::vector<Case> cases = {
      {"categories of one group",
       429,
       "60:error;transaction:organization",
       "",
       {{"error", 59}, {"transaction", 59}},
       {"log_item"}},
      {"several groups, fractions round up",
       200,
       "2.5:error:key, 10:log_item:organization:quota",
       "",
       {{"error", 2}, {"log_item", 9}},
       {"transaction"}},
      {"no category holds every one", 200, "5::organization", "", {{"error", 4}, {"log_item", 4}}, {}},
      {"a bare 429 reads Retry-After", 429, "", "7", {{"error", 6}, {"transaction", 6}}, {}},
      {"a bare 429 without a usable Retry-After holds 60 s", 429, "", "soon", {{"error", 59}}, {}},
      {"the header wins over Retry-After", 429, "3:transaction:key", "100", {{"transaction", 2}}, {"error"}},
      {"no header and no 429: nothing held", 503, "", "30", {}, {"error", "transaction"}},
      {"a malformed group is skipped", 200, "x:error:key,4:log_item:key", "", {{"log_item", 3}}, {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentryRateLimits limits;
    limits.update(c.status, c.rate_limits, c.retry_after, t0);
    for (const auto& [category, seconds] : c.held) {
      EXPECT_TRUE(limits.is_limited(category, t0 + std::chrono::seconds(seconds))) << category;
      EXPECT_FALSE(limits.is_limited(category, t0 + std::chrono::seconds(seconds + 1))) << category;
    }
    for (const std::string& category : c.free) EXPECT_FALSE(limits.is_limited(category, t0)) << category;
  }
}

TEST_F(TrackerReportTest, ARateLimitedCategoryIsNotSentWhileHeld) {
  server_.answer_with(429, {{"X-Sentry-Rate-Limits", "60:error:organization"}, {"Retry-After", "60"}});
  layer_.on_event(record(telemetry::Level::error, "agent::a", "first"));
  ASSERT_TRUE(guard_->client()->flush(std::chrono::seconds(30)));  // the 429 has been read
  server_.answer_with(200);
  layer_.on_event(record(telemetry::Level::error, "agent::b", "second"));
  stop();

  std::vector<std::string> events;
  for (const auto& event : server_.items("event")) events.push_back(event["logentry"]["formatted"]);
  EXPECT_THAT(events, ElementsAre("first")) << "the second error waits out the hold unsent";
  EXPECT_EQ(server_.log_records().size(), 2u) << "log records are another category";
}

TEST(TrackerOffTest, EveryOperationDoesNothing) {
  ASSERT_EQ(Hub::main(), nullptr);
  TrackerLayer layer(LogsLevel::info);
  telemetry::LogRecord r;
  r.level = telemetry::Level::error;
  r.target = "agent::x";
  r.message = "nobody hears this";
  layer.on_event(r);
  EXPECT_EQ(current_trace_headers(), std::nullopt);
  EXPECT_EQ(child_span("gen_ai.execute_tool", "read_file"), std::nullopt);
  PendingTrace pending;
  pending.capture();
  EXPECT_TRUE(pending.take().empty());
}

TEST(TrackerLayerTest, ReadsTheLogsLevelOnceWhenBuilt) {
  struct Case {
    std::optional<std::string> value;
    LogsLevel level;
  };
  for (const Case& c : std::vector<Case>{{"debug", LogsLevel::warn},
                                         {"OFF", LogsLevel::none},
                                         {" error ", LogsLevel::error},
                                         {std::nullopt, LogsLevel::warn}}) {
    ScopedEnv env({{"SENTRY_LOGS_LEVEL", c.value}});
    auto layer = tracing_layer();
    ::setenv("SENTRY_LOGS_LEVEL", "info", 1);
    EXPECT_EQ(static_cast<TrackerLayer&>(*layer).logs_level(), c.level) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tracker
