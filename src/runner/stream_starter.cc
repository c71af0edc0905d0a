// Runs start on the agent's own run task; its events reach the drain
// through the run's bounded event queue.
#include <utility>

#include "agent/stream/run_task.h"
#include "runner/agent_runner.h"
#include "runner/queued_run_events.h"

namespace runner {
namespace {

runtime::Task<StartedRun> start_on_run_task(manager::WorkspaceManagerClient client, RunStart start) {
  agent::stream::AgentStream stream = agent::stream::spawn_stream(
      start.executor, std::move(start.agent), std::move(start.prompt), std::move(start.history), start.session_id,
      start.assistant_id, start.message_id, std::nullopt, std::move(client));
  runtime::AbortHandle abort = stream.abort;
  StartedRun run;
  run.events = std::make_unique<QueuedRunEvents>(std::move(stream.events), abort);
  run.abort = std::move(abort);
  co_return run;
}

}  // namespace

RunStarter stream_run_starter(manager::WorkspaceManagerClient client) {
  return [client = std::move(client)](RunStart start) { return start_on_run_task(client, std::move(start)); };
}

}  // namespace runner
