// When an HTTP client repeats a request: which host, which statuses, how many
// times, how long it waits in between, and the budget that keeps retries a
// small share of the traffic.
//
// RetryPolicy is a plain value. RetryBudget is shared by every request of one
// client and is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"

namespace http {

struct RetryPolicy {
  // Only requests to this host are repeated; an empty host repeats nothing.
  std::string host;
  // Responses with these statuses are repeated; so is an attempt that got no
  // response at all (connection or transport failure).
  std::vector<int> retry_statuses;
  unsigned max_retries = 0;
  // Retries may add at most this share to the requests sent (see RetryBudget).
  double budget_ratio = 0.0;
  // The wait before retry n (1, 2, ...) is backoff * 2^(n-1), less up to a
  // quarter of it at random, so that clients do not retry in lockstep.
  base::Nanos backoff = std::chrono::milliseconds(100);

  bool retries_status(int status) const;
};

// Retries may use a share of the requests of the last ten seconds plus a
// small reserve: without the reserve, a client that sends few requests could
// never retry at all.
class RetryBudget {
 public:
  static constexpr unsigned kReserve = 10;
  static constexpr std::chrono::seconds kWindow{10};

  explicit RetryBudget(double ratio, const base::Clock& clock = base::SystemClock::get())
      : ratio_(ratio), clock_(clock) {}

  // A first attempt was sent.
  void deposit();
  // Whether one more retry fits; when it does, it is counted.
  bool withdraw();

 private:
  struct Bucket {
    int64_t second = -1;
    uint64_t deposits = 0;
    uint64_t withdrawals = 0;
  };
  Bucket& current();

  double ratio_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::array<Bucket, kWindow.count()> buckets_{};
};

}  // namespace http
