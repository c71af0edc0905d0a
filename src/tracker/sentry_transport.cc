#include "tracker/sentry_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace tracker {
namespace {

constexpr char kContentType[] = "Content-Type: application/x-sentry-envelope";

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A proxy cannot reach our own loopback interface.
bool is_loopback_url(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = url.substr(start + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Whole seconds, rounded up; nothing for a text that is not a number >= 0.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  text = base::trim(text);
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  if (!(value >= 0) || value > 86400.0 * 365) return std::nullopt;  // NaN, or beyond any sensible hold
  return std::chrono::seconds(static_cast<int64_t>(std::ceil(value)));
}

// Calls `each` with every part of `text` between `separator`s (empty ones too).
template <class F>
void for_each_part(std::string_view text, char separator, F each) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void SentryRateLimits::hold(std::string_view category, Time until) {
  if (category.empty()) {
    if (!all_ || *all_ < until) all_ = until;
    return;
  }
  const auto it = categories_.find(category);
  if (it == categories_.end()) {
    categories_.emplace(std::string(category), until);
  } else if (it->second < until) {
    it->second = until;
  }
}

void SentryRateLimits::update(long status, std::string_view rate_limits, std::string_view retry_after, Time now) {
  if (!base::trim(rate_limits).empty()) {
    for_each_part(rate_limits, ',', [&](std::string_view group) {
      const size_t colon = group.find(':');
      if (colon == std::string_view::npos) return;
      const auto seconds = parse_seconds(group.substr(0, colon));
      if (!seconds) return;
      std::string_view categories = group.substr(colon + 1);
      categories = base::trim(categories.substr(0, categories.find(':')));
      if (categories.empty()) {
        hold("", now + *seconds);
        return;
      }
      for_each_part(categories, ';', [&](std::string_view category) {
        category = base::trim(category);
        if (!category.empty()) hold(category, now + *seconds);
      });
    });
    return;
  }
  if (status == 429) hold("", now + parse_seconds(retry_after).value_or(kDefaultRetryAfter));
}

bool SentryRateLimits::is_limited(std::string_view category, Time now) const {
  if (all_ && now < *all_) return true;
  const auto it = categories_.find(category);
  return it != categories_.end() && now < it->second;
}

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
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SentryTransport::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SentryTransport::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Certificates are checked against the system CA bundle (curl's default).
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (is_loopback_url(options_.url)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  sender_ = std::thread([this] { run(); });
}

SentryTransport::~SentryTransport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  sender_.join();
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

bool SentryTransport::send(Envelope envelope) {
  {
    std::lock_guard lock(mu_);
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
  return idle_.wait_for(lock, timeout, [this] { return stopping_ || (queue_.empty() && !busy_); }) && queue_.empty();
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

    std::vector<Envelope> envelopes;
    std::vector<base::Json> logs;
    for (Item& item : batch) {
      if (auto* envelope = std::get_if<Envelope>(&item)) {
        envelopes.push_back(std::move(*envelope));
      } else {
        logs.push_back(std::move(std::get<base::Json>(item)));
      }
    }
    for (size_t i = 0; i < logs.size(); i += options_.logs_per_envelope) {
      const size_t end = std::min(logs.size(), i + options_.logs_per_envelope);
      Envelope envelope(options_.log_envelope_header);
      envelope.add_logs(std::vector<base::Json>(std::make_move_iterator(logs.begin() + static_cast<ptrdiff_t>(i)),
                                                std::make_move_iterator(logs.begin() + static_cast<ptrdiff_t>(end))));
      envelopes.push_back(std::move(envelope));
    }
    for (const Envelope& envelope : envelopes) {
      {
        std::lock_guard check(mu_);
        if (stopping_) break;
      }
      const auto now = std::chrono::steady_clock::now();
      const std::vector<std::string> categories = envelope.categories();
      const bool held = std::any_of(categories.begin(), categories.end(),
                                    [&](const std::string& category) { return limits_.is_limited(category, now); });
      if (!held) post(envelope.serialize());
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
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  rate_limits_header_.clear();
  retry_after_header_.clear();
  // A failed delivery is dropped: the tracker is best effort.
  if (curl_easy_perform(easy) != CURLE_OK) return;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  limits_.update(status, rate_limits_header_, retry_after_header_, std::chrono::steady_clock::now());
  if (status >= 200 && status < 300) {
    std::lock_guard lock(mu_);
    ++delivered_;
  }
}

size_t SentryTransport::on_header(char* data, size_t size, size_t count, void* self) {
  auto* transport = static_cast<SentryTransport*>(self);
  const std::string_view line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = base::to_lower_ascii(base::trim(line.substr(0, colon)));
    const std::string_view value = base::trim(line.substr(colon + 1));
    if (name == "x-sentry-rate-limits") {
      transport->rate_limits_header_ = std::string(value);
    } else if (name == "retry-after") {
      transport->retry_after_header_ = std::string(value);
    }
  }
  return size * count;
}

int SentryTransport::progress(void* self, long long, long long, long long, long long) {
  auto* transport = static_cast<SentryTransport*>(self);
  std::lock_guard lock(transport->mu_);
  return transport->stopping_ ? 1 : 0;
}

std::string sentry_auth_header(std::string_view public_key, std::string_view client) {
  std::string out = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=";
  out += client;
  out += ", sentry_key=";
  out += public_key;
  return out;
}

}  // namespace tracker
