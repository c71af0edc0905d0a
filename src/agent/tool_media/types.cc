/*
 * Turns MIME texts into image types and back, and reads JSON out of tool text. Both JSON readers
 * end in parse_json, which holds the nesting bound: the leading reader only finds where the
 * opening value ends and hands that slice on. Nothing here keeps state, and a text that does not
 * parse yields nothing instead of an error.
 */
#include "agent/tool_media/types.h"

#include "base/tool_output.h"
#include "base/utf8.h"
#include "llm/tool_arguments.h"

namespace agent::tool_media {

std::optional<ImageType> image_type_from_mime(std::string_view mime) {
  if (mime == "image/jpeg") return ImageType::Jpeg;
  if (mime == "image/png") return ImageType::Png;
  if (mime == "image/gif") return ImageType::Gif;
  if (mime == "image/webp") return ImageType::Webp;
  if (mime == "image/heic") return ImageType::Heic;
  if (mime == "image/heif") return ImageType::Heif;
  if (mime == "image/svg+xml") return ImageType::Svg;
  return std::nullopt;
}

std::string_view mime_of(ImageType type) {
  switch (type) {
    case ImageType::Jpeg: return "image/jpeg";
    case ImageType::Png: return "image/png";
    case ImageType::Gif: return "image/gif";
    case ImageType::Webp: return "image/webp";
    case ImageType::Heic: return "image/heic";
    case ImageType::Heif: return "image/heif";
    case ImageType::Svg: return "image/svg+xml";
  }
  // Each enumerator returns above; this covers a value cast from outside the enumeration, which
  // would otherwise run off the end of the function.
  return "image/png";
}

std::string compact_json(const base::Json& value) { return base::to_compact(value); }

bool swap_remove(base::Json& object, std::string_view key) { return base::swap_remove(object, key); }

std::optional<base::Json> parse_json(std::string_view text) {
  // Tool output nested deeper than a call's arguments may be stays text: the
  // walks and writers over a parsed value recurse once per level.
  auto parsed = llm::parse_bounded(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string_view trimmed(std::string_view text) { return base::trim(text); }

namespace parse {

std::optional<std::pair<base::Json, std::string>> parse_leading_json_object(std::string_view text) {
  // Skip leading white space; the trimmed view begins at the first other character.
  const std::string_view rest = base::trim(text);
  if (rest.empty()) return std::nullopt;
  // The trimmed view points into `text`, so the pointer difference is the offset of its first
  // character.
  const auto start = static_cast<size_t>(rest.data() - text.data());
  const char open = text[start];
  if (open != '{' && open != '[') return std::nullopt;
  const char close = open == '{' ? '}' : ']';
  bool in_string = false;
  bool escaped = false;
  size_t depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      // Brackets inside a string must not count, so {"a":"x}y"} ends at its second closing brace.
      // The `escaped` flag keeps \" from ending the string.
      in_string = true;
    } else if (c == open) {
      // Only the opening kind of bracket is counted. For {"a":[1} the scan stops at the brace with
      // the array still open, and parse_json then refuses the slice.
      ++depth;
    } else if (c == close) {
      // The first character scanned is the opener, so depth is at least 1 here and cannot wrap
      // below zero.
      if (--depth == 0) {
        auto value = parse_json(text.substr(start, i + 1 - start));
        if (!value) return std::nullopt;
        return std::pair{std::move(*value), std::string(text.substr(i + 1))};
      }
    }
  }
  return std::nullopt;
}

}  // namespace parse

}  // namespace agent::tool_media
