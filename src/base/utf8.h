// UTF-8 validation and repair, and Unicode-aware text helpers (utf8proc).
//
// Every text from disk, git, tools or the model passes make_valid_utf8 before
// it goes into a protobuf string field. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD, as WHATWG / Rust's
// from_utf8_lossy do, so the count of replacements matches theirs.
std::string make_valid_utf8(std::string_view bytes);

// Trims Unicode white space (White_Space property) at both ends, or at the
// end only.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The items with `separator` between each two, as messages list paths.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Full Unicode lower-casing (one code point may become several).
std::string to_lower(std::string_view text);
// ASCII-only lower-casing, leaving other bytes as they are.
std::string to_lower_ascii(std::string_view text);

// Whether the code point is a letter or a digit in the Unicode sense
// (general categories L* and N*).
bool is_alphanumeric(char32_t cp);
bool is_whitespace(char32_t cp);

// Decodes one code point at `pos` of valid UTF-8; advances pos. Invalid
// input yields U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// The longest prefix of `text` no longer than `max_bytes` that ends on a
// code point boundary.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

// The first `count` code points of `text` (all of it when shorter), as log
// previews cut. Meant for valid UTF-8; an invalid byte counts as one.
std::string_view prefix_chars(std::string_view text, size_t count);

// How many Unicode scalar values the text holds: the unit of the character
// limits that tools put on their arguments. An invalid byte counts as one.
size_t count_scalars(std::string_view text);

// The text's runs of white space (line breaks included) each replaced by one
// space, with none at either end: a description made one line.
std::string collapse_whitespace(std::string_view text);

// The text as a quoted string literal, the form messages quote a value in:
// double quotes around it; \" and \\ inside; \t, \r, \n and \0 for
// those controls; \u{hex} for every other non-printable character (controls,
// format characters, separators other than ' ', unassigned and private-use
// code points) and for combining marks; an invalid byte as U+FFFD.
std::string quoted_literal(std::string_view text);
void append_quoted_literal(std::string& out, std::string_view text);

}  // namespace base
