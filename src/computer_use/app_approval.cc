#include "computer_use/app_approval.h"

#include <algorithm>

#include "base/utf8.h"
#include "computer_use/args.h"
#include "computer_use/call_pipeline.h"
#include "computer_use/host_connection.h"

namespace computer_use {
namespace {

constexpr std::string_view kNoPolicyMethod = "Method not supported";

// "actions[i] (action): " in a stack, "computer: " for a single action.
std::string step_prefix(bool stack, size_t index, const std::string& action) {
  if (!stack) return "computer: ";
  return "actions[" + std::to_string(index) + "] (" + action + "): ";
}

bool needs_rows(const CallTarget& t) {
  using K = CallTarget::Kind;
  return t.kind == K::Pid || t.kind == K::FrontmostApp || t.kind == K::LaunchApp;
}

std::string unresolved_text(const CallTarget& t, const std::string& action) {
  using K = CallTarget::Kind;
  switch (t.kind) {
    case K::Pid:
      return "no running app has pid " + std::to_string(t.pid) +
             "; call list_apps or list_windows for a current pid, then retry.";
    case K::FrontmostApp:
      return "no app is known to be in front to receive " + action +
             "; pass the `pid` (and `window_id`) of the app from list_apps or list_windows.";
    case K::LaunchApp: return "launch_app needs a `bundle_id` or a `name`.";
    default: return "the app this step acts on cannot be identified.";
  }
}

}  // namespace

bool ApprovedSteps::covers(const CallTarget& target) const {
  if (!targets_app(target)) return true;
  return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
}

runtime::Task<ApprovalOutcome> run_approval_stage(std::shared_ptr<ComputerCallPipeline> pipeline,
                                                  std::shared_ptr<AppApprover> approver, std::vector<PlannedStep> steps,
                                                  bool stack, std::string tool_arguments) {
  struct Entry {
    size_t index;
    CallTarget asked;     // as the step names it
    CallTarget resolved;  // a window resolved to its owner's pid
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].arguments = normalize_pid(std::move(steps[i].arguments));
    CallTarget target = call_target(steps[i].action, steps[i].arguments);
    // The frontmost app can change between the steps of a stack: only the
    // first may rely on it. A window id alone does not pin the input either:
    // the host sends input without a pid to whatever app is in front.
    const bool unpinned_input = target.kind == CallTarget::Kind::FrontmostApp ||
                                (target.kind == CallTarget::Kind::Window && is_input_action(steps[i].action));
    if (stack && i > 0 && unpinned_input) {
      co_return ApprovalFailure{"actions[" + std::to_string(i) + "] (" + steps[i].action +
                                "): input inside a stack needs `pid` (and `window_id`); the frontmost app can "
                                "change between steps"};
    }
    if (target.kind == CallTarget::Kind::Unusable) {
      co_return ApprovalFailure{step_prefix(stack, i, steps[i].action) + target.problem};
    }
    if (targets_app(target)) entries.push_back({i, target, target});
  }
  ApprovedSteps proof;
  if (entries.empty()) co_return ApprovalProceed{std::move(proof), std::move(steps)};
  if (!approver) {
    // Without an approver nobody can allow an app: refused, never run unasked.
    const Entry& first = entries.front();
    co_return ApprovalFailure{step_prefix(stack, first.index, steps[first.index].action) +
                              "this run cannot ask the user to allow apps, so steps that act on an application "
                              "cannot run here."};
  }

  for (const Entry& e : entries) {
    base::Json params = base::Json::object();
    params["name"] = steps[e.index].action;
    params["arguments"] = steps[e.index].arguments;
    auto checking = pipeline->host().rpc("nivra/checkPolicy", std::move(params));
    base::Result<base::Json> answer = co_await std::move(checking);
    if (!answer) {
      // A host without a policy leaves the built-in refusals below in force.
      if (answer.error().display().find(kNoPolicyMethod) != std::string::npos) continue;
      co_return ApprovalFailure{answer.error().display()};
    }
    if (std::optional<std::string> refusal = policy_check_refusal(*answer)) co_return ApprovalFailure{*refusal};
  }

  // A window names its app only through the host's window list.
  bool windows_read = false;
  base::Json windows;
  for (Entry& e : entries) {
    if (e.asked.kind != CallTarget::Kind::Window) continue;
    if (!windows_read) {
      auto listing = pipeline->attempt_call("list_windows", base::Json::object());
      base::Result<base::Json> listed = co_await std::move(listing);
      if (!listed) co_return ApprovalFailure{listed.error().display()};
      windows = std::move(*listed);
      windows_read = true;
    }
    std::optional<int64_t> owner = window_owner(windows, e.asked.window_id);
    if (!owner) {
      co_return ApprovalFailure{step_prefix(stack, e.index, steps[e.index].action) + "window " + e.asked.window_id +
                                " belongs to no window the host lists; call list_windows and pass its `pid` and "
                                "`window_id`."};
    }
    e.resolved = CallTarget{};
    e.resolved.kind = CallTarget::Kind::Pid;
    e.resolved.pid = *owner;
    // The owner is what the user is asked about, so the step goes to the
    // owner: without its pid the host would hand it to the frontmost app.
    steps[e.index].arguments["pid"] = *owner;
  }

  std::vector<AppRow> rows;
  const bool any_rows =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return needs_rows(e.resolved); });
  if (any_rows) {
    const bool frontmost = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
      return e.resolved.kind == CallTarget::Kind::FrontmostApp;
    });
    base::Nanos max_age = frontmost ? base::Nanos(0) : base::Nanos(kAppRowsMaxAge);
    auto reading = pipeline->app_rows(max_age);
    base::Result<std::vector<AppRow>> read = co_await std::move(reading);
    if (!read) co_return ApprovalFailure{read.error().display()};
    rows = std::move(*read);
    const bool pid_missing = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.resolved.kind == CallTarget::Kind::Pid &&
             std::none_of(rows.begin(), rows.end(), [&](const AppRow& r) { return r.pid == e.resolved.pid; });
    });
    if (pid_missing && max_age != base::Nanos(0)) {
      auto rereading = pipeline->app_rows(base::Nanos(0));
      base::Result<std::vector<AppRow>> fresh = co_await std::move(rereading);
      if (!fresh) co_return ApprovalFailure{fresh.error().display()};
      rows = std::move(*fresh);
    }
  }

  std::vector<std::pair<AppTarget, std::string>> targets;
  for (const Entry& e : entries) {
    const std::string& action = steps[e.index].action;
    std::optional<AppTarget> target = app_target(e.resolved, rows);
    // A step whose app cannot be named is refused: nobody could be asked.
    if (!target) co_return ApprovalFailure{step_prefix(stack, e.index, action) + unresolved_text(e.resolved, action)};
    if (std::optional<std::string> refused = always_refused(*target)) co_return ApprovalFailure{*refused};
    targets.emplace_back(std::move(*target), std::string(base::trim(action)));
  }

  auto authorizing = approver->authorize(std::move(targets), std::move(tool_arguments));
  AppGateOutcome outcome = co_await std::move(authorizing);
  switch (outcome.kind) {
    case AppGateOutcome::Kind::Allowed:
      // Only what goes out: a window step now carries its owner's pid.
      for (const Entry& e : entries) proof.targets_.push_back(e.resolved);
      co_return ApprovalProceed{std::move(proof), std::move(steps)};
    case AppGateOutcome::Kind::Denied: co_return ApprovalAnswer{std::move(outcome.text)};
    case AppGateOutcome::Kind::Paused: co_return ApprovalFailure{std::move(outcome.text), true};
    case AppGateOutcome::Kind::Failed: break;
  }
  co_return ApprovalFailure{std::move(outcome.text)};
}

}  // namespace computer_use
