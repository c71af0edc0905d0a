#include "main/dispatch.h"

#include <utility>

#include "base/utf8.h"
#include "telemetry/log.h"

namespace stdin_agent {
namespace {

const telemetry::Logger log{"agent::stdin_agent"};

constexpr std::string_view kMissingSession = "missing or invalid session_id field in stdin message";

runtime::Task<void> stop(ControlTargets& targets, std::string session_id) {
  const bool aborted = co_await targets.stop_session(session_id);
  log.info("stdin stop: abort active run", {{"session_id", session_id}, {"aborted", aborted}});
}

runtime::Task<void> ping(ControlTargets& targets, std::string session_id) {
  // The hold goes first so the woken drain loop does not see it again.
  targets.clear_stop_hold(session_id);
  const bool spawned = co_await targets.ping_session(session_id);
  if (spawned) {
    log.info("spawned new warm drain task", {{"session_id", session_id}});
  } else {
    log.info("forwarded ping to existing warm drain task", {{"session_id", session_id}});
  }
}

void set_llm_key(ControlTargets& targets, const SetLlmKeyCommand& command) {
  auto generation = targets.set_llm_key(command.key);
  if (generation) {
    log.info("llm key refreshed", {{"generation", *generation}});
  } else {
    log.warn("failed to apply refreshed llm key", {{"error", generation.error().display()}});
  }
}

void set_workspace_token(ControlTargets& targets, const SetWorkspaceTokenCommand& command) {
  if (base::trim(command.token).empty()) {
    log.warn("set_workspace_token without a token");
    return;
  }
  auto generation = targets.set_workspace_token(command.token);
  if (generation) {
    log.info("workspace token refreshed", {{"generation", *generation}});
  } else {
    log.warn("failed to apply refreshed workspace token", {{"error", generation.error().to_string()}});
  }
}

}  // namespace

runtime::Task<void> dispatch_command(ControlTargets& targets, ControlCommand command) {
  if (auto* git = std::get_if<GitStatusCommand>(&command)) {
    targets.start_git_status(std::move(*git));
  } else if (auto* key = std::get_if<SetLlmKeyCommand>(&command)) {
    set_llm_key(targets, *key);
  } else if (auto* token = std::get_if<SetWorkspaceTokenCommand>(&command)) {
    set_workspace_token(targets, *token);
  } else if (auto* stop_command = std::get_if<StopCommand>(&command)) {
    if (!stop_command->session_id) {
      log.warn(kMissingSession);
      co_return;
    }
    co_await stop(targets, std::move(*stop_command->session_id));
  } else {
    auto& ping_command = std::get<PingCommand>(command);
    if (!ping_command.session_id) {
      log.warn(kMissingSession);
      co_return;
    }
    co_await ping(targets, std::move(*ping_command.session_id));
  }
}

}  // namespace stdin_agent
