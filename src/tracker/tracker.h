// Starting and stopping the error tracker. main calls init() once, right
// after the log subscriber (with tracing_layer(), tracker_layer.h) is
// installed, and holds the guard to the end of the process; releasing the
// guard flushes what is still queued (for at most the client's flush
// timeout, 2 seconds; then the rest is dropped and a transfer in flight is
// aborted) and stops the tracker. Tracking is decided once: without a guard
// every tracker operation does nothing. Call on one thread (main, or a test
// body).
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "tracker/tracker_client.h"
#include "tracker/tracker_policy.h"

namespace tracker {

class TrackerGuard {
 public:
  explicit TrackerGuard(std::shared_ptr<TrackerClient> client) : client_(std::move(client)) {}
  TrackerGuard(TrackerGuard&& other) noexcept = default;
  TrackerGuard& operator=(TrackerGuard&& other) noexcept;
  TrackerGuard(const TrackerGuard&) = delete;
  TrackerGuard& operator=(const TrackerGuard&) = delete;
  ~TrackerGuard() { release(); }

  const std::shared_ptr<TrackerClient>& client() const { return client_; }

 private:
  void release();
  std::shared_ptr<TrackerClient> client_;
};

// Decides tracking from the environment; when it is on, starts the tracker
// and gives its guard, else logs why it is off and gives nothing.
std::optional<TrackerGuard> init();

// Starts the tracker with decided options: the client with its report
// filters on `clock`, the main hub with the tags `agent.variant` = "local"
// and `company_id`, and the line "sentry initialized".
TrackerGuard start_tracking(TrackerOptions options, const base::Clock& clock = base::SystemClock::get(),
                            TrackerClient::Delivery delivery = {});

}  // namespace tracker
