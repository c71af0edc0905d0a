/*
 * Queues telemetry in memory and posts it over HTTP from one background thread, so callers don't
 * wait on the network. Callers append items under the shared lock; the sender swaps out the whole
 * queue, turns envelopes and grouped log records into request bodies, and posts them one by one
 * with the lock released. The stop flag, the busy flag and the queue share that lock, and two
 * condition variables signal new work and idleness. Destruction sets the stop flag, which also
 * cuts short a running transfer through curl's progress callback.
 */
#include "telemetry/sentry_transport.h"

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace telemetry {
namespace {

constexpr char kContentType[] = "Content-Type: application/x-sentry-envelope";

// Reporting the full size tells curl the data was consumed; a smaller number would abort the
// transfer as a write error.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

void ensure_curl_global() {
  static std::once_flag once;
  // Runs before the first easy handle is made, however many transports exist.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A proxy cannot reach our own loopback interface.
bool is_loopback_url(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = url.substr(start + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) && (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

SentryTransport::SentryTransport(Options options) : options_(std::move(options)) {
  ensure_curl_global();
  CURL* easy = curl_easy_init();
  easy_ = easy;
  curl_slist* headers = curl_slist_append(nullptr, options_.auth_header.c_str());
  headers = curl_slist_append(headers, kContentType);
  headers_ = headers;
  if (easy != nullptr) {
    curl_easy_setopt(easy, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a multi-threaded process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    // Curl skips the progress callback unless this is set to 0.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SentryTransport::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Certificates are checked against the system CA bundle (curl's default).
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (is_loopback_url(options_.url)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  // Started last, so the thread finds the handle fully configured.
  sender_ = std::thread([this] { run(); });
}

SentryTransport::~SentryTransport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Items still waiting are dropped, not delivered.
    queue_.clear();
  }
  wake_.notify_all();
  // The thread uses the handle and the header list, so both are freed after it ends.
  sender_.join();
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

bool SentryTransport::send(Envelope envelope) {
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the new item at once instead of blocking or evicting an old one.
    if (stopping_ || queue_.size() >= options_.capacity) return false;
    queue_.emplace_back(std::move(envelope));
  }
  wake_.notify_one();
  return true;
}

bool SentryTransport::send_log(base::Json record) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.capacity) return false;
    queue_.emplace_back(std::move(record));
  }
  wake_.notify_one();
  return true;
}

bool SentryTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The busy flag covers a batch already swapped out but still being posted. Success does not mean
  // delivery, since failed posts are dropped too.
  return idle_.wait_for(lock, timeout, [this] { return stopping_ || (queue_.empty() && !busy_); }) &&
         queue_.empty();
}

size_t SentryTransport::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

void SentryTransport::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::deque<Item> batch;
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();

    std::vector<std::string> bodies;
    std::vector<base::Json> logs;
    for (Item& item : batch) {
      if (auto* envelope = std::get_if<Envelope>(&item)) {
        bodies.push_back(envelope->serialize());
      } else {
        logs.push_back(std::move(std::get<base::Json>(item)));
      }
    }
    // With 250 records and a limit of 100 this makes envelopes of 100, 100 and 50. They follow the
    // ready-made envelopes of the batch, whatever the queue order was.
    for (size_t i = 0; i < logs.size(); i += options_.logs_per_envelope) {
      const size_t end = std::min(logs.size(), i + options_.logs_per_envelope);
      Envelope envelope(options_.log_envelope_header);
      envelope.add_logs(std::vector<base::Json>(std::make_move_iterator(logs.begin() + static_cast<ptrdiff_t>(i)),
                                                std::make_move_iterator(logs.begin() + static_cast<ptrdiff_t>(end))));
      bodies.push_back(envelope.serialize());
    }
    for (const std::string& body : bodies) {
      {
        std::lock_guard check(mu_);
        if (stopping_) break;
      }
      post(body);
    }

    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

void SentryTransport::post(const std::string& body) {
  CURL* easy = static_cast<CURL*>(easy_);
  if (easy == nullptr) return;
  // Curl keeps this pointer without copying, so the body must outlive the perform call.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A failed delivery is dropped: the tracker is best effort.
  if (curl_easy_perform(easy) != CURLE_OK) return;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) {
    std::lock_guard lock(mu_);
    ++delivered_;
  }
}

int SentryTransport::progress(void* self, long long, long long, long long, long long) {
  auto* transport = static_cast<SentryTransport*>(self);
  std::lock_guard lock(transport->mu_);
  // Nonzero makes curl abort. The lock is taken here, so post() must run without holding it.
  return transport->stopping_ ? 1 : 0;
}

std::string sentry_auth_header(std::string_view public_key, std::string_view client) {
  std::string out = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=";
  out += client;
  out += ", sentry_key=";
  out += public_key;
  return out;
}

}  // namespace telemetry
