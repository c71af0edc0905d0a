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

void spawn_drain_task(const runtime::Executor& ex, std::shared_ptr<Shared> shared, std::string session_id,
                      std::shared_ptr<runtime::Notify> notify, std::shared_ptr<tracker::PendingTrace> trace);

// Wakes a registered drain task; the ping's trace goes with it.
void wake(WarmSession& session) {
  session.trace->capture();
  session.notify->notify_one();
}

// Owned by a drain task: removes the task's registration however the task
// ends, aborted included, unless a newer registration took its place. The
// removal is synchronous (the map is loop-owned), so it runs in the drop.
class SessionCleanupGuard {
 public:
  SessionCleanupGuard(std::shared_ptr<WarmSessions> sessions, std::string session_id,
                      std::shared_ptr<runtime::Notify> notify)
      : sessions_(std::move(sessions)), session_id_(std::move(session_id)), notify_(std::move(notify)) {}
  SessionCleanupGuard(const SessionCleanupGuard&) = delete;
  SessionCleanupGuard& operator=(const SessionCleanupGuard&) = delete;

  ~SessionCleanupGuard() {
    try {
      clean_up();
    } catch (...) {
      // A drop must not throw; the entry is left to a newer registration.
    }
  }

  // Removes the registration now (once); true when it was still this
  // task's. The line is logged here unless `quiet`.
  bool clean_up(bool quiet = false) {
    if (done_) return false;
    done_ = true;
    if (!sessions_->erase_registration(session_id_, notify_)) return false;
    if (!quiet) log.info("removed session from warm registry (cleanup)", {{"session_id", session_id_}});
    return true;
  }

 private:
  std::shared_ptr<WarmSessions> sessions_;
  std::string session_id_;
  std::shared_ptr<runtime::Notify> notify_;
  bool done_ = false;
};

runtime::Task<void> drain_task(std::shared_ptr<Shared> shared, std::string session_id,
                               std::shared_ptr<runtime::Notify> notify, std::shared_ptr<tracker::PendingTrace> trace) {
  SessionCleanupGuard guard(shared->sessions, session_id, notify);
  auto drained = co_await drain_warm_session(shared->runner, shared->client, shared->sessions, session_id, notify,
                                             trace, shared->options);
  shared->runner.aborts->clear(session_id);
  if (drained) {
    log.info("warm drain task completed", {{"session_id", session_id}});
    co_return;
  }
  log.warn("warm drain task failed", {{"session_id", session_id}, {"error", drained.error().outermost()}});
  // A ping that came after the failed loop stopped listening would be lost
  // with the entry: the session is registered afresh and drained instead.
  if (!notify->has_permit()) {
    guard.clean_up();
    co_return;
  }
  if (!guard.clean_up(/*quiet=*/true)) co_return;
  auto fresh = std::make_shared<runtime::Notify>();
  shared->sessions->entries.emplace(session_id, WarmSession{fresh, trace});
  log.info("ping arrived while the failed drain task ended; spawning a new drain task", {{"session_id", session_id}});
  auto ex = co_await asio::this_coro::executor;
  spawn_drain_task(ex, shared, session_id, std::move(fresh), std::move(trace));
}

void spawn_drain_task(const runtime::Executor& ex, std::shared_ptr<Shared> shared, std::string session_id,
                      std::shared_ptr<runtime::Notify> notify, std::shared_ptr<tracker::PendingTrace> trace) {
  // Nobody joins or aborts the task; it removes its own registration.
  runtime::spawn(ex, drain_task(std::move(shared), std::move(session_id), std::move(notify), std::move(trace)));
}

}  // namespace

std::shared_ptr<WarmSessionRegistry> WarmSessionRegistry::create(std::shared_ptr<runner::AgentRunner> runner,
                                                                 manager::WorkspaceManagerClient client) {
  return std::make_shared<WarmSessionRegistry>(DrainRunner::of(std::move(runner)), std::move(client),
                                               DrainOptions::from_env());
}

WarmSessionRegistry::WarmSessionRegistry(DrainRunner runner, manager::WorkspaceManagerClient client,
                                         DrainOptions options)
    : shared_(std::make_shared<Shared>(std::move(runner), std::move(client), std::move(options))) {
  if (shared_->options.workspace_root.empty()) shared_->options.workspace_root = project_fs::default_workspace_root();
}

const std::shared_ptr<manager::ActiveRunAborts>& WarmSessionRegistry::aborts() const { return shared_->runner.aborts; }

const std::shared_ptr<WarmSessions>& WarmSessionRegistry::sessions() const { return shared_->sessions; }

bool WarmSessionRegistry::ping(const runtime::Executor& ex, std::string session_id) {
  // The id names the session's checkpoint file and scratch directory.
  if (!base::is_plain_segment(session_id)) {
    log.warn("ignoring ping: session_id is not a plain path segment", {{"session_id", session_id}});
    return false;
  }
  WarmSessions& sessions = *shared_->sessions;
  if (auto it = sessions.entries.find(session_id); it != sessions.entries.end()) {
    log.info("ping: session already warm, waking idle drain loop", {{"session_id", session_id}});
    wake(it->second);
    return false;
  }
  auto notify = std::make_shared<runtime::Notify>();
  auto trace = std::make_shared<tracker::PendingTrace>();
  trace->capture();
  sessions.entries.emplace(session_id, WarmSession{notify, trace});
  log.info("registered session as warm, spawning background drain task",
           {{"session_id", session_id}, {"warm_sessions_count", sessions.entries.size()}});
  spawn_drain_task(ex, shared_, std::move(session_id), std::move(notify), std::move(trace));
  return true;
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
