/*
 * Reads single values out of loosely typed JSON and formats or converts numbers. The readers
 * answer with an empty optional or empty string when a value is absent or of the wrong kind, so
 * callers need no type checks first. The integer and window id readers together form the key that
 * names a window. The number functions deal with NaN and infinities before any conversion, and no
 * function here keeps state.
 */
#include "computer_use/json_readings.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "base/json_depth.h"
#include "base/quote.h"
#include "base/tool_output.h"
#include "base/utf8.h"

namespace computer_use {

// is_number_integer also holds for unsigned values, so the first test must exclude them; otherwise
// a value above the int64 range would be converted instead of refused. -1 takes the first branch,
// 7 the second, and 9223372036854775808 gives none.
std::optional<int64_t> json_i64(const base::Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<int64_t> json_i64_at(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_i64(*it);
}

// A null pointer stands for an absent value. Integers beyond 2^53 may lose their last digits as
// doubles, so ids are better read with json_i64.
std::optional<double> json_f64(const base::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<double> json_f64_at(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_f64(&*it);
}

std::optional<std::string> json_text_at(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keys compare as text: the number 12 and the string " 12 " both give "12", while 12.0 gives the
// different key "12.0".
std::optional<std::string> window_key(const base::Json* window_id) {
  if (window_id == nullptr) return std::nullopt;
  if (window_id->is_number()) return window_id->dump();
  if (window_id->is_string()) {
    const std::string_view t = base::trim(window_id->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Both parts must read, or there is no key. {"pid": 42, "window_id": " 7 "} gives (42, "7"); a pid
// written as 42.0 gives none.
std::optional<WindowKey> effect_target_key(const base::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto pid = json_i64_at(arguments, "pid");
  if (!pid) return std::nullopt;
  auto it = arguments.find("window_id");
  auto window = window_key(it == arguments.end() ? nullptr : &*it);
  if (!window) return std::nullopt;
  return WindowKey{*pid, std::move(*window)};
}

// An empty label still decides: {"label": "", "name": "OK"} gives an empty text, not "OK".
std::string element_label(const base::Json& element) {
  if (!element.is_object()) return {};
  for (const char* key : {"label", "name", "title"}) {
    auto it = element.find(key);
    if (it == element.end()) continue;
    if (!it->is_string()) return {};
    return std::string(base::trim(it->get_ref<const std::string&>()));
  }
  return {};
}

// NaN and infinities are answered first, so only finite values reach the digit code. The
// scientific form appears as soon as it is shorter: 100000 first comes out as "1e+05" and is then
// written again as "100000".
std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, end);
  // to_chars picks scientific form for very large or small values; the
  // texts want plain digits.
  if (text.find('e') != std::string::npos) {
    auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    text.assign(buf, end2);
  }
  return text;
}

// Relies on shortest_decimal leaving no exponent, since ".0" after one would not be a number. The
// isfinite test keeps "NaN" and "inf" without a suffix.
std::string shortest_json_float(double v) {
  std::string text = shortest_decimal(v);
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Casting a double outside the int64 range is undefined, so the bounds are tested first. The upper
// literal is stored as 2^63, the nearest double, hence >= and not >. 2.5 gives 3 and -2.5 gives
// -3.
int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Same bounds as round_saturating, but the fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
int64_t trunc_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::trunc(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace computer_use

namespace computer_use {

// The base:: qualifier matters, because the plain name would find this function itself.
void swap_remove(base::Json& object, std::string_view key) { base::swap_remove(object, key); }

std::string debug_quote(std::string_view text) { return base::byte_quoted(text); }

}  // namespace computer_use

namespace computer_use {

// The depth is measured on the raw text, so refused input never becomes a tree. Exactly 512 levels
// still parse. The message spells the limit out, so it has to change along with kMaxJsonNesting.
base::Result<base::Json> parse_bounded_json(std::string_view text) {
  if (base::json_nesting_depth(text, kMaxJsonNesting) > kMaxJsonNesting) {
    return base::fail("nested deeper than 512 levels");
  }
  return base::parse_lenient(text);
}

}  // namespace computer_use
