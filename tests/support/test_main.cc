// Every suite's main: gtest's, and under AGENT_REQUIRE_PEERS=1 (.ci/run) a
// test that ended skipped fails, quoting each skip (which names the missing
// peer, tests/support/peers.h). It catches every skip, however it was
// written, so one added later cannot let a CI machine without its peer pass.
// A developer's run without a peer still skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/peers.h"

namespace {

class SkipsFail final : public ::testing::EmptyTestEventListener {
  // Called before the result printer's OnTestEnd (gtest calls the ends in
  // reverse order), while the test is still the current one, so the failure
  // is the test's own and it is reported failed, not skipped.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const ::testing::TestResult& result = *test.result();
    if (!result.Skipped()) return;
    std::vector<std::pair<std::string, int>> places;
    std::vector<std::string> messages;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.skipped()) continue;
      places.emplace_back(part.file_name() ? part.file_name() : "unknown file", part.line_number());
      messages.emplace_back(part.message());
    }
    for (size_t i = 0; i < places.size(); ++i) {
      const std::string why = messages[i].empty() ? "skipped by its suite's set-up" : messages[i];
      ADD_FAILURE_AT(places[i].first.c_str(), places[i].second)
          << test_support::kRequirePeers << " is set, so a missing peer fails the test: " << why;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* require = std::getenv(test_support::kRequirePeers);
  if (require != nullptr && *require != '\0' && std::string_view(require) != "0") {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipsFail);
  }
  return RUN_ALL_TESTS();
}
