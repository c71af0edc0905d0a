#include "session_control/warm_session_registry.h"

#include <utility>

#include "agent/checkpoint.h"
#include "base/file.h"
#include "project_fs/workspace_root.h"
#include "runner/agent_runner.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace session_control {


// What the registry, its drain tasks and their clean-ups share.
struct WarmSessionRegistry::Shared {
  Shared(DrainRunner r, manager::WorkspaceManagerClient c, DrainOptions o)
      : runner(std::move(r)), client(std::move(c)), options(std::move(o)) {}

  std::shared_ptr<WarmSessions> sessions = std::make_shared<WarmSessions>();
  DrainRunner runner;
  manager::WorkspaceManagerClient client;
  DrainOptions options;
};

namespace {

const telemetry::Logger log{"manager::session_drain"};

using Shared = WarmSessionRegistry::Shared;

runtime::Task<void> drain_task(std::shared_ptr<Shared> shared, std::string session_id,
                               std::shared_ptr<runtime::Notify> notify, std::shared_ptr<tracker::PendingTrace> trace);

// Wakes a registered drain task; the ping's trace goes with it.
void wake(WarmSession& session) {
  session.trace->capture();
  session.notify->notify_one();
}

// Removes the registration when its drain task has ended, unless a newer one
// took its place. When the task failed and a ping arrived after the loop
// stopped listening, that ping would be lost with the entry: the session is
// registered afresh and drained instead.
runtime::Task<void> clean_up(std::shared_ptr<Shared> shared, std::string session_id,
                             std::shared_ptr<runtime::Notify> notify, std::shared_ptr<tracker::PendingTrace> trace,
                             bool restart_on_ping) {
  auto guard = co_await shared->sessions->lock.write();
  auto& entries = shared->sessions->entries;
  auto it = entries.find(session_id);
  if (it == entries.end() || it->second.notify != notify) co_return;
  shared->sessions->erase(it);
  if (restart_on_ping && notify->has_permit()) {
    auto fresh = std::make_shared<runtime::Notify>();
    entries.emplace(session_id, WarmSession{fresh, trace});
    guard.release();
    log.info("ping arrived while the failed drain task ended; spawning a new drain task", {{"session_id", session_id}});
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn(ex, drain_task(shared, session_id, std::move(fresh), std::move(trace)));
    co_return;
  }
  guard.release();
  log.info("removed session from warm registry (cleanup)", {{"session_id", session_id}});
}

// Owned by a drain task; its drop starts the clean-up, however the task ends
// (a drop cannot wait for the lock itself).
class SessionCleanupGuard {
 public:
  SessionCleanupGuard(std::shared_ptr<Shared> shared, std::string session_id, std::shared_ptr<runtime::Notify> notify,
                      std::shared_ptr<tracker::PendingTrace> trace, runtime::Executor ex)
      : shared_(std::move(shared)),
        session_id_(std::move(session_id)),
        notify_(std::move(notify)),
        trace_(std::move(trace)),
        ex_(std::move(ex)) {}
  SessionCleanupGuard(const SessionCleanupGuard&) = delete;
  SessionCleanupGuard& operator=(const SessionCleanupGuard&) = delete;

  ~SessionCleanupGuard() {
    try {
      runtime::spawn(ex_, clean_up(std::move(shared_), std::move(session_id_), std::move(notify_), std::move(trace_),
                                   restart_on_ping_));
    } catch (...) {
      // The loop is going away; nothing is left to clean.
    }
  }

  // The drain loop failed: a ping that is still stored must start a new task.
  void restart_on_ping() { restart_on_ping_ = true; }

 private:
  std::shared_ptr<Shared> shared_;
  std::string session_id_;
  std::shared_ptr<runtime::Notify> notify_;
  std::shared_ptr<tracker::PendingTrace> trace_;
  runtime::Executor ex_;
  bool restart_on_ping_ = false;
};

runtime::Task<void> drain_task(std::shared_ptr<Shared> shared, std::string session_id,
                               std::shared_ptr<runtime::Notify> notify,
                               std::shared_ptr<tracker::PendingTrace> trace) {
  auto ex = co_await asio::this_coro::executor;
  SessionCleanupGuard guard(shared, session_id, notify, trace, ex);
  auto drained = co_await drain_warm_session(shared->runner, shared->client, shared->sessions,
                                                            session_id, notify, trace, shared->options);
  shared->runner.aborts->clear(session_id);
  if (drained) {
    log.info("warm drain task completed", {{"session_id", session_id}});
  } else {
    log.warn("warm drain task failed", {{"session_id", session_id}, {"error", drained.error().outermost()}});
    guard.restart_on_ping();
  }
}

}  // namespace

std::shared_ptr<WarmSessionRegistry> WarmSessionRegistry::create(std::shared_ptr<runner::AgentRunner> runner,
                                                                 manager::WorkspaceManagerClient client) {
  return std::make_shared<WarmSessionRegistry>(DrainRunner::of(std::move(runner)), std::move(client),
                                               DrainOptions::from_env());
}

WarmSessionRegistry::WarmSessionRegistry(DrainRunner runner, manager::WorkspaceManagerClient client, DrainOptions options)
    : shared_(std::make_shared<Shared>(std::move(runner), std::move(client), std::move(options))) {
  if (shared_->options.workspace_root.empty()) shared_->options.workspace_root = project_fs::default_workspace_root();
}

const std::shared_ptr<manager::ActiveRunAborts>& WarmSessionRegistry::aborts() const { return shared_->runner.aborts; }

const std::shared_ptr<WarmSessions>& WarmSessionRegistry::sessions() const { return shared_->sessions; }

runtime::Task<bool> WarmSessionRegistry::ping(std::string session_id) {
  // The id names the session's checkpoint file and scratch directory.
  if (!base::is_plain_segment(session_id)) {
    log.warn("ignoring ping: session_id is not a plain path segment", {{"session_id", session_id}});
    co_return false;
  }
  WarmSessions& sessions = *shared_->sessions;
  {
    auto guard = co_await sessions.lock.read();
    if (auto it = sessions.entries.find(session_id); it != sessions.entries.end()) {
      log.info("ping: session already warm, waking idle drain loop", {{"session_id", session_id}});
      wake(it->second);
      co_return false;
    }
  }

  auto notify = std::make_shared<runtime::Notify>();
  auto trace = std::make_shared<tracker::PendingTrace>();
  trace->capture();
  std::size_t warm_count = 0;
  {
    auto guard = co_await sessions.lock.write();
    if (auto it = sessions.entries.find(session_id); it != sessions.entries.end()) {
      log.info("ping: session registered during ping, waking it", {{"session_id", session_id}});
      wake(it->second);
      co_return false;
    }
    sessions.entries.emplace(session_id, WarmSession{notify, trace});
    warm_count = sessions.entries.size();
  }
  log.info("registered session as warm, spawning background drain task",
           {{"session_id", session_id}, {"warm_sessions_count", warm_count}});
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, drain_task(shared_, session_id, std::move(notify), std::move(trace)));
  co_return true;
}

runtime::Task<bool> WarmSessionRegistry::abort(std::string session_id) {
  if (!base::is_plain_segment(session_id)) {
    log.warn("ignoring stop: session_id is not a plain path segment", {{"session_id", session_id}});
    co_return false;
  }
  const bool stopped = shared_->runner.aborts->abort(session_id);
  auto clear = [root = shared_->options.workspace_root, id = session_id] {
    return agent::checkpoint::clear_checkpoint_at(root, id);
  };
  auto cleared = co_await runtime::on_blocking_pool(std::move(clear));
  if (!cleared) {
    log.warn("stop: failed to clear pause checkpoint",
             {{"error", cleared.error().outermost()}, {"session_id", session_id}});
  }
  co_return stopped;
}

}  // namespace session_control
