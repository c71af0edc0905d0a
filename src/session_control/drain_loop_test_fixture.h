// Shared fixture of the drain loop and warm registry tests: a fake workspace
// manager with a client on it, a temporary workspace root, a manual clock
// with test timers, and a scripted stand-in for AgentRunner::run_session.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "base/clock.h"
#include "config/env.h"
#include "config/test_env.h"
#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "runner/agent_runner.h"
#include "runtime/notify.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "session_control/drain_loop.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace session_control::drain_test {

using namespace std::chrono_literals;
using test_support::FakeWorkspaceManager;
using test_support::Reply;

// Waits (in real time, bounded) until `ready()` holds: for effects that come
// back from the fake's threads.
inline runtime::Task<bool> eventually(std::function<bool()> ready, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await runtime::sleep_for(1ms);
  }
  co_return true;
}

// Gate and idle waits on a manual clock. With auto_fire every wait passes at
// once (after one turn), moving the clock on by its length; otherwise a wait
// stays pending until fire().
class TestTimers {
 public:
  explicit TestTimers(base::ManualClock* clock) : clock_(clock) {}

  bool auto_fire = true;
  std::vector<base::Nanos> requested;

  std::function<runtime::Task<void>(base::Nanos)> seam() {
    return [this](base::Nanos d) { return sleep(d); };
  }
  std::size_t pending() const { return pending_.size(); }
  // Ends every pending wait.
  void fire() {
    for (auto& n : pending_) n->notify_one();
  }

 private:
  runtime::Task<void> sleep(base::Nanos d) {
    requested.push_back(d);
    if (auto_fire) {
      clock_->advance(d);
      co_await asio::post(asio::use_awaitable);
      co_return;
    }
    auto fired = std::make_shared<runtime::Notify>();
    pending_.push_back(fired);
    struct Unlist {
      std::vector<std::shared_ptr<runtime::Notify>>* list;
      std::shared_ptr<runtime::Notify> n;
      ~Unlist() { std::erase(*list, n); }
    } unlist{&pending_, fired};
    co_await fired->wait();
    clock_->advance(d);
  }

  base::ManualClock* clock_;
  std::vector<std::shared_ptr<runtime::Notify>> pending_;
};

// Stands in for AgentRunner::run_session: records each turn and plays the
// next script (by default, or for an empty script: the run succeeds and
// hands the session back).
class ScriptedRunner {
 public:
  using Script = std::function<runtime::Task<base::Result<runner::RunOutcome>>(runner::SessionTurn)>;

  std::vector<runner::SessionTurn> turns;
  std::deque<Script> scripts;

  runtime::Task<base::Result<runner::RunOutcome>> run(runner::SessionTurn turn) {
    turns.push_back(turn);
    Script script;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    if (!script) {
      runner::RunOutcome outcome;
      outcome.session = std::move(turn.session);
      co_return outcome;
    }
    co_return co_await script(std::move(turn));
  }
};

inline runtime::Task<base::Result<runner::RunOutcome>> fail_run(base::Error error) {
  co_return std::unexpected(std::move(error));
}
inline runtime::Task<base::Result<runner::RunOutcome>> outcome_without_session(runner::SessionTurn) {
  co_return runner::RunOutcome{};
}

inline proto::Message msg(std::string id, std::string content) {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role("user");
  m.set_content(std::move(content));
  m.set_user_id("u1");
  return m;
}

inline Reply pending_reply(const std::vector<proto::Message>& messages) {
  proto::SessionMessages answer;
  answer.set_session_id("s1");
  for (const auto& m : messages) *answer.add_messages() = m;
  return Reply::message(answer);
}

inline Reply assistant_created(std::string id) {
  proto::AssistantMessageCreated created;
  created.set_id(std::move(id));
  return Reply::message(created);
}

// What one UpdateMessageStatus request asked: "<message>=<status>".
inline std::vector<std::string> status_updates(const FakeWorkspaceManager& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus")) {
    out.push_back(r.message_id() + "=" + r.status());
  }
  return out;
}

// The methods of the requests that arrived, in order.
inline std::vector<std::string> methods(const FakeWorkspaceManager& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.method);
  return out;
}

// Everything one drain test talks to; a table test makes one per row.
class DrainWorld {
 public:
  DrainWorld() : timers(&clock) {
    env.set("SECURE", "0");
    config::env::testing::reset_caches();
    client_.emplace(test_support::fake_manager_client(fake, "tok"));
    root = std::filesystem::temp_directory_path() /
           ("drain_test_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    proto::AssistantMessageCreated created;
    created.set_id("asst-1");
    fake.set_default("CreateAssistantMessage", Reply::message(created));
  }
  ~DrainWorld() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    config::env::testing::reset_caches();
  }

  manager::WorkspaceManagerClient client() const { return *client_; }

  DrainRunner drain_runner() {
    DrainRunner seam;
    seam.aborts = aborts;
    seam.requeued = requeued;
    seam.run_session = [this](runner::SessionTurn turn) { return scripted.run(std::move(turn)); };
    return seam;
  }

  DrainOptions options() {
    DrainOptions o;
    o.idle_timeout = 600s;
    o.workspace_root = root;
    o.clock = &clock;
    o.sleep = timers.seam();
    return o;
  }

  // Runs one drain task for "s1" to its end.
  base::Result<void> run_drain() {
    return runtime::testing::run([&]() -> runtime::Task<base::Result<void>> { co_return co_await drain(); });
  }

  // One drain task for "s1", registered in `sessions` like the registry does.
  runtime::Task<base::Result<void>> drain() {
    auto notify = register_session();
    co_return co_await drain_warm_session(drain_runner(), client(), sessions, "s1", notify,
                                          std::make_shared<tracker::PendingTrace>(), options());
  }

  // A drain task for "s1", registered like the registry does and started on
  // `ex` without being awaited: the test pings it through `notify`.
  struct StartedDrain {
    std::shared_ptr<runtime::Notify> notify;
    runtime::JoinHandle<base::Result<void>> task;

    // Awaits the task's end; a task that was aborted is a failure.
    runtime::Task<base::Result<void>> result() {
      auto joined = co_await task.join();
      co_return joined.value.value_or(base::fail("drain task did not finish"));
    }
  };
  StartedDrain start_drain(const runtime::Executor& ex, std::optional<DrainOptions> with = std::nullopt) {
    auto notify = register_session();
    auto task = runtime::spawn(
        ex, drain_warm_session(drain_runner(), client(), sessions, "s1", notify,
                               std::make_shared<tracker::PendingTrace>(), with ? std::move(*with) : options()));
    return StartedDrain{std::move(notify), std::move(task)};
  }

  // The registration of "s1" in `sessions`: its notifier.
  std::shared_ptr<runtime::Notify> register_session() {
    auto notify = std::make_shared<runtime::Notify>();
    sessions->entries.emplace("s1", WarmSession{notify, std::make_shared<tracker::PendingTrace>()});
    return notify;
  }

  void write_checkpoint(const agent::checkpoint::PauseCheckpoint& cp) {
    EXPECT_TRUE(agent::checkpoint::write_checkpoint_at(root, cp).has_value());
  }
  bool checkpoint_exists() const { return std::filesystem::exists(agent::checkpoint::checkpoint_path(root, "s1")); }

  config::test::ScopedEnv env;
  FakeWorkspaceManager fake;
  std::optional<manager::WorkspaceManagerClient> client_;
  std::filesystem::path root;
  base::ManualClock clock;
  TestTimers timers;
  ScriptedRunner scripted;
  std::shared_ptr<manager::ActiveRunAborts> aborts = manager::ActiveRunAborts::create();
  std::shared_ptr<runner::RequeuedToolCalls> requeued = std::make_shared<runner::RequeuedToolCalls>();
  std::shared_ptr<WarmSessions> sessions = std::make_shared<WarmSessions>();
};

class DrainFixture : public ::testing::Test, public DrainWorld {};

}  // namespace session_control::drain_test
