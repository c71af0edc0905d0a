#include "tracker/sentry_trace.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace tracker {
namespace {

std::string random_hex(size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(b.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

bool is_hex_id(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  bool any_nonzero = false;
  for (char c : s) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
    if (c != '0') any_nonzero = true;
  }
  // An all-zero id is invalid in every trace format.
  return any_nonzero;
}

}  // namespace

std::string new_trace_id() {
  std::string id;
  do {
    id = random_hex(16);
  } while (id.find_first_not_of('0') == std::string::npos);
  return id;
}

std::string new_span_id() {
  std::string id;
  do {
    id = random_hex(8);
  } while (id.find_first_not_of('0') == std::string::npos);
  return id;
}

std::optional<SentryTrace> SentryTrace::parse(std::string_view value) {
  value = base::trim(value);
  const size_t first = value.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view trace_id = value.substr(0, first);
  std::string_view rest = value.substr(first + 1);
  const size_t second = rest.find('-');
  const std::string_view span_id = rest.substr(0, second);
  if (!is_hex_id(trace_id, 32) || !is_hex_id(span_id, 16)) return std::nullopt;

  SentryTrace out;
  out.trace_id = base::to_lower_ascii(trace_id);
  out.span_id = base::to_lower_ascii(span_id);
  if (second != std::string_view::npos) {
    const std::string_view flag = rest.substr(second + 1);
    if (flag == "1") {
      out.sampled = true;
    } else if (flag == "0") {
      out.sampled = false;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<SentryTrace> SentryTrace::from_headers(const TraceHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (base::to_lower_ascii(name) != kSentryTraceHeader) continue;
    if (auto parsed = parse(value)) return parsed;
  }
  return std::nullopt;
}

std::string SentryTrace::to_header() const {
  std::string out = trace_id + "-" + span_id;
  if (sampled) out += *sampled ? "-1" : "-0";
  return out;
}

}  // namespace tracker
