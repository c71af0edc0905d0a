#include "http/sse_parser.h"

#include <charconv>
#include <cstring>

namespace http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first CR or LF at or after `pos`. Two memchr scans (the CR scan only up
// to the LF) instead of find_first_of, which tests every byte against the set
// one call at a time; `may_hold_cr` false (the bytes hold no CR at all, the
// usual case) saves the second scan.
size_t find_line_end(std::string_view s, size_t pos, bool may_hold_cr) {
  const char* from = s.data() + pos;
  const size_t n = s.size() - pos;
  const auto* lf = static_cast<const char*>(std::memchr(from, '\n', n));
  const size_t limit = lf != nullptr ? static_cast<size_t>(lf - from) : n;
  if (may_hold_cr) {
    if (const auto* cr = static_cast<const char*>(std::memchr(from, '\r', limit)); cr != nullptr) {
      return pos + static_cast<size_t>(cr - from);
    }
  }
  return lf != nullptr ? pos + limit : std::string_view::npos;
}

}  // namespace

base::Result<void> SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  return feed(bytes, [&out](SseEvent& event) { out.push_back(std::move(event)); });
}

base::Result<void> SseParser::feed(std::string_view bytes, const EventSink& out) {
  if (failed_) return base::fail("http client: event stream refused after an oversized event");
  size_t pos = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes.front() == '\n') pos = 1;
  }
  // One scan of the whole piece tells whether its lines can end in CR.
  const bool may_hold_cr = pos < bytes.size() && std::memchr(bytes.data() + pos, '\r', bytes.size() - pos) != nullptr;
  while (pos < bytes.size()) {
    const size_t end = find_line_end(bytes, pos, may_hold_cr);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      break;
    }
    if (line_.empty()) {
      process_line(bytes.substr(pos, end - pos), out);
    } else {
      line_.append(bytes.substr(pos, end - pos));
      process_line(line_, out);
      line_.clear();
    }
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos < bytes.size()) {
        if (bytes[pos] == '\n') ++pos;
      } else {
        skip_lf_ = true;  // the LF of this CRLF may open the next chunk
      }
    }
    if (event_bytes_ > max_event_bytes_) break;
  }
  if (line_.size() + event_bytes_ > max_event_bytes_) {
    failed_ = true;
    return base::fail("http client: event stream line or event exceeds " + std::to_string(max_event_bytes_) + " bytes");
  }
  return {};
}

void SseParser::process_line(std::string_view line, const EventSink& out) {
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // a comment
  std::string_view field = line;
  std::string_view value;
  if (line.starts_with("data:")) {  // nearly every line: no search for the colon
    field = line.substr(0, 4);
    value = line.substr(5);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Data lines are joined with "\n": the separator goes in before every
    // line but the first.
    std::string& data = pending_.data;
    if (const size_t wanted = data.size() + value.size() + 1 + SseEvent::kDataSlack; data.capacity() < wanted) {
      data.reserve(wanted);
    }
    if (has_data_) data.push_back('\n');
    data.append(value);
    has_data_ = true;
    event_bytes_ += value.size() + 1;
  } else if (field == "event") {
    pending_.event.assign(value);
    event_bytes_ += value.size();
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    uint64_t ms = 0;
    if (all_digits(value)) {
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec == std::errc()) pending_.retry = ms;
    }
  }
  // Any other field name is ignored, as the format requires.
}

void SseParser::dispatch(const EventSink& out) {
  if (has_data_) {
    pending_.id.assign(last_id_);
    out(pending_);
  }
  // Cleared, not replaced: a sink that only read the event leaves its
  // buffers to the next one.
  pending_.data.clear();
  pending_.event.clear();
  pending_.retry.reset();
  has_data_ = false;
  event_bytes_ = 0;
}

}  // namespace http
