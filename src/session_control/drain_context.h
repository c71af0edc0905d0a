// DrainContext: what the steps of one warm session's drain task share: the
// manager client, the session id, the session's notifier, the loop's waits
// and clock, and the session's logger, which puts `session_id` first on every
// line (target manager::session_drain).
//
// Created by the drain loop when its task starts; lives on the loop, owned by
// the task, and outlives every step that borrows it. Not thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "manager/client.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "telemetry/log.h"

namespace session_control {

// How a drain loop waits and where it finds pause checkpoints.
struct DrainOptions {
  // The idle grace (SESSION_WARM_IDLE_TIMEOUT_SECS, 600 s).
  base::Nanos idle_timeout = base::saturating_seconds(600);
  // Pause checkpoints live under it (project_fs::default_workspace_root
  // when empty).
  std::filesystem::path workspace_root;
  // Measures the conflict gate budgets. Must outlive the loop.
  const base::Clock* clock = &base::SystemClock::get();
  // Waits out a gate delay or the idle grace (runtime::sleep_for when empty);
  // raced against the session's notifier.
  std::function<runtime::Task<void>(base::Nanos)> sleep;

  // The process's settings: idle grace from the environment, the default
  // workspace root, the system clock.
  static DrainOptions from_env();
};

class DrainContext {
 public:
  // Fills what `options` leaves empty with the process defaults.
  DrainContext(manager::WorkspaceManagerClient client, std::string session_id, std::shared_ptr<runtime::Notify> notify,
               DrainOptions options);
  DrainContext(const DrainContext&) = delete;
  DrainContext& operator=(const DrainContext&) = delete;

  const manager::WorkspaceManagerClient& client() const { return client_; }
  const std::string& id() const { return session_id_; }
  const std::shared_ptr<runtime::Notify>& notify() const { return notify_; }
  const DrainOptions& options() const { return options_; }
  const telemetry::Logger& log() const { return log_; }

  // True when a ping came, false when `d` passed without one.
  runtime::Task<bool> ping_or_elapsed(base::Nanos d) const;

  // Sets a user message's status (tried twice); a failure is logged at
  // warning level with `warning`. True when the status was set.
  runtime::Task<bool> set_status_or_warn(const std::string& message_id, std::string_view status,
                                         std::string_view warning) const;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
  std::shared_ptr<runtime::Notify> notify_;
  DrainOptions options_;
  telemetry::Logger log_;
};

}  // namespace session_control
