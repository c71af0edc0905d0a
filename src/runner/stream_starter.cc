// Runs start on the agent's own run task; its events reach the drain
// through the run's bounded event queue.
#include <utility>

#include "agent/stream/run_task.h"
#include "runner/agent_runner.h"
#include "runner/queued_run_events.h"

namespace runner {
namespace {

using agent::stream::AgentEvent;

RunEvent to_run_event(AgentEvent event) {
  return std::visit(
      [](auto&& e) -> RunEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AgentEvent::Text>) {
          return run_event::Text{std::move(e.text)};
        } else if constexpr (std::is_same_v<E, AgentEvent::Reasoning>) {
          return run_event::Reasoning{std::move(e.text)};
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolCall>) {
          return run_event::ToolCall{std::move(e.arguments), std::move(e.id), std::move(e.name)};
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolResult>) {
          return run_event::ToolResult{std::move(e.id), std::move(e.output)};
        } else if constexpr (std::is_same_v<E, AgentEvent::Paused>) {
          // The drain names the marker's id the paused call and the call's own
          // id the step to mark.
          return run_event::Paused{std::move(e.tool_name), std::move(e.paused_call_id), std::move(e.tool_call_id)};
        } else if constexpr (std::is_same_v<E, AgentEvent::Error>) {
          return run_event::Error{std::move(e.message)};
        } else {
          run_event::Done d;
          d.transcript = std::move(e.messages);
          d.final_text = std::move(e.text);
          d.input_tokens = e.input_tokens;
          d.output_tokens = e.output_tokens;
          d.cache_read_tokens = e.cache_read_tokens;
          d.cache_write_tokens = e.cache_write_tokens;
          d.reasoning_tokens = e.reasoning_tokens;
          d.last_prompt_tokens = e.last_prompt_tokens;
          return d;
        }
      },
      std::move(event.value));
}

runtime::Task<StartedRun> start_on_run_task(manager::WorkspaceManagerClient client, RunStart start) {
  agent::stream::AgentStream stream = agent::stream::spawn_stream(
      start.executor, std::move(start.agent), std::move(start.prompt), std::move(start.history), start.session_id,
      start.assistant_id, start.message_id, std::nullopt, std::move(client));
  runtime::AbortHandle abort = stream.abort;
  StartedRun run;
  run.events = std::make_unique<QueuedRunEvents<AgentEvent>>(std::move(stream.events), abort, to_run_event);
  run.abort = std::move(abort);
  co_return run;
}

}  // namespace

RunStarter stream_run_starter(manager::WorkspaceManagerClient client) {
  return [client = std::move(client)](RunStart start) { return start_on_run_task(client, std::move(start)); };
}

}  // namespace runner
