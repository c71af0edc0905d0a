#include "runner/agent_runner.h"

#include <optional>
#include <utility>

#include "git_project_fs/git_road.h"
#include "project_fs/workspace_root.h"

namespace runner {
namespace {

// The one project filesystem of the process, with the git road for
// git-backed projects over the same workspace root.
std::shared_ptr<project_fs::ProjectFs> make_project_fs(const manager::WorkspaceManagerClient& client) {
  project_fs::ProjectFsOptions options;
  options.root = project_fs::default_workspace_root();
  options.git = std::make_shared<git_project_fs::GitSessionRoad>(client, *options.root);
  return project_fs::ProjectFs::create(client, std::move(options));
}

}  // namespace

bool RequeuedToolCalls::insert(std::string_view tool_call_id) {
  std::lock_guard lock(mu_);
  return ids_.emplace(tool_call_id).second;
}

void RequeuedToolCalls::remove(std::string_view tool_call_id) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(tool_call_id); it != ids_.end()) ids_.erase(it);
}

bool RequeuedToolCalls::contains(std::string_view tool_call_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(tool_call_id);
}

AgentRunner::AgentRunner(manager::WorkspaceManagerClient client, config::Config config)
    : config_(std::move(config)),
      client_(std::move(client)),
      aborts_(manager::ActiveRunAborts::create()),
      requeued_tool_calls_(std::make_shared<RequeuedToolCalls>()),
      project_fs_(make_project_fs(client_)) {}

std::shared_ptr<AgentRunner> AgentRunner::create(manager::WorkspaceManagerClient client, config::Config config) {
  auto runner = std::shared_ptr<AgentRunner>(new AgentRunner(std::move(client), std::move(config)));
  runner->starter_ = stream_run_starter(runner->client_);
  return runner;
}

}  // namespace runner
