#include "main/process_targets.h"

#include <utility>

#include "telemetry/log.h"

namespace stdin_agent {
namespace {

const telemetry::Logger log{"agent::stdin_agent"};

}  // namespace

ProcessControlTargets ProcessControlTargets::create(manager::WorkspaceManagerClient client) {
  return ProcessControlTargets(std::move(client));
}

ProcessControlTargets::ProcessControlTargets(manager::WorkspaceManagerClient client) : client_(std::move(client)) {}

void ProcessControlTargets::start_git_status(GitStatusCommand request) {
  log.warn("git status is not available in this build", {{"request_id", request.request_id}});
}

base::Result<uint64_t> ProcessControlTargets::set_llm_key(std::string_view) {
  return base::fail("the model key is not available in this build");
}

base::Result<uint64_t> ProcessControlTargets::set_workspace_token(std::string_view token) {
  const auto& shared = client_.token();
  base::Result<void> set = shared->set(token);
  if (!set) return std::unexpected(std::move(set.error()));
  return shared->generation();
}

runtime::Task<bool> ProcessControlTargets::stop_session(std::string session_id) {
  log.warn("warm sessions are not available in this build", {{"session_id", session_id}});
  co_return false;
}

runtime::Task<void> ProcessControlTargets::clear_stop_hold(std::string) { co_return; }

runtime::Task<bool> ProcessControlTargets::ping_session(std::string session_id) {
  log.warn("warm sessions are not available in this build", {{"session_id", session_id}});
  co_return false;
}

}  // namespace stdin_agent
