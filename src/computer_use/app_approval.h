// The approval stage in front of every desktop action: which applications
// the steps of one call address, whether the host's policy and the built-in
// refusals let them be used, and the user's decision through the run's
// approver. Its only product that lets a step run is an ApprovedSteps proof,
// and the call pipeline acts on nothing without one: whoever reaches the
// host (the computer tool, run_tool, any other caller of the transport)
// passes here first.
//
// Runs on the loop, inside the calling tool's gated call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "computer_use/app_targets.h"
#include "runtime/task.h"

namespace computer_use {

class ComputerCallPipeline;

// The answer of the run's approver.
struct AppGateOutcome {
  enum class Kind { Allowed, Paused, Denied, Failed };
  Kind kind = Kind::Allowed;
  std::string text;  // the pause marker, the denial or the failure

  static AppGateOutcome allowed() { return {Kind::Allowed, {}}; }
};

// The run's decision maker for applications (the computer tool's gate).
// Lives as long as the run; shared by its calls.
class AppApprover {
 public:
  virtual ~AppApprover() = default;
  // The targets in step order, each with the action that needs it; the tool
  // arguments travel only into a pause's event.
  virtual runtime::Task<AppGateOutcome> authorize(std::vector<std::pair<AppTarget, std::string>> targets,
                                                  std::string tool_arguments) = 0;
};

// One step as the approval stage and the pipeline see it.
struct PlannedStep {
  std::string action;
  base::Json arguments;  // the effective arguments (a stack step merged over the shared ones)
};

struct ApprovalProceed;
struct ApprovalAnswer;
struct ApprovalFailure;
class ApprovedSteps;
using ApprovalOutcome = std::variant<ApprovalProceed, ApprovalAnswer, ApprovalFailure>;

// Proof that the approval stage let these targets through. Only the stage
// makes one; the pipeline refuses any app-targeting step whose target is
// not in it.
class ApprovedSteps {
 public:
  bool covers(const CallTarget& target) const;

 private:
  friend runtime::Task<ApprovalOutcome> run_approval_stage(std::shared_ptr<ComputerCallPipeline>,
                                                           std::shared_ptr<AppApprover>, std::vector<PlannedStep>, bool,
                                                           std::string);
  ApprovedSteps() = default;
  std::vector<CallTarget> targets_;
};

// How the stage ends: the steps may run (with the pids they must be sent
// with), the call's result text without running anything (a denial), or a
// failure text (a pause when `pauses`).
struct ApprovalProceed {
  ApprovedSteps proof;
  // What was approved is what is sent: pids normalised, a window step with
  // its owner's pid. Callers send these arguments, not their own copies.
  std::vector<PlannedStep> steps;
};
struct ApprovalAnswer {
  std::string text;
};
struct ApprovalFailure {
  std::string text;
  bool pauses = false;
};

// App lists younger than this are reused for pid and launch targets.
inline constexpr auto kAppRowsMaxAge = std::chrono::seconds(5);

// The stage for the steps of one call, in order; `stack` when they come
// from an action stack (later steps must then name their pid). `approver`
// may be null: then no step that addresses an application runs. Holds its
// own references for as long as it runs.
runtime::Task<ApprovalOutcome> run_approval_stage(std::shared_ptr<ComputerCallPipeline> pipeline,
                                                  std::shared_ptr<AppApprover> approver, std::vector<PlannedStep> steps,
                                                  bool stack, std::string tool_arguments);

}  // namespace computer_use
