#include "tracker/tracker_privacy.h"

#include <array>
#include <variant>

#include "base/credentials.h"
#include "base/utf8.h"

namespace tracker {
namespace {

constexpr std::array<std::string_view, 13> kSecretSegments = {
    "authorization", "auth",   "bearer", "token",  "secret",     "password",   "passwd",
    "key",           "apikey", "dsn",    "cookie", "credential", "credentials"};

constexpr std::array<std::string_view, 13> kToolDataSegments = {"input",   "output", "arguments", "argument", "args",
                                                                "content", "text",   "prompt",    "preview",  "result",
                                                                "body",    "stdout", "stderr"};

template <size_t N>
bool has_segment(std::string_view lower, const std::array<std::string_view, N>& segments) {
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("_.-", start);
    if (end == std::string_view::npos) end = lower.size();
    const std::string_view segment = lower.substr(start, end - start);
    for (std::string_view s : segments) {
      if (segment == s) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_private_field(std::string_view name, const telemetry::FieldValue& value) {
  const std::string lower = base::to_lower_ascii(name);
  if (has_segment(lower, kSecretSegments)) return true;
  const bool is_text =
      std::holds_alternative<std::string>(value.value()) || std::holds_alternative<telemetry::Bare>(value.value());
  return is_text && has_segment(lower, kToolDataSegments);
}

base::Json field_json(const telemetry::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> base::Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, telemetry::Bare>) {
          return base::scrub_credentials(v.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return base::scrub_credentials(v);
        } else {
          return v;
        }
      },
      value.value());
}

base::Json report_data(const telemetry::LogRecord& record) {
  base::Json data = base::Json::object();
  auto add = [&data](const telemetry::Fields& fields) {
    for (const telemetry::Field& field : fields) {
      if (is_private_field(field.name, field.value)) continue;
      data[field.name] = field_json(field.value);
    }
  };
  for (const telemetry::Span& span : record.spans) add(span.fields);
  add(record.fields);
  return data;
}

}  // namespace tracker
