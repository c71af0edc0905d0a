// ComputerAppGate: the run's approver of desktop applications. It asks the
// manager (AuthorizeComputerApp) about each app once per call, remembers
// "allowed" for the rest of the run, and on "paused" publishes the paused
// tool event, writes the pause checkpoint and ends the call with the pause
// marker; a pause that cannot be saved is an error instead.
//
// Lives on the loop; shared by the computer calls of one run.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/card_pause.h"
#include "computer_use/app_approval.h"
#include "manager/client.h"

namespace agent::tools::desktop {

inline constexpr std::string_view kComputerToolName = "computer";
inline constexpr std::string_view kComputerCheckpointKind = "computer";
inline constexpr std::string_view kWaitingApproval = "waiting_approval";
inline constexpr std::string_view kComputerCheckpointWarning = "failed to write computer approval pause checkpoint";

class ComputerAppGate final : public computer_use::AppApprover {
 public:
  ComputerAppGate(manager::WorkspaceManagerClient client, RunIds ids, std::shared_ptr<PauseCheckpoints> checkpoints)
      : client_(std::move(client)), ids_(std::move(ids)), checkpoints_(std::move(checkpoints)) {}

  bool is_allowed(const std::string& key) const { return allowed_.contains(key); }

  runtime::Task<computer_use::AppGateOutcome> authorize(
      std::vector<std::pair<computer_use::AppTarget, std::string>> targets, std::string tool_arguments) override;

 private:
  // The event, the checkpoint and the marker; a pause that cannot be saved
  // is a failure instead (no later run could take the decision up).
  runtime::Task<computer_use::AppGateOutcome> pause(std::string tool_call_id, std::string tool_arguments);

  manager::WorkspaceManagerClient client_;
  RunIds ids_;
  std::shared_ptr<PauseCheckpoints> checkpoints_;
  std::set<std::string> allowed_;
};

}  // namespace agent::tools::desktop
