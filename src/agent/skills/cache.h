// Reading cached catalog skills back: the body of a cached SKILL.md and the
// version the copy was made for. Blocking file reads; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace agent::skills::cache {

// The body after the front matter, trimmed; none when the file cannot be read
// as UTF-8 text, has no front matter, or the body is blank.
std::optional<std::string> skill_body_from_file(const std::filesystem::path& path);

// The trimmed ".nivra-version" of a cached skill directory; empty when unreadable.
std::string read_cached_version(const std::filesystem::path& directory);

}  // namespace agent::skills::cache
