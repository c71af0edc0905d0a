// Delivers envelopes to one Sentry ingestion endpoint from a single background
// sender thread. send() and send_log() never block: they queue, and drop the
// item when the bounded queue is full. Log records are batched into one "log"
// item per envelope. Delivery failures are ignored and never logged (a log
// line would come straight back here as another report). While the endpoint
// has rate-limited a category (SentryRateLimits), its envelopes are dropped
// unsent.
// Thread-safe; the destructor aborts a transfer in flight and drops the rest,
// so call flush() first to deliver what is queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/json.h"
#include "tracker/sentry_envelope.h"

namespace tracker {

// The holds that the ingestion endpoint announced: per category from an
// `X-Sentry-Rate-Limits` header ("{seconds}:{category;...}:{scope}[:...]",
// groups joined by ","; no category holds every one), else, for a 429 answer,
// for everything from `Retry-After` (seconds; 60 when it is missing or not a
// number). A plain value; the transport guards it.
class SentryRateLimits {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kDefaultRetryAfter{60};

  void update(long status, std::string_view rate_limits, std::string_view retry_after, Time now);
  bool is_limited(std::string_view category, Time now) const;

 private:
  void hold(std::string_view category, Time until);
  std::optional<Time> all_;
  std::map<std::string, Time, std::less<>> categories_;
};

class SentryTransport {
 public:
  struct Options {
    std::string url;          // the envelope endpoint
    std::string auth_header;  // the whole "X-Sentry-Auth: ..." line
    size_t capacity = 256;    // queued envelopes plus log records
    size_t logs_per_envelope = 100;
    std::chrono::milliseconds timeout{5000};  // per request, connecting included
    base::Json log_envelope_header = base::Json::object();
  };

  explicit SentryTransport(Options options);
  ~SentryTransport();
  SentryTransport(const SentryTransport&) = delete;
  SentryTransport& operator=(const SentryTransport&) = delete;

  // False when the item was dropped (queue full or shut down).
  bool send(Envelope envelope);
  bool send_log(base::Json record);

  // Waits until everything queued so far has been attempted, at most
  // `timeout`; true when it all was.
  bool flush(std::chrono::milliseconds timeout);

  // Envelopes whose request completed with a 2xx answer, for tests.
  size_t delivered() const;

 private:
  using Item = std::variant<Envelope, base::Json>;
  void run();
  void post(const std::string& body);
  static int progress(void* self, long long, long long, long long, long long);
  static size_t on_header(char* data, size_t size, size_t count, void* self);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  size_t delivered_ = 0;
  void* easy_ = nullptr;  // CURL*, used only by the sender thread
  void* headers_ = nullptr;
  // Sender thread only: the answer's rate-limit headers and the holds.
  std::string rate_limits_header_;
  std::string retry_after_header_;
  SentryRateLimits limits_;
  std::thread sender_;
};

// The auth header line for a DSN's public key. The DSN's secret key, when it
// has one, is never sent: Sentry authenticates envelopes by the public key.
std::string sentry_auth_header(std::string_view public_key, std::string_view client);

}  // namespace tracker
