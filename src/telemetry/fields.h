// Log levels and the named field values that log events and spans carry.
//
// A FieldValue converts implicitly from every string, integer, floating-point
// and bool kind so call sites read `{{"session_id", id}, {"attempt", 2}}`.
// Plain values; safe to copy across threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace telemetry {

// Ordered from the most verbose to the most severe.
enum class Level : uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A text shown bare (not quoted) in a line, for values whose own rendering is
// already a debug form, such as an enum name ("NoDsn"). Control characters are
// still escaped so a line stays one line.
struct Bare {
  std::string text;
  bool operator==(const Bare&) const = default;
};

class FieldValue {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, Bare>;

  FieldValue(std::string v) : value_(std::move(v)) {}
  FieldValue(std::string_view v) : value_(std::string(v)) {}
  FieldValue(const char* v) : value_(std::string(v)) {}
  FieldValue(bool v) : value_(v) {}
  FieldValue(Bare v) : value_(std::move(v)) {}
  // A float keeps its own shortest form (0.1f shows as 0.1, not 0.10000000149011612).
  FieldValue(float v) : value_(float_as_double(v)) {}
  FieldValue(double v) : value_(v) {}
  FieldValue(long double v) : value_(static_cast<double>(v)) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) FieldValue(T v) : value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FieldValue(T v) : value_(static_cast<uint64_t>(v)) {}

  const Variant& value() const { return value_; }
  bool operator==(const FieldValue&) const = default;

 private:
  static double float_as_double(float v);
  Variant value_;
};

struct Field {
  std::string name;
  FieldValue value;
  bool operator==(const Field&) const = default;
};

// In the order given; that order is kept in every line.
using Fields = std::vector<Field>;

// One span of an event's context: a name and its fields.
struct Span {
  std::string name;
  Fields fields;
  bool operator==(const Span&) const = default;
};

}  // namespace telemetry
