/*
 * Checks the environment readers and the cached getters against real process variables. The table
 * tests put a value in place through ScopedEnv, open a CaptureSink and compare both the returned
 * value and what was logged. The cached-setting tests have to set the variables first, empty the
 * caches next and only then call a getter, since a getter keeps whatever it read first. They empty
 * the caches once more at the end, so that no value read here reaches a later test.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "config/test_env.h"
#include "telemetry/capture_sink.h"

namespace config::env {
namespace {

using std::chrono::seconds;
using test::ScopedEnv;

// Both rules log this text and the tests pick records by it, so a change of wording in the reader
// must be made here too.
constexpr const char* kUnusable = "ignoring unusable env value, using default";

TEST(SecsTest, DurationRule) {
  struct Case {
    const char* value;  // nullptr: unset
    Duration expected;
    bool warns;
  };
  // The two long numbers sit on either side of the limit: 18446744073709551615 still fits 64 bits
  // and saturates, one more does not fit and gives 600 with a warning. An empty value counts as
  // set, so it warns where nullptr does not.
  const Case cases[] = {
      {nullptr, seconds(600), false},
      {"\xff\xfe", seconds(600), false},  // not UTF-8: as if unset
      {"45", seconds(45), false},
      {" +45 ", seconds(45), false},
      {"\t007\n", seconds(7), false},
      {"18446744073709551615", base::kForever, false},
      {"0", seconds(600), true},
      {"+0", seconds(600), true},
      {"-5", seconds(600), true},
      {"1.5", seconds(600), true},
      {"", seconds(600), true},
      {"  ", seconds(600), true},
      {"+", seconds(600), true},
      {"++5", seconds(600), true},
      {"abc", seconds(600), true},
      {"4 5", seconds(600), true},
      {"99999999999999999999", seconds(600), true},
      {"18446744073709551616", seconds(600), true},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    const std::string label = c.value ? c.value : "<unset>";
    env.put("AGENT_TEST_SECS", c.value);
    // A new sink for each row keeps the count below to that row's warnings.
    telemetry::CaptureSink capture;
    EXPECT_EQ(secs("AGENT_TEST_SECS", 600), c.expected) << label;
    const auto warnings = capture.with_message(kUnusable);
    // ASSERT rather than EXPECT: it leaves the test before warnings[0] could index an empty list.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << label;
    if (c.warns) {
      EXPECT_EQ(warnings[0].level, telemetry::Level::warn);
      // The value is expected as set, blanks included, so "  " is reported as two spaces. Building
      // it from c.value relies on no warning row being nullptr.
      EXPECT_EQ(warnings[0].fields,
                (telemetry::Fields{
                    {"env", "AGENT_TEST_SECS"}, {"value", std::string(c.value)}, {"default_secs", uint64_t{600}}}))
          << label;
    }
  }
}

TEST(FlagTest, SwitchRule) {
  struct Case {
    const char* value;  // nullptr: unset
    bool default_value;
    bool expected;
    bool warns;
  };
  // Each accepted word is paired with the opposite default, so the expected result cannot come
  // from falling back. "2" and "t" show that other numbers and shortened words are refused.
  const Case cases[] = {
      {nullptr, true, true, false},   {nullptr, false, false, false}, {"\xff", false, false, false},
      {" TRUE ", false, true, false}, {"On", false, true, false},     {"yes", false, true, false},
      {"1", false, true, false},      {"0", true, false, false},      {"false", true, false, false},
      {"No", true, false, false},     {"OFF\n", true, false, false},  {"enabled", true, true, true},
      {"", false, false, true},       {"2", false, false, true},      {"t", true, true, true},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    const std::string label = c.value ? c.value : "<unset>";
    env.put("AGENT_TEST_FLAG", c.value);
    telemetry::CaptureSink capture;
    EXPECT_EQ(flag("AGENT_TEST_FLAG", c.default_value), c.expected) << label;
    const auto warnings = capture.with_message(kUnusable);
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << label;
    if (c.warns) {
      EXPECT_EQ(warnings[0].fields,
                (telemetry::Fields{
                    {"env", "AGENT_TEST_FLAG"}, {"value", std::string(c.value)}, {"default", c.default_value}}))
          << label;
    }
  }
}

TEST(SkillsDirTest, ValueExactlyAsSetOrDefault) {
  ScopedEnv env;
  // One sink spans all four reads, so the last check covers the default, empty, padded and
  // non-UTF-8 cases together.
  telemetry::CaptureSink capture;
  env.unset("AGENT_TEST_DIR");
  EXPECT_EQ(skills_dir_from_env("AGENT_TEST_DIR", "/app/skills"), "/app/skills");
  env.set("AGENT_TEST_DIR", "");
  EXPECT_EQ(skills_dir_from_env("AGENT_TEST_DIR", "/app/skills"), "");
  env.set("AGENT_TEST_DIR", " /opt/skills ");
  EXPECT_EQ(skills_dir_from_env("AGENT_TEST_DIR", "/app/skills"), " /opt/skills ");
  env.set("AGENT_TEST_DIR", "/bad\xff");
  EXPECT_EQ(skills_dir_from_env("AGENT_TEST_DIR", "/app/skills"), "/app/skills");
  EXPECT_TRUE(capture.records().empty());
}

// Includes NIVRA_ARTIFACTS_ENABLED, which has no getter of its own but decides canvas_enabled(). A
// variable left out would let the machine's own environment decide the defaults test.
const char* const kSettingVars[] = {
    "STATIC_SKILLS_DIR",           "STREAM_IDLE_TIMEOUT_SECS",      "BASH_DEFAULT_TIMEOUT_SECS",
    "TOOL_CALL_WAIT_TIMEOUT_SECS", "MCP_CONNECTION_CACHE_TTL_SECS", "SESSION_WARM_IDLE_TIMEOUT_SECS",
    "NIVRA_CANVAS_ENABLED",        "NIVRA_ARTIFACTS_ENABLED",       "NIVRA_PROMPT_CACHE_ROUTING"};

TEST(CachedSettingsTest, DefaultsWhenUnset) {
  ScopedEnv env;
  for (const char* name : kSettingVars) env.unset(name);
  // An earlier test in the same process may already have filled the caches.
  testing::reset_caches();
  telemetry::CaptureSink capture;
  EXPECT_EQ(static_skills_dir(), "/app/skills");
  EXPECT_EQ(stream_idle_timeout(), seconds(1800));
  EXPECT_EQ(bash_default_timeout(), seconds(60));
  EXPECT_EQ(tool_call_wait_timeout(), seconds(86400));
  EXPECT_EQ(mcp_connection_cache_ttl(), seconds(600));
  EXPECT_EQ(session_warm_idle_timeout(), seconds(600));
  EXPECT_TRUE(canvas_enabled());
  EXPECT_TRUE(prompt_cache_routing());
  EXPECT_TRUE(capture.records().empty());
  testing::reset_caches();
}

TEST(CachedSettingsTest, ValuesAreReadOnceAndKept) {
  ScopedEnv env;
  env.set("STATIC_SKILLS_DIR", "");
  env.set("STREAM_IDLE_TIMEOUT_SECS", "5");
  env.set("BASH_DEFAULT_TIMEOUT_SECS", "18446744073709551615");
  env.set("TOOL_CALL_WAIT_TIMEOUT_SECS", "7");
  env.set("MCP_CONNECTION_CACHE_TTL_SECS", "8");
  env.set("SESSION_WARM_IDLE_TIMEOUT_SECS", " +45 ");
  env.unset("NIVRA_CANVAS_ENABLED");
  env.set("NIVRA_ARTIFACTS_ENABLED", "false");
  env.set("NIVRA_PROMPT_CACHE_ROUTING", "off");
  testing::reset_caches();
  // Round one reads the values set above, then every variable becomes "1". That is usable for all
  // of them, so a second read in round two would show up as 1 s, true or the path "1".
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(static_skills_dir(), "");
    EXPECT_EQ(stream_idle_timeout(), seconds(5));
    EXPECT_EQ(bash_default_timeout(), base::kForever);
    EXPECT_EQ(tool_call_wait_timeout(), seconds(7));
    EXPECT_EQ(mcp_connection_cache_ttl(), seconds(8));
    EXPECT_EQ(session_warm_idle_timeout(), seconds(45));
    EXPECT_FALSE(canvas_enabled());
    EXPECT_FALSE(prompt_cache_routing());
    // Later changes are never seen.
    for (const char* name : kSettingVars) env.set(name, "1");
  }
  testing::reset_caches();
  // The "1" from the loop appears only now, which shows that the cache, not a failed change, kept
  // 5 s before.
  EXPECT_EQ(stream_idle_timeout(), seconds(1));
  testing::reset_caches();
}

TEST(CachedSettingsTest, CanvasFollowsArtifactsUnlessSetAndArtifactsIsAlwaysRead) {
  struct Case {
    const char* canvas;
    const char* artifacts;
    bool expected;
    size_t warnings;
  };
  // With "bogus" and "no", the artifacts switch gives false, and the unusable canvas value warns
  // once and falls back to that false. With "1" and "bogus", canvas decides the result, yet the
  // artifacts read still warns.
  const Case cases[] = {
      {nullptr, nullptr, true, 0}, {nullptr, "false", false, 0}, {"1", "false", true, 0},     {"0", "true", false, 0},
      {"1", "bogus", true, 1},     {"bogus", "no", false, 1},    {"bogus", "bogus", true, 2},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    env.put("NIVRA_CANVAS_ENABLED", c.canvas);
    env.put("NIVRA_ARTIFACTS_ENABLED", c.artifacts);
    // Without this, every row after the first would see the first row's cached answer.
    testing::reset_caches();
    telemetry::CaptureSink capture;
    EXPECT_EQ(canvas_enabled(), c.expected) << (c.canvas ? c.canvas : "-") << "/" << (c.artifacts ? c.artifacts : "-");
    EXPECT_EQ(capture.count(kUnusable), c.warnings);
  }
  testing::reset_caches();
}

TEST(CachedSettingsTest, ConcurrentFirstReadsWarnExactlyOnce) {
  ScopedEnv env;
  env.set("SESSION_WARM_IDLE_TIMEOUT_SECS", "soon");
  testing::reset_caches();
  telemetry::CaptureSink capture;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move and each thread writes only its
  // own.
  std::vector<Duration> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = session_warm_idle_timeout(); });
  }
  // Joining comes first because the results and the warning count are final only when all eight
  // calls have returned.
  for (auto& t : threads) t.join();
  for (const Duration d : got) EXPECT_EQ(d, seconds(600));
  EXPECT_EQ(capture.count(kUnusable), 1u);
  // A default taken after a warning is cached like any other value, so this call logs nothing
  // more.
  EXPECT_EQ(session_warm_idle_timeout(), seconds(600));
  EXPECT_EQ(capture.count(kUnusable), 1u);
  testing::reset_caches();
}

// A getter added elsewhere follows the same rules and is reset with the rest.
CachedSetting<Duration> g_extra{[] { return secs("AGENT_TEST_EXTRA_SECS", 3); }};

TEST(CachedSettingsTest, NewGettersJoinTheReset) {
  ScopedEnv env;
  env.set("AGENT_TEST_EXTRA_SECS", "9");
  testing::reset_caches();
  EXPECT_EQ(g_extra.get(), seconds(9));
  env.set("AGENT_TEST_EXTRA_SECS", "10");
  // Still 9 although the variable now says 10; only the reset below lets the new value in.
  EXPECT_EQ(g_extra.get(), seconds(9));
  testing::reset_caches();
  EXPECT_EQ(g_extra.get(), seconds(10));
  testing::reset_caches();
}

}  // namespace
}  // namespace config::env
