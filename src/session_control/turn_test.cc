// The turn a run gets from its primary message, and the context budget the
// run then works with.
#include "session_control/turn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "config/test_env.h"
#include "runner/agent_runner.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace session_control {
namespace {

// A window stamped on the message is used when the manager knows none; one
// below 1 is no window at all, so the configured one governs compaction and
// tool-result clearing.
TEST(BuildTurn, AStampedContextWindowBelowOneIsNone) {
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  test_support::FakeWorkspaceManager fake;
  auto runner = runner::AgentRunner::create(test_support::fake_manager_client(fake), config::Config{});
  const base::Result<proto::GetModelInfoResponse> unknown = std::unexpected(base::Error("no details"));
  const uint64_t configured = [&] {
    runner::SessionTurn plain = build_turn(session::Session{}, "s1", proto::Message{}, "a1");
    auto model = runner->resolve_run_model(plain, unknown);
    EXPECT_TRUE(model) << model.error().to_string();
    return plain.session.clear_budget;
  }();
  ASSERT_GT(configured, 0u);

  struct Case {
    int64_t stamped;
    uint64_t window;  // the turn's, then the run's budget (0: the configured one)
  };
  const std::vector<Case> cases = {
      {0, 0}, {-1, 0}, {std::numeric_limits<int64_t>::min(), 0}, {200'000, 200'000}, {1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamped);
    proto::Message primary;
    primary.set_id("m1");
    primary.set_context_window(c.stamped);
    runner::SessionTurn turn = build_turn(session::Session{}, "s1", primary, "a1");
    EXPECT_EQ(turn.context_window, c.window);
    auto model = runner->resolve_run_model(turn, unknown);
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(turn.session.clear_budget, c.window != 0 ? c.window : configured);
    EXPECT_EQ(model->compaction.context_window, turn.session.clear_budget);
  }
}

}  // namespace
}  // namespace session_control
