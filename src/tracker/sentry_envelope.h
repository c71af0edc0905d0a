// A Sentry envelope: one JSON header line, then items, each an item header
// line and its payload, as the ingestion endpoint `/api/{project}/envelope/`
// reads them. Built by the tracker client, serialised on the sender thread.
// A plain value; safe to move across threads.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace tracker {

// A wall-clock instant as the protocol's numeric timestamp: seconds since
// the Unix epoch, with the fraction.
double unix_seconds(base::WallTime time);

class Envelope {
 public:
  explicit Envelope(base::Json header = base::Json::object()) : header_(std::move(header)) {}

  // An "event" or "transaction" item whose payload is one JSON object.
  void add_item(std::string type, base::Json payload);
  // One "log" item carrying every record (Sentry's log container).
  void add_logs(std::vector<base::Json> records);

  const base::Json& header() const { return header_; }
  size_t item_count() const { return items_.size(); }
  // The rate-limit category of each item: "error" for an event,
  // "transaction", "log_item" for logs.
  std::vector<std::string> categories() const;

  // The bytes to POST. Each item header states its payload's length.
  std::string serialize() const;

 private:
  struct Item {
    base::Json header;
    std::string payload;
  };
  base::Json header_;
  std::vector<Item> items_;
};

}  // namespace tracker
