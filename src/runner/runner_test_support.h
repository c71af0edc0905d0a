// The world the runner's tests run in: a workspace root of their own, the
// fake manager, a client that retries at once, and the runner over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/test_env.h"
#include "project_fs/project_fs_test_support.h"
#include "runner/agent_runner.h"
#include "runtime/task.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner::test {

using project_fs::testing::read_file;
using project_fs::testing::write_file;

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    env_.set("SECURE", "0");
    env_.set("WORKSPACE_ROOT", root_.path().string());
    runner_ = runner_over(fake_);
  }

  // A runner whose client speaks to `fake`.
  static std::shared_ptr<AgentRunner> runner_over(test_support::FakeWorkspaceManager& fake) {
    return AgentRunner::create(test_support::fake_manager_client(fake), config::Config{});
  }

  config::test::ScopedEnv env_;
  test_support::TempDir root_;
  test_support::FakeWorkspaceManager fake_;
  std::shared_ptr<AgentRunner> runner_;
};

}  // namespace runner::test
