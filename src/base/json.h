// JSON reading and writing. Objects keep insertion order (ordered_json)
// because key order is part of several wire formats.
//
// parse_strict refuses duplicate keys and reports the byte offset of a fault,
// never the input itself (which may hold a token). Safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// Exact-kind field readers: nullopt when the key is absent or of another kind.
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
std::optional<int64_t> get_int(const Json& object, std::string_view key);
std::optional<uint64_t> get_uint(const Json& object, std::string_view key);
const Json* get_object(const Json& object, std::string_view key);
const Json* get_array(const Json& object, std::string_view key);

}  // namespace base
