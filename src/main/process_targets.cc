#include "main/process_targets.h"

#include <utility>

#include "base/error.h"
#include "config/llm_key.h"
#include "main/git_status_reply.h"
#include "runner/agent_runner.h"

namespace stdin_agent {

ProcessControlTargets ProcessControlTargets::create(runtime::Executor executor, manager::WorkspaceManagerClient client,
                                                    const RunnerSetup& setup) {
  // Every field absent: each setting comes from its built-in default.
  auto runner = runner::AgentRunner::create(client, config::Config{});
  if (setup) setup(*runner);
  auto registry = session_control::WarmSessionRegistry::create(std::move(runner), client);
  return ProcessControlTargets(std::move(executor), std::move(client), std::move(registry));
}

ProcessControlTargets::ProcessControlTargets(runtime::Executor executor, manager::WorkspaceManagerClient client,
                                             std::shared_ptr<session_control::WarmSessionRegistry> registry)
    : executor_(std::move(executor)), client_(std::move(client)), registry_(std::move(registry)) {}

void ProcessControlTargets::start_git_status(GitStatusCommand request) {
  // Nobody awaits it: the task answers on standard output itself.
  runtime::spawn(executor_, answer_git_status(std::move(request)));
}

base::Result<uint64_t> ProcessControlTargets::set_llm_key(std::string_view key) { return config::llm_key::set(key); }

base::Result<uint64_t> ProcessControlTargets::set_workspace_token(std::string_view token) {
  const auto& shared = client_.token();
  TRY(shared->set(token));
  return shared->generation();
}

runtime::Task<bool> ProcessControlTargets::stop_session(std::string session_id) {
  // The registry does the whole stop: abort (which sets the stop hold), then
  // the pause checkpoint is cleared.
  co_return co_await registry_->abort(std::move(session_id));
}

void ProcessControlTargets::clear_stop_hold(std::string session_id) {
  registry_->aborts()->clear_stop_hold(std::move(session_id));
}

runtime::Task<bool> ProcessControlTargets::ping_session(std::string session_id) {
  co_return registry_->ping(executor_, std::move(session_id));
}

}  // namespace stdin_agent
