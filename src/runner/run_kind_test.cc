#include "runner/run_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace runner {
namespace {

// flow, interactive, unattended, slack, schedule
RunKind kind(bool flow, bool interactive, bool unattended, bool slack, bool schedule) {
  return RunKind{flow, interactive, unattended, slack, schedule};
}

TEST(RunKindTest, FlagsFromTheSessionKind) {
  const std::vector<std::pair<std::optional<std::string>, RunKind>> cases = {
      {std::nullopt, kind(false, true, false, false, false)},
      {"", kind(false, true, false, false, false)},
      {"   ", kind(false, true, false, false, false)},
      {"flow", kind(true, false, true, false, false)},
      {" flow ", kind(true, false, true, false, false)},
      {"Flow", kind(false, true, false, false, false)},
      {"slack_guest", kind(false, false, true, true, false)},
      {" slack_guest", kind(false, false, true, false, false)},  // unattended by the trimmed text, slack only as stored
      {"slack_channel", kind(false, true, false, true, false)},
      {"slack", kind(false, true, false, true, false)},
      {" slack ", kind(false, true, false, false, false)},
      {"schedule", kind(false, true, false, false, true)},
      {"  schedule\t", kind(false, true, false, false, true)},
      {"chat", kind(false, true, false, false, false)},
  };
  for (const auto& [text, expected] : cases) {
    const RunKind got = RunKind::of(text ? std::optional<std::string_view>(*text) : std::nullopt);
    EXPECT_EQ(got, expected) << (text ? "'" + *text + "'" : "(none)");
    EXPECT_NE(got.interactive, got.unattended);
  }
}

}  // namespace
}  // namespace runner
