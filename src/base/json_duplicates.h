// The strict reader's form for a text whose author reads the refusal (a
// model's tool arguments): a key given twice is named. Everywhere else the
// refusal names no key, since a key may hold what no log should (json.h).
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base {

// Parses as parse_strict does, on the same readers; a key given twice fails
// with duplicate_field_message of the first such key.
Result<Json> parse_strict_naming_duplicates(std::string_view text);

// "duplicate field `key`": the key as the reader decoded it, cut after
// kShownKeyBytes (on a character boundary, "…" after the cut), escaped as
// quoted_literal escapes (controls, invisible characters, '"' and '\\')
// but without quotes of its own.
inline constexpr std::size_t kShownKeyBytes = 64;
std::string duplicate_field_message(std::string_view key);

}  // namespace base
