#include "tracker/sentry_envelope.h"

#include "base/secrets.h"

namespace tracker {

double unix_seconds(base::WallTime time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6;
}

namespace {

// Whatever a report quotes, a credential of ours leaves as "[redacted]"
// (before the item's length is stated; the envelope's header keeps the DSN).
std::string payload_text(const base::Json& payload) {
  std::string text = base::to_compact(payload);
  base::redact_secrets_in_place(text);
  return text;
}

}  // namespace

void Envelope::add_item(std::string type, base::Json payload) {
  Item item;
  item.payload = payload_text(payload);
  item.header = base::Json{{"type", std::move(type)}, {"length", item.payload.size()}};
  items_.push_back(std::move(item));
}

void Envelope::add_logs(std::vector<base::Json> records) {
  const size_t count = records.size();
  base::Json payload = base::Json::object();
  payload["items"] = base::Json(std::move(records));
  Item item;
  item.payload = payload_text(payload);
  item.header = base::Json{{"type", "log"},
                           {"length", item.payload.size()},
                           {"item_count", count},
                           {"content_type", "application/vnd.sentry.items.log+json"}};
  items_.push_back(std::move(item));
}

std::vector<std::string> Envelope::categories() const {
  std::vector<std::string> out;
  for (const Item& item : items_) {
    const std::string type = item.header.value("type", std::string());
    if (type == "event") {
      out.emplace_back("error");
    } else if (type == "log") {
      out.emplace_back("log_item");
    } else {
      out.push_back(type);
    }
  }
  return out;
}

std::string Envelope::serialize() const {
  std::string out = base::to_compact(header_);
  out.push_back('\n');
  for (const Item& item : items_) {
    out += base::to_compact(item.header);
    out.push_back('\n');
    out += item.payload;
    out.push_back('\n');
  }
  return out;
}

}  // namespace tracker
