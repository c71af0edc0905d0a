#include "runner/snapshot_sender.h"

#include <utility>

#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::finalize"};

}  // namespace

std::optional<proto::CreateAgentRunRequest> snapshot_request(const SessionTurn& turn, const run_steps::Steps& steps,
                                                             std::string content, bool keep_pending) {
  if (steps.empty() || turn.assistant_id.empty()) return std::nullopt;
  run_steps::Steps stored = run_steps::steps_for_persist(steps, keep_pending);
  if (stored.empty()) return std::nullopt;
  proto::CreateAgentRunRequest request;
  request.set_message_id(turn.assistant_id);
  request.set_content(std::move(content));
  for (auto& step : stored) *request.add_steps() = std::move(step);
  request.set_session_id(turn.session_id);
  request.set_trace_json(turn.trace.to_json());
  return request;
}

runtime::Task<void> send_snapshot(const manager::WorkspaceManagerClient& client, proto::CreateAgentRunRequest request,
                                  size_t step_count) {
  const std::string session_id = request.session_id();
  const std::string assistant_id = request.message_id();
  const uint64_t content_len = request.content().size();
  auto sent = co_await client.create_agent_run(std::move(request));
  if (sent) {
    log.debug("agent run snapshot: upserted", {{"session_id", session_id},
                                               {"assistant_id", assistant_id},
                                               {"step_count", static_cast<uint64_t>(step_count)},
                                               {"content_len", content_len}});
  } else {
    log.warn("agent run snapshot: failed to upsert",
             {{"error", sent.error().to_string()}, {"session_id", session_id}, {"assistant_id", assistant_id}});
  }
}

struct SnapshotSender::State {
  manager::WorkspaceManagerClient client;
  // Null once the sender is gone: a send in flight then ends there.
  const SessionTurn* turn = nullptr;
  const run_steps::Steps* steps = nullptr;
  bool changed = false;       // the steps changed since the last snapshot was made
  bool keep_pending = false;  // as asked with the latest change
  bool sending = false;       // a send task runs (or is about to start)
};

SnapshotSender::SnapshotSender(runtime::Executor executor, const manager::WorkspaceManagerClient& client,
                               const SessionTurn& turn, const run_steps::Steps& steps)
    : executor_(std::move(executor)), state_(std::make_shared<State>(State{client, &turn, &steps})) {}

SnapshotSender::~SnapshotSender() {
  state_->turn = nullptr;
  state_->steps = nullptr;
}

void SnapshotSender::request(bool keep_pending) {
  state_->changed = true;
  state_->keep_pending = keep_pending;
  // A task aborted before it began never clears its flag: its handle tells.
  if (state_->sending && !sending_.is_finished()) return;
  state_->sending = true;
  sending_ = runtime::spawn(executor_, send_changes(state_));
}

runtime::Task<void> SnapshotSender::settle() {
  state_->changed = false;
  if (sending_.valid()) (void)co_await sending_.join();
}

runtime::Task<void> SnapshotSender::finish() {
  if (sending_.valid()) (void)co_await sending_.join();
}

runtime::Task<void> SnapshotSender::send_changes(std::shared_ptr<State> state) {
  // Cleared however the task ends, so a later change starts a new one.
  struct Done {
    State& state;
    ~Done() { state.sending = false; }
  } done{*state};
  while (state->changed && state->steps != nullptr) {
    state->changed = false;
    const size_t step_count = state->steps->size();
    std::optional<proto::CreateAgentRunRequest> request =
        snapshot_request(*state->turn, *state->steps, std::string(), state->keep_pending);
    if (!request) continue;
    co_await send_snapshot(state->client, std::move(*request), step_count);
  }
}

}  // namespace runner
