/*
 * Turns the files of a cached skill into plain strings, reporting a failed read as no value for
 * the body and as an empty string for the version.
 */
#include "agent/skills/cache.h"

#include "agent/skills/skill.h"
#include "base/file.h"
#include "base/utf8.h"

namespace agent::skills::cache {

std::optional<std::string> skill_body_from_file(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto split = split_frontmatter(*text);
  if (!split) return std::nullopt;
  const std::string_view body = base::trim(split->body);
  if (body.empty()) return std::nullopt;
  // The view points into data local to this function, so the result must own a copy.
  return std::string(body);
}

std::string read_cached_version(const std::filesystem::path& directory) {
  auto text = base::read_file(directory / ".nivra-version");
  if (!text) return "";
  return std::string(base::trim(*text));
}

}  // namespace agent::skills::cache
