/*
 * Carries a run's records from its queue to the publish function, and batches streamed text before
 * it enters that queue. TextDelta gathers chunks on the run's side and turns them into records;
 * publisher_task takes records off the other end, adds parent keys, serialises and sends. The
 * queue is the link between the two sides. setup_publisher must come first, and finish_publisher
 * last, since it closes the queue and waits for the task.
 */
#include "agent/stream/publisher.h"

#include <utility>

#include "telemetry/log.h"

namespace agent::stream {
namespace {

const telemetry::Logger log{"agent::stream::publisher"};

// The parameters are taken by value so that they live in the coroutine's frame: setup_publisher
// returns while the task is still running.
runtime::Task<void> publisher_task(runtime::Receiver<EventMap> events, PublishFn publish, std::string session_id,
                                   std::string message_id, std::optional<ParentLink> parent) {
  std::string bytes;
  bytes.reserve(128);
  for (;;) {
    std::optional<EventMap> event = co_await events.recv();
    if (!event) break;
    if (parent) add_parent_keys(*event, *parent);
    // Text that is not valid UTF-8 (a command's raw output) goes out with
    // U+FFFD in place of the bad bytes rather than losing the whole record.
    try {
      bytes = event->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      log.warn("publisher: failed to serialize event payload", {{"error", e.what()}, {"session_id", session_id}});
      continue;
    }
    base::Result<void> sent = co_await publish(std::move(bytes));
    if (!sent) {
      log.warn("publisher: failed to publish agent event",
               {{"error", sent.error().to_string()}, {"session_id", session_id}, {"assistant_id", message_id}});
    }
    bytes = std::string();
  }
  log.info("publisher sub-task finished", {{"session_id", session_id}});
}

}  // namespace

TextDelta::TextDelta(const base::Clock* clock) : clock_(clock ? clock : &base::SystemClock::get()) {}

EventMap TextDelta::payload(std::string_view session_id, std::string_view message_id) const {
  return delta_record(kind_, session_id, message_id, text_);
}

void TextDelta::clear() {
  text_.clear();
  started_.reset();
}

runtime::Task<void> TextDelta::flush(EventSender& sender, std::string_view session_id, std::string_view message_id,
                                     bool force) {
  if (text_.empty()) co_return;
  if (!force) {
    bool due = text_.size() >= kDeltaFlushBytes;
    if (!due && started_) {
      // A clock reading before the start counts as not due. With a start at 0, 49.9 ms is too
      // early and 50 ms is due.
      const base::SteadyTime now = clock_->now();
      due = now >= *started_ && now - *started_ >= kDeltaFlushAge;
    }
    if (!due) co_return;
  }
  EventMap event = payload(session_id, message_id);
  // The event already holds its own copy of the text, so the buffer is emptied before the wait for
  // room and not after it.
  if (force) {
    clear();
    co_await sender.send(std::move(event));
    co_return;
  }
  // A closed queue drops the text, as no later flush could deliver it.
  switch (sender.try_send(std::move(event))) {
    case runtime::TrySend::kSent:
    case runtime::TrySend::kClosed: clear(); break;
    case runtime::TrySend::kFull: break;  // the text goes out with a later flush
  }
}

runtime::Task<void> TextDelta::note(EventSender& sender, std::string_view session_id, std::string_view message_id,
                                    std::string_view kind, std::string_view chunk) {
  // A kind other than "agent_thought" counts as "agent_message". Storing a literal also keeps
  // kind_ valid after the caller's string is gone.
  const std::string_view as_kind = kind == "agent_thought" ? std::string_view("agent_thought") : "agent_message";
  if (!text_.empty() && kind_ != as_kind) co_await flush(sender, session_id, message_id, true);
  // This holds after a forced flush too, so the new kind starts its own batch and clock. An empty
  // chunk leaves the text empty, and the next chunk then restarts the clock.
  if (text_.empty()) {
    kind_ = as_kind;
    started_ = clock_->now();
  }
  text_.append(chunk);
  co_await flush(sender, session_id, message_id, false);
}

Publisher setup_publisher(const runtime::Executor& ex, PublishFn publish, std::string session_id,
                          std::string message_id, std::optional<ParentLink> parent) {
  auto [sender, receiver] = runtime::make_bounded_queue<EventMap>(kPublisherCapacity);
  // The record must be built before the arguments are moved into the task below. It is queued
  // before the sender is handed out, so it comes first, and the new queue has room for it.
  if (parent) {
    EventMap started = subagent_started_record(session_id, message_id, *parent);
    (void)sender.try_send(std::move(started));
  }
  runtime::JoinHandle<void> task =
      runtime::spawn(ex, publisher_task(std::move(receiver), std::move(publish), std::move(session_id),
                                        std::move(message_id), std::move(parent)));
  return Publisher{std::move(sender), std::move(task)};
}

// The sender has to go before the join: the task leaves its loop only once recv gives nothing, so
// joining while still holding the sender would never end.
runtime::Task<void> finish_publisher(Publisher publisher) {
  { EventSender last = std::move(publisher.sender); }
  co_await publisher.task.join();
}

}  // namespace agent::stream
