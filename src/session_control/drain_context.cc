/*
 * Holds what the steps of one session's drain share: the manager client, the ping notifier, the
 * options and a logger that carries the session id. The constructor fills in options left empty,
 * so the methods can use the sleep function without a check, and a test can supply its own.
 */
#include "session_control/drain_context.h"

#include <utility>

#include "config/env.h"
#include "project_fs/workspace_root.h"
#include "runtime/timer.h"
#include "session_control/batch_claim.h"

namespace session_control {
namespace {

const telemetry::Logger kDrainLog{"manager::session_drain"};

// Both pointers are taken by value, so this coroutine's frame keeps the notifier and the flag
// alive while it is parked.
runtime::Task<void> wait_for_ping(std::shared_ptr<runtime::Notify> notify, std::shared_ptr<bool> pinged) {
  co_await notify->wait();
  *pinged = true;
}

}  // namespace

// Sleep and clock are not set here; the constructor supplies them.
DrainOptions DrainOptions::from_env() {
  DrainOptions options;
  options.idle_timeout = config::env::session_warm_idle_timeout();
  options.workspace_root = project_fs::default_workspace_root();
  return options;
}

// The logger is built from the member `session_id_`, because the parameter has been moved from by
// then; this needs the member to be declared before `log_`.
DrainContext::DrainContext(manager::WorkspaceManagerClient client, std::string session_id,
                           std::shared_ptr<runtime::Notify> notify, DrainOptions options)
    : client_(std::move(client)),
      session_id_(std::move(session_id)),
      notify_(std::move(notify)),
      options_(std::move(options)),
      log_(kDrainLog.with_fields({{"session_id", session_id_}})) {
  if (!options_.sleep) options_.sleep = [](base::Nanos d) { return runtime::sleep_for(d); };
  if (options_.clock == nullptr) options_.clock = &base::SystemClock::get();
  if (options_.workspace_root.empty()) options_.workspace_root = project_fs::default_workspace_root();
}

runtime::Task<bool> DrainContext::ping_or_elapsed(base::Nanos d) const {
  // A ping that lands in the turn in which the timer fires wakes the parked
  // wait, which then loses the race; the flag keeps that ping from being
  // dropped.
  auto pinged = std::make_shared<bool>(false);
  co_await runtime::first_of(wait_for_ping(notify_, pinged), options_.sleep(d));
  co_return *pinged;
}

runtime::Task<bool> DrainContext::set_status_or_warn(const std::string& message_id, std::string_view status,
                                                     std::string_view warning) const {
  // Both attempts must fail before `warning` is logged, so it follows the retry's own line for the
  // first failure. True means that one of the two succeeded.
  auto set = co_await mark_user_message_status_retry(client_, session_id_, message_id, std::string(status));
  if (!set) log_.warn(warning, {{"error", set.error().outermost()}, {"message_id", message_id}});
  co_return set.has_value();
}

}  // namespace session_control
