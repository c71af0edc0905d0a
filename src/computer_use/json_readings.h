// How the computer stages read the host's JSON and the model's arguments:
// integers only when written as integers within the signed 64-bit range,
// numbers of any kind as doubles, the text form of a window id, and the
// label of an element. Also the shortest decimal form of a double that the
// stages print in their texts.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "computer_use/records.h"

namespace computer_use {

// Host replies and result texts nested deeper than this stay unparsed:
// writing or copying a JSON tree recurses once per level.
inline constexpr size_t kMaxJsonNesting = 512;
// parse_lenient, refusing a text nested deeper than kMaxJsonNesting before
// any tree is built.
base::Result<base::Json> parse_bounded_json(std::string_view text);

// A JSON number written as an integer that fits int64 (5.0 does not count).
std::optional<int64_t> json_i64(const base::Json& value);
std::optional<int64_t> json_i64_at(const base::Json& object, std::string_view key);
// Any JSON number as a double; none for other kinds and absent values.
std::optional<double> json_f64(const base::Json* value);
std::optional<double> json_f64_at(const base::Json& object, std::string_view key);
// The value of `key` when it is a string.
std::optional<std::string> json_text_at(const base::Json& object, std::string_view key);

// The text form of a window id: a number's JSON text (12, 12.0), a string
// trimmed when something remains; none otherwise.
std::optional<std::string> window_key(const base::Json* window_id);

// (pid, window id text) of an object's "pid" and "window_id", when both read.
std::optional<WindowKey> effect_target_key(const base::Json& arguments);

// The first present of "label", "name", "title" decides: its string trimmed,
// else empty (a non-string does not fall through).
std::string element_label(const base::Json& element);

// Removes `key` the way the host's argument objects expect: the object's
// last member takes the removed member's place; the others keep their order.
void swap_remove(base::Json& object, std::string_view key);

// The text between double quotes with quotes, backslashes and control
// characters escaped (\", \\, \n, \t, \r, \0, \u{1b}).
std::string debug_quote(std::string_view text);

// The shortest decimal text that reads back to `v`, integral values without a
// decimal point (1568, 192.85714285714286); "NaN" / "inf" for the others.
std::string shortest_decimal(double v);
// As a JSON number would print: 0.5, 8.0.
std::string shortest_json_float(double v);

// Rounds half away from zero into int64, saturating; NaN gives 0.
int64_t round_saturating(double v);
// Truncates toward zero into int64, saturating; NaN gives 0.
int64_t trunc_saturating(double v);

}  // namespace computer_use
