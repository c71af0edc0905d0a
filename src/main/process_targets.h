// ProcessControlTargets: the host's control commands wired to the process's
// real objects: the git status task, the process-wide model key, the
// workspace token of the manager client, and the warm session registry with
// its table of active runs. Built once by run_stdin_agent and driven by the
// control loop.
//
// Every method runs on the event loop (see ControlTargets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/control_targets.h"
#include "manager/client.h"
#include "runner/agent_runner.h"
#include "runtime/task.h"
#include "session_control/warm_session_registry.h"

namespace stdin_agent {

// Adjusts the runner once it is made, before the first run; the shipped
// executable passes none. Test hosts give their runs test-only tools here.
using RunnerSetup = std::function<void(runner::AgentRunner&)>;

class ProcessControlTargets final : public ControlTargets {
 public:
  // Builds the long-lived objects over `client`; the tasks that commands
  // start (git status) run on `executor`.
  static ProcessControlTargets create(runtime::Executor executor, manager::WorkspaceManagerClient client,
                                      const RunnerSetup& setup = {});

  void start_git_status(GitStatusCommand request) override;
  base::Result<uint64_t> set_llm_key(std::string_view key) override;
  base::Result<uint64_t> set_workspace_token(std::string_view token) override;
  runtime::Task<bool> stop_session(std::string session_id) override;
  void clear_stop_hold(std::string session_id) override;
  runtime::Task<bool> ping_session(std::string session_id) override;

 private:
  ProcessControlTargets(runtime::Executor executor, manager::WorkspaceManagerClient client,
                        std::shared_ptr<session_control::WarmSessionRegistry> registry);

  runtime::Executor executor_;
  manager::WorkspaceManagerClient client_;
  std::shared_ptr<session_control::WarmSessionRegistry> registry_;
};

}  // namespace stdin_agent
