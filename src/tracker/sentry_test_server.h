// For tests: a Sentry ingestion endpoint on 127.0.0.1 (cpp-httplib) that
// records every envelope posted to /api/{project}/envelope/, parsed, with its
// auth header. Handlers answer only after recording, so once a transport's
// flush() returned true every envelope it sent is here. Thread-safe.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tracker/tracker_policy.h"

namespace tracker::testing {

struct ReceivedItem {
  base::Json header;
  base::Json payload;
};

struct ReceivedEnvelope {
  std::string project;
  std::string auth;  // the X-Sentry-Auth value
  std::string content_type;
  base::Json header;
  std::vector<ReceivedItem> items;
};

// Tracker options that report to `dsn` (a test server's, say) and sample
// traces at `traces_sample_rate`. Throws for a DSN that does not parse.
inline TrackerOptions tracker_options(std::string_view dsn, float traces_sample_rate) {
  TrackerOptions options;
  options.dsn = parse_dsn(dsn).value();
  options.traces_sample_rate = traces_sample_rate;
  return options;
}

class SentryTestServer {
 public:
  SentryTestServer() {
    server_.Post(R"(/api/(\w+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        hold_cv_.wait(lock, [this] { return !hold_; });
      }
      ReceivedEnvelope envelope = parse(req.body);
      envelope.project = req.matches[1];
      envelope.auth = req.get_header_value("X-Sentry-Auth");
      envelope.content_type = req.get_header_value("Content-Type");
      {
        std::lock_guard lock(mu_);
        envelopes_.push_back(std::move(envelope));
      }
      std::lock_guard lock(mu_);
      res.status = answer_status_;
      for (const auto& [name, value] : answer_headers_) res.set_header(name, value);
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so a test that ends before the
    // thread got there would wait in join() for ever.
    while (!server_.is_running()) std::this_thread::yield();
  }

  ~SentryTestServer() {
    release();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string dsn(std::string_view project = "42") const {
    return "http://public@127.0.0.1:" + std::to_string(port_) + "/" + std::string(project);
  }

  // While held, requests wait before they are recorded and answered.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    hold_cv_.notify_all();
  }

  // The status and extra headers of every later answer (recorded all the same).
  void answer_with(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    answer_status_ = status;
    answer_headers_ = std::move(headers);
  }

  std::vector<ReceivedEnvelope> envelopes() const {
    std::lock_guard lock(mu_);
    return envelopes_;
  }

  // The payloads of every item of `type`, in arrival order.
  std::vector<base::Json> items(std::string_view type) const {
    std::vector<base::Json> out;
    for (const ReceivedEnvelope& envelope : envelopes()) {
      for (const ReceivedItem& item : envelope.items) {
        if (item.header.value("type", "") == type) out.push_back(item.payload);
      }
    }
    return out;
  }

  // Every log record of every "log" item.
  std::vector<base::Json> log_records() const {
    std::vector<base::Json> out;
    for (const base::Json& container : items("log")) {
      for (const base::Json& record : container["items"]) out.push_back(record);
    }
    return out;
  }

 private:
  static ReceivedEnvelope parse(const std::string& body) {
    ReceivedEnvelope out;
    size_t pos = body.find('\n');
    out.header = base::Json::parse(body.substr(0, pos));
    pos = pos == std::string::npos ? body.size() : pos + 1;
    while (pos < body.size()) {
      const size_t end = body.find('\n', pos);
      ReceivedItem item;
      item.header = base::Json::parse(body.substr(pos, end - pos));
      pos = end + 1;
      const size_t length = item.header.value("length", size_t{0});
      item.payload = base::Json::parse(body.substr(pos, length));
      pos += length;
      if (pos < body.size() && body[pos] == '\n') ++pos;
      out.items.push_back(std::move(item));
    }
    return out;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable hold_cv_;
  bool hold_ = false;
  int answer_status_ = 200;
  std::vector<std::pair<std::string, std::string>> answer_headers_;
  std::vector<ReceivedEnvelope> envelopes_;
};

}  // namespace tracker::testing
