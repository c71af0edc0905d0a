/*
 * Checks the filter from the outside: a table feeds raw variable values through from_env_value and
 * compares the level found for one target, and two smaller tests cover invalid UTF-8 and the
 * severity comparison. Because the table goes through the fallback, a rejected spec shows up as
 * info rather than as a parse failure.
 */
#include "telemetry/log_filter.h"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

struct FilterCase {
  const char* spec;  // nullptr: unset
  const char* target;
  LevelFilter expected;
};

TEST(LogFilterTest, DirectivesDecideByLongestCoveringTarget) {
  // In rows that expect info after a bad directive, the target is one the good part would have
  // given another level: "debug,agent=loud" would yield debug for "agent" if the valid half were
  // kept.
  const FilterCase cases[] = {
      {nullptr, "agent::x", LevelFilter::info},
      {"", "agent::x", LevelFilter::info},
      {" , ", "agent::x", LevelFilter::info},
      {"debug", "agent::x", LevelFilter::debug},
      {"DEBUG", "grpc", LevelFilter::debug},
      {"Warn", "agent", LevelFilter::warn},
      {"off", "agent", LevelFilter::off},
      // a target without a level means trace; other targets are off
      {"agent", "agent::manager", LevelFilter::trace},
      {"agent", "grpc", LevelFilter::off},
      {"agent=debug", "curl", LevelFilter::off},
      // our own modules under other roots are agent code too
      {"agent=debug", "manager::session_drain", LevelFilter::debug},
      {"agent", "project_fs::sync", LevelFilter::trace},
      {"off,agent=warn", "runner::compaction", LevelFilter::warn},
      {"agent=debug,manager=error", "manager::active_aborts", LevelFilter::error},
      {"agent::manager=debug", "manager::session_drain", LevelFilter::off},
      {"agent=debug", "managerx", LevelFilter::off},
      // matched on `::` boundaries only
      {"agent=debug", "agent", LevelFilter::debug},
      {"agent=debug", "agentx", LevelFilter::off},
      {"info,agent::manager=trace", "agent::managerx", LevelFilter::info},
      {"info,agent::manager=trace", "agent::manager::client", LevelFilter::trace},
      // longest prefix wins, whatever the order
      {"agent::manager=error,agent=debug", "agent::manager::client", LevelFilter::error},
      {"agent=debug,agent::manager=error", "agent::tools", LevelFilter::debug},
      {"warn,agent=trace", "grpc", LevelFilter::warn},
      // a later duplicate replaces an earlier one
      {"agent=debug,agent=error", "agent", LevelFilter::error},
      {" agent = debug , info ", "agent::x", LevelFilter::debug},
      // any bad directive makes the whole value unusable: info
      {"agent=verbose", "agent", LevelFilter::info},
      {"debug,agent=loud", "agent", LevelFilter::info},
      {"agent[span]=debug", "agent", LevelFilter::info},
      {"=debug", "agent", LevelFilter::info},
      {"has space=debug", "agent", LevelFilter::info},
      {"agent=", "agent", LevelFilter::info},
  };
  for (const auto& c : cases) {
    // A null spec becomes an absent value, which skips parsing, while "" is present and fails in
    // parse for want of a directive.
    const auto value = c.spec ? std::optional<std::string_view>(c.spec) : std::nullopt;
    EXPECT_EQ(LogFilter::from_env_value(value).level_for(c.target), c.expected)
        << "spec=" << (c.spec ? c.spec : "<unset>") << " target=" << c.target;
  }
}

TEST(LogFilterTest, InvalidUtf8ValueFallsBackToInfo) {
  // The byte 0xFF passes the target check, so without the UTF-8 test this value would parse, leave
  // "agent" uncovered and give off instead of info.
  EXPECT_EQ(LogFilter::from_env_value("agent\xff=debug").level_for("agent"), LevelFilter::info);
}

TEST(LogFilterTest, EnabledComparesSeverity) {
  const LogFilter f = *LogFilter::parse("warn");
  EXPECT_FALSE(f.enabled(Level::info, "x"));
  EXPECT_TRUE(f.enabled(Level::warn, "x"));
  EXPECT_TRUE(f.enabled(Level::error, "x"));
  // off ranks above error in LevelFilter, so even an error event falls short of it.
  const LogFilter off = *LogFilter::parse("off");
  EXPECT_FALSE(off.enabled(Level::error, "x"));
}

}  // namespace
}  // namespace telemetry
