// With E2E_TRACKING set, a suite whose agents quietly ran without the error
// tracker would prove nothing: its end reports what the trackers sent and
// fails when any agent started with tracking off.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/agent_process.h"
#include "tracker/sentry_test_server.h"

namespace e2e {
namespace {

class TrackingReport final : public ::testing::Environment {
 public:
  void TearDown() override {
    const TrackerStarts starts = tracker_starts();
    const size_t envelopes = tracking_server()->envelopes().size();
    const size_t transactions = tracking_server()->items("transaction").size();
    std::printf("error tracker: on in %zu agents, off in %zu; %zu envelopes received, %zu of them transactions\n",
                starts.on, starts.off, envelopes, transactions);
    EXPECT_EQ(starts.off, 0u) << "an agent started with the error tracker off although E2E_TRACKING is set";
  }
};

[[maybe_unused]] const bool registered =
    tracking_requested() && ::testing::AddGlobalTestEnvironment(new TrackingReport) != nullptr;

}  // namespace
}  // namespace e2e
