// The publisher of one run: a queue of 512 records and a task that takes
// them out one at a time, in order, serialises each as compact JSON and
// sends it; a failed send is logged and dropped, never retried. Streamed
// text and reasoning gather in the run's TextDelta and go out as one record
// per batch: at 256 bytes, 50 ms after the batch's first chunk, or (forced)
// before any other record of the run.
//
// Lives on the loop. The TextDelta belongs to the run task alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/stream/records.h"
#include "agent/stream/run_task.h"
#include "base/clock.h"
#include "runtime/queue.h"
#include "runtime/task.h"

namespace agent::stream {

inline constexpr std::size_t kPublisherCapacity = 512;
inline constexpr std::size_t kDeltaFlushBytes = 256;
inline constexpr base::Nanos kDeltaFlushAge = std::chrono::milliseconds(50);

using EventSender = runtime::Sender<EventMap>;

class TextDelta {
 public:
  explicit TextDelta(const base::Clock* clock = nullptr);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  std::string_view kind() const { return kind_; }
  // When the batch's first chunk came; nothing while empty.
  const std::optional<base::SteadyTime>& started() const { return started_; }

  // The batch as a record; the buffer stays as it is.
  EventMap payload(std::string_view session_id, std::string_view message_id) const;

  // Sends the batch when it is due (forced: whenever it holds text). A
  // forced flush waits for room in the queue; a due flush only tries, and
  // on a full queue keeps its text for the next flush.
  runtime::Task<void> flush(EventSender& sender, std::string_view session_id, std::string_view message_id, bool force);

  // Adds a chunk of `kind` ("agent_message" or "agent_thought"); text of
  // the other kind already buffered is flushed first.
  runtime::Task<void> note(EventSender& sender, std::string_view session_id, std::string_view message_id,
                           std::string_view kind, std::string_view chunk);

 private:
  void clear();

  const base::Clock* clock_;
  std::string text_;  // keeps its storage from batch to batch
  std::optional<base::SteadyTime> started_;
  std::string_view kind_ = "agent_message";
};

struct Publisher {
  EventSender sender;
  runtime::JoinHandle<void> task;
};

// Creates the queue (a sub-agent's "subagent_started" first in it) and
// spawns the publisher task on `ex`. Does not wait.
Publisher setup_publisher(const runtime::Executor& ex, PublishFn publish, std::string session_id,
                          std::string message_id, std::optional<ParentLink> parent);

// Drops the run's sending end and waits until the publisher has handled
// every queued record (an abnormal end of the task is ignored).
runtime::Task<void> finish_publisher(Publisher publisher);

}  // namespace agent::stream
