// JSON reading and writing. Objects keep insertion order (ordered_json)
// because key order is part of several wire formats.
//
// parse_strict refuses duplicate keys and reports the byte offset of a fault,
// never the input itself (which may hold a token). Safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Parses one JSON text; duplicate object keys are an error. The error text
// names the fault and its byte offset only.
Result<Json> parse_strict(std::string_view text);

// Parses like parse_strict, but only the keys in `known` must not occur twice
// in one object; any other key may repeat (its last value counts), as a
// reader that ignores unknown keys expects.
Result<Json> parse_strict_known(std::string_view text, std::initializer_list<std::string_view> known);

// Parses like parse_strict but keeps the last value of a duplicate key, as
// lenient readers do.
Result<Json> parse_lenient(std::string_view text);

// Compact text with keys in insertion order; invalid UTF-8 in strings is
// replaced by U+FFFD instead of throwing.
std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

// A JSON object whose values are all strings (hash-map files of 100,000
// paths), read into and written from a sorted map without the ordered DOM,
// whose every insert scans the keys before it.
using StringMap = std::map<std::string, std::string>;

// Reads like parse_strict, then refuses a text that is not an object ("not a
// JSON object") and the first value, in the text's order, that is not a
// string ("value of '<key>' is not a string"). Linear in the text; spare
// capacity of kStringObjectPadding bytes past its end saves a copy of it.
inline constexpr std::size_t kStringObjectPadding = 64;
Result<StringMap> parse_string_object(const std::string& text);

// Exactly the bytes to_compact writes for an object with these pairs added
// in the map's order.
std::string compact_string_object(const StringMap& map);
// Appends the bytes to_compact writes for one string value.
void append_compact_string(std::string& out, std::string_view s);

// What to_compact writes between a string's quotes for valid UTF-8, byte by
// byte: the short escapes, \u00XX for the other control characters, every
// other byte as it is. Text that is not valid UTF-8 goes through the writer,
// which repairs it.
namespace json_escape {
// Whether the byte is written as it is.
bool as_is(char c);
// The escaped length of the text.
std::size_t size(std::string_view text);
// Writes the escape of a byte that is not written as it is (at most six
// bytes) and returns its length.
std::size_t write(char c, char* out);
// Appends the escaped text.
void append(std::string& out, std::string_view text);
}  // namespace json_escape

// Exact-kind field readers: nullopt when the key is absent or of another kind.
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
std::optional<int64_t> get_int(const Json& object, std::string_view key);
std::optional<uint64_t> get_uint(const Json& object, std::string_view key);
const Json* get_object(const Json& object, std::string_view key);
const Json* get_array(const Json& object, std::string_view key);

}  // namespace base
