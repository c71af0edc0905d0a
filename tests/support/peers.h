// Peers a test needs from the machine and cannot do without: bwrap, node and
// the npm packages scripts/setup installs, ImageMagick, root. A test that
// lacks one calls skip_without, which skips it naming the peer and how to get
// it; under AGENT_REQUIRE_PEERS=1 (.ci/run sets it) the skip fails the test
// instead, so a machine whose set-up failed cannot pass on skips. Every
// skipped test fails there, not only those that come through here
// (tests/support/test_main.cc): a skip added without this helper is covered
// too, but its message must name what is missing.
//
//   if (!probe.works) return test_support::skip_without("bwrap", probe.error);   // SetUp or a test
//   if (jail && !works) { test_support::skip_without("bwrap", why); continue; }  // one row of a table
//
// After the call the test goes on until it returns: a table's other rows
// still run, and the test is reported skipped unless something else fails.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string_view>

namespace test_support {

// Set (to anything but empty or 0) by .ci/run: every skipped test fails.
inline constexpr const char* kRequirePeers = "AGENT_REQUIRE_PEERS";

inline void skip_without(std::string_view peer, std::string_view why,
                         std::source_location at = std::source_location::current()) {
  // GTEST_SKIP's own report, placed at the caller's line.
  GTEST_MESSAGE_AT_(at.file_name(), static_cast<int>(at.line()), "", ::testing::TestPartResult::kSkip)
      << "needs " << peer << ": " << why;
}

}  // namespace test_support
