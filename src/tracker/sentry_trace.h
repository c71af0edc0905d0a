// Identifiers and trace propagation of the Sentry protocol: random event,
// trace and span ids (lower-case hex), and the `sentry-trace` header value
// "{trace_id}-{span_id}[-{sampled}]" that carries a trace across processes.
// Pure functions and plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracker {

// Propagation headers as (name, value) pairs, in the order they are sent.
using TraceHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kSentryTraceHeader = "sentry-trace";

// 32 hex digits (an event id or a trace id).
std::string new_trace_id();
// 16 hex digits.
std::string new_span_id();

struct SentryTrace {
  std::string trace_id;         // 32 hex digits
  std::string span_id;          // 16 hex digits: the sender's span, our parent
  std::optional<bool> sampled;  // absent: the receiver decides

  // Parses a header value; nothing when it is malformed (then a new trace
  // starts). Surrounding white space is ignored.
  static std::optional<SentryTrace> parse(std::string_view value);
  // The first "sentry-trace" header (name compared without case) that parses.
  static std::optional<SentryTrace> from_headers(const TraceHeaders& headers);

  std::string to_header() const;
};

}  // namespace tracker
