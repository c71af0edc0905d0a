// The text steps load_skill applies to paths and outputs: relative skill
// paths made safe, line windows of files, credentials cleaned from script
// output, and the size cut. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skills {

// The path trimmed, leading "./" runs and "." components dropped, "/"-joined;
// none when it is empty, absolute or has a ".." component.
std::optional<std::string> sanitize_skill_rel_path(std::string_view text);

// Whether the first component is "scripts".
bool is_under_scripts(std::string_view path);

// Lines `offset` (1-based; below 2 means 1) onwards, at most `limit` of them
// when it is above 0, joined with "\n". "\r\n" counts as one line end.
std::string slice_lines(std::string_view text, int64_t offset, std::optional<int64_t> limit);

// Git remote token user parts, well-known access-token prefixes and bearer
// authorization headers with their secrets replaced by "***".
std::string redact_secrets(std::string_view text);

// The text when it fits `limit` bytes; else its first limit - 32 bytes (at a
// character boundary) and "\n…[truncated, {n} bytes total]".
std::string truncate_output(std::string_view text, size_t limit);

}  // namespace skills
