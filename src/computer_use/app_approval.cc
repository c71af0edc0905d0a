#include "computer_use/app_approval.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>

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

// A step that acts on an application, with its target.
struct AppEntry {
  size_t index;
  CallTarget asked;     // as the step names it
  CallTarget resolved;  // a window resolved to its owner's pid
};

// The steps that act on an application, their pids normalised; a failure
// for a step that names no usable target, or for input later in a stack
// that does not pin its app.
std::expected<std::vector<AppEntry>, ApprovalFailure> app_entries(std::vector<PlannedStep>& steps, bool stack) {
  std::vector<AppEntry> entries;
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].arguments = normalize_pid(std::move(steps[i].arguments));
    CallTarget target = call_target(steps[i].action, steps[i].arguments);
    // The frontmost app can change between the steps of a stack: only the
    // first may rely on it. A window id alone does not pin the input either:
    // the host sends input without a pid to whatever app is in front.
    const bool unpinned_input = target.kind == CallTarget::Kind::FrontmostApp ||
                                (target.kind == CallTarget::Kind::Window && is_input_action(steps[i].action));
    if (stack && i > 0 && unpinned_input) {
      return std::unexpected(ApprovalFailure{"actions[" + std::to_string(i) + "] (" + steps[i].action +
                                             "): input inside a stack needs `pid` (and `window_id`); the frontmost "
                                             "app can change between steps"});
    }
    if (target.kind == CallTarget::Kind::Unusable) {
      return std::unexpected(ApprovalFailure{step_prefix(stack, i, steps[i].action) + target.problem});
    }
    if (targets_app(target)) entries.push_back({i, target, target});
  }
  return entries;
}

// The host's policy for each step; a host without one leaves the built-in
// refusals in force.
runtime::Task<std::optional<ApprovalFailure>> host_policy_refusal(ComputerCallPipeline& pipeline,
                                                                  const std::vector<PlannedStep>& steps,
                                                                  const std::vector<AppEntry>& entries) {
  for (const AppEntry& e : entries) {
    base::Json params = base::Json::object();
    params["name"] = steps[e.index].action;
    params["arguments"] = steps[e.index].arguments;
    auto checking = pipeline.host().rpc("nivra/checkPolicy", std::move(params));
    base::Result<base::Json> answer = co_await std::move(checking);
    if (!answer) {
      if (answer.error().display().find(kNoPolicyMethod) != std::string::npos) continue;
      co_return ApprovalFailure{answer.error().display()};
    }
    if (std::optional<std::string> refusal = policy_check_refusal(*answer)) co_return ApprovalFailure{*refusal};
  }
  co_return std::nullopt;
}

// A window names its app only through the host's window list: each window
// step is resolved to its owner, and goes to the owner, since the owner is
// what the user is asked about (without its pid the host would hand the step
// to the frontmost app).
runtime::Task<std::optional<ApprovalFailure>> send_window_steps_to_their_owners(ComputerCallPipeline& pipeline,
                                                                                std::vector<PlannedStep>& steps,
                                                                                std::vector<AppEntry>& entries,
                                                                                bool stack) {
  bool windows_read = false;
  base::Json windows;
  for (AppEntry& e : entries) {
    if (e.asked.kind != CallTarget::Kind::Window) continue;
    if (!windows_read) {
      auto listing = pipeline.attempt_call("list_windows", base::Json::object());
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
    steps[e.index].arguments["pid"] = *owner;
  }
  co_return std::nullopt;
}

// The host's app list, when a target needs it: read fresh for the frontmost
// app, else reused while young and read again when a pid is missing from it.
runtime::Task<std::expected<std::vector<AppRow>, ApprovalFailure>> app_rows_for(ComputerCallPipeline& pipeline,
                                                                                const std::vector<AppEntry>& entries) {
  std::vector<AppRow> rows;
  const bool any_rows =
      std::any_of(entries.begin(), entries.end(), [](const AppEntry& e) { return needs_rows(e.resolved); });
  if (!any_rows) co_return rows;
  const bool frontmost = std::any_of(entries.begin(), entries.end(), [](const AppEntry& e) {
    return e.resolved.kind == CallTarget::Kind::FrontmostApp;
  });
  base::Nanos max_age = frontmost ? base::Nanos(0) : base::Nanos(kAppRowsMaxAge);
  auto reading = pipeline.app_rows(max_age);
  base::Result<std::vector<AppRow>> read = co_await std::move(reading);
  if (!read) co_return std::unexpected(ApprovalFailure{read.error().display()});
  rows = std::move(*read);
  const bool pid_missing = std::any_of(entries.begin(), entries.end(), [&](const AppEntry& e) {
    return e.resolved.kind == CallTarget::Kind::Pid &&
           std::none_of(rows.begin(), rows.end(), [&](const AppRow& r) { return r.pid == e.resolved.pid; });
  });
  if (pid_missing && max_age != base::Nanos(0)) {
    auto rereading = pipeline.app_rows(base::Nanos(0));
    base::Result<std::vector<AppRow>> fresh = co_await std::move(rereading);
    if (!fresh) co_return std::unexpected(ApprovalFailure{fresh.error().display()});
    rows = std::move(*fresh);
  }
  co_return rows;
}

// The apps the user is asked about, in step order, each with its action; a
// step whose app cannot be named is refused (nobody could be asked), as is
// an app that is always refused.
std::expected<std::vector<std::pair<AppTarget, std::string>>, ApprovalFailure> apps_to_ask_about(
    const std::vector<PlannedStep>& steps, const std::vector<AppEntry>& entries, const std::vector<AppRow>& rows,
    bool stack) {
  std::vector<std::pair<AppTarget, std::string>> targets;
  for (const AppEntry& e : entries) {
    const std::string& action = steps[e.index].action;
    std::optional<AppTarget> target = app_target(e.resolved, rows);
    if (!target) {
      return std::unexpected(
          ApprovalFailure{step_prefix(stack, e.index, action) + unresolved_text(e.resolved, action)});
    }
    if (std::optional<std::string> refused = always_refused(*target)) return std::unexpected(ApprovalFailure{*refused});
    targets.emplace_back(std::move(*target), std::string(base::trim(action)));
  }
  return targets;
}

}  // namespace

bool ApprovedSteps::covers(const CallTarget& target) const {
  if (!targets_app(target)) return true;
  return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
}

runtime::Task<ApprovalOutcome> run_approval_stage(std::shared_ptr<ComputerCallPipeline> pipeline,
                                                  std::shared_ptr<AppApprover> approver, std::vector<PlannedStep> steps,
                                                  bool stack, std::string tool_arguments) {
  std::expected<std::vector<AppEntry>, ApprovalFailure> found = app_entries(steps, stack);
  if (!found) co_return std::move(found.error());
  std::vector<AppEntry> entries = std::move(*found);
  ApprovedSteps proof;
  if (entries.empty()) co_return ApprovalProceed{std::move(proof), std::move(steps)};
  if (!approver) {
    // Without an approver nobody can allow an app: refused, never run unasked.
    const AppEntry& first = entries.front();
    co_return ApprovalFailure{step_prefix(stack, first.index, steps[first.index].action) +
                              "this run cannot ask the user to allow apps, so steps that act on an application "
                              "cannot run here."};
  }
  std::optional<ApprovalFailure> refused = co_await host_policy_refusal(*pipeline, steps, entries);
  if (refused) co_return std::move(*refused);
  std::optional<ApprovalFailure> unowned = co_await send_window_steps_to_their_owners(*pipeline, steps, entries, stack);
  if (unowned) co_return std::move(*unowned);
  std::expected<std::vector<AppRow>, ApprovalFailure> rows = co_await app_rows_for(*pipeline, entries);
  if (!rows) co_return std::move(rows.error());
  auto targets = apps_to_ask_about(steps, entries, *rows, stack);
  if (!targets) co_return std::move(targets.error());

  auto authorizing = approver->authorize(std::move(*targets), std::move(tool_arguments));
  AppGateOutcome outcome = co_await std::move(authorizing);
  switch (outcome.kind) {
    case AppGateOutcome::Kind::Allowed:
      // Only what goes out: a window step now carries its owner's pid.
      for (const AppEntry& e : entries) proof.targets_.push_back(e.resolved);
      co_return ApprovalProceed{std::move(proof), std::move(steps)};
    case AppGateOutcome::Kind::Denied: co_return ApprovalAnswer{std::move(outcome.text)};
    case AppGateOutcome::Kind::Paused: co_return ApprovalFailure{std::move(outcome.text), true};
    case AppGateOutcome::Kind::Failed: break;
  }
  co_return ApprovalFailure{std::move(outcome.text)};
}

}  // namespace computer_use
