// Reading a tool's argument record from the JSON object the model sent.
//
// Keys the record does not know are ignored; an optional field may be absent
// or null; a missing required field, a value of the wrong JSON type, a
// fractional number for an integer field, or a number outside the field's
// range makes the arguments unreadable, and the reader keeps the first such
// failure's message. An optional list field may be absent (empty), a
// required one not; neither may be null. Keys given twice are refused when
// the text is parsed (read_argument_text).
// The reader borrows the arguments, which must outlive it; not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace agent::tools {

class ArgReader {
 public:
  explicit ArgReader(const base::Json& arguments);
  // A reader that moves the texts and values it reads out of `arguments`
  // instead of copying them (a file's content is read once, not twice); each
  // key must then be read at most once.
  struct Consuming {};
  ArgReader(base::Json& arguments, Consuming);

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<uint64_t> optional_uint(std::string_view key);
  std::optional<int64_t> optional_int(std::string_view key);
  // A signed 32-bit integer: a fraction or a value outside the range fails.
  std::optional<int32_t> optional_int32(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  // Any JSON value, unread; absent or null gives nullopt.
  std::optional<base::Json> optional_value(std::string_view key);
  // The elements of a list field: absent gives none; null, a non-list or a
  // non-text element fails. `required`: absence fails too.
  std::vector<std::string> string_list(std::string_view key, bool required);
  // The elements of a list field, unread, by the same rules; each element
  // is read by the caller (a list of records).
  std::vector<const base::Json*> list(std::string_view key, bool required);

  // The arguments as given (an object, or what the model sent instead).
  const base::Json& arguments() const { return arguments_; }
  // Keeps `message` unless an earlier failure was kept.
  void fail(std::string message);

  // The first failure's message, as it follows "failed to parse tool
  // arguments: " ("missing field `path`").
  const std::optional<std::string>& error() const { return error_; }

 private:
  const base::Json* field(std::string_view key);

  // The text or value at `value`, moved out when consuming.
  std::string take_string(const base::Json& value) const;
  base::Json take_value(const base::Json& value) const;

  const base::Json& arguments_;
  bool consuming_ = false;
  std::optional<std::string> error_;
};

// The model's argument text as JSON: strict (a key given twice refused as
// "duplicate field `key`"), and text nested deeper than 512 levels refused
// before it is parsed. The error is the reader's message.
base::Result<base::Json> read_argument_text(std::string_view text);

// The array form of a record: the object whose keys are `keys` (the
// record's fields in declaration order) holding the array's values in order;
// a missing tail is absent. More values than keys, or fewer when `exact`,
// are refused with the reader's message ("invalid length 4, expected 3
// elements").
std::expected<base::Json, std::string> keyed_by_position(const base::Json& elements,
                                                         const std::vector<std::string>& keys, bool exact);

// "string \"x\"", "integer `-1`", "null": how a JSON value is named in a
// reader message.
std::string describe_json_value(const base::Json& value);

}  // namespace agent::tools
