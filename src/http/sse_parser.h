// Incremental parser of a server-sent-events stream (the text/event-stream
// format): bytes go in as the network hands them over, split anywhere, and
// whole events come out.
//
// Driven by whoever reads a streamed HTTP body. Plain value, no I/O, not
// thread-safe: one parser per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http {

struct SseEvent {
  // The `event:` field; empty means the default type ("message").
  std::string event;
  // The `data:` lines of the event joined with "\n". Its capacity reaches at
  // least kDataSlack bytes past its end, so that a SIMD JSON reader can
  // parse it where it lies instead of copying it.
  std::string data;
  static constexpr size_t kDataSlack = 64;
  // The last event id seen on the stream so far (it carries over, as the
  // format says, until an `id:` field changes it).
  std::string id;
  // The `retry:` field of this event, when it held only digits.
  std::optional<uint64_t> retry;
};

class SseParser {
 public:
  // An event or a line longer than this is refused: a peer that never ends
  // its lines must not grow our memory without bound.
  static constexpr size_t kDefaultMaxEventBytes = 16u << 20;

  explicit SseParser(size_t max_event_bytes = kDefaultMaxEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Consumes the next bytes of the stream and appends every event that they
  // complete to `out`. Line ends are CR, LF or CRLF, also when the CR and the
  // LF arrive in different calls. An event without data is not dispatched.
  // Fails (and stays failed) when an event exceeds the size limit.
  base::Result<void> feed(std::string_view bytes, std::vector<SseEvent>& out);
  // The same, handing each event to `on_event` as it completes. The event is
  // the parser's own and is reused for the next one (its buffers keep their
  // capacity, so a stream costs no allocation per event): read it before
  // returning, keep nothing that points into it.
  using EventSink = std::function<void(SseEvent&)>;
  base::Result<void> feed(std::string_view bytes, const EventSink& on_event);

 private:
  void process_line(std::string_view line, const EventSink& sink);
  void dispatch(const EventSink& sink);

  size_t max_event_bytes_;
  std::string line_;      // the unfinished line
  bool skip_lf_ = false;  // the previous byte was a CR ending a line
  bool at_start_ = true;  // a leading byte-order mark is still to be dropped
  bool failed_ = false;
  SseEvent pending_;  // the event being read; its id is set when it is dispatched
  bool has_data_ = false;
  std::string last_id_;
  size_t event_bytes_ = 0;
};

}  // namespace http
