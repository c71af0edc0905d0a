// The run snapshot: CreateAgentRun with every stored step of the run so far,
// its text and its trace, for the run's assistant message (the manager keeps
// the latest). SnapshotSender sends the snapshots of one event drain in the
// background, so the drain never waits for the manager: at most one is in
// flight, asking again meanwhile marks the steps changed, and the steps as
// they stand when the one in flight completes go next. A send starts on the
// loop's next turn, so the events already at hand are all in it: a burst of
// steps costs one snapshot.
//
// Lives on the loop with its drain; not thread-safe. The steps it is given
// must outlive it; a send still in flight when it goes ends without reading
// them again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "manager/client.h"
#include "proto/workspace_manager.h"
#include "runner/run_steps.h"
#include "runner/session_turn.h"
#include "runtime/task.h"

namespace runner {

// The snapshot of `steps` as sent: nothing without steps, without an
// assistant message, or when none is left to store (a trailing call still
// running is kept only with `keep_pending`).
std::optional<proto::CreateAgentRunRequest> snapshot_request(const SessionTurn& turn, const run_steps::Steps& steps,
                                                             std::string content, bool keep_pending);

// Sends one snapshot; a failure is logged ("the next snapshot repeats it
// all"). `step_count` is the number of steps it was made from, for the log.
runtime::Task<void> send_snapshot(const manager::WorkspaceManagerClient& client, proto::CreateAgentRunRequest request,
                                  size_t step_count);

class SnapshotSender {
 public:
  SnapshotSender(runtime::Executor executor, const manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                 const run_steps::Steps& steps);
  ~SnapshotSender();
  SnapshotSender(const SnapshotSender&) = delete;
  SnapshotSender& operator=(const SnapshotSender&) = delete;

  // The steps changed; `keep_pending` keeps a trailing call still running.
  void request(bool keep_pending);
  // Waits for the snapshot in flight and drops a change not sent yet: the
  // caller stores a whole snapshot next, which holds it.
  runtime::Task<void> settle();
  // Waits until the steps as they stand now have gone.
  runtime::Task<void> finish();

 private:
  struct State;
  static runtime::Task<void> send_changes(std::shared_ptr<State> state);

  runtime::Executor executor_;
  std::shared_ptr<State> state_;
  runtime::JoinHandle<void> sending_;
};

}  // namespace runner
