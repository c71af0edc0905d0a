// The vocabulary of tool media: image types with their MIME texts, an image
// taken out of a tool output, the result of parsing one output, the JSON
// edits every writer here follows (replace in place, swap removal, compact
// text), and the reader of a JSON value that opens a text.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace agent::tool_media {

enum class ImageType { Jpeg, Png, Gif, Webp, Heic, Heif, Svg };

// Exact, case-sensitive; "image/jpg" names none.
std::optional<ImageType> image_type_from_mime(std::string_view mime);
std::string_view mime_of(ImageType type);

struct ToolImagePart {
  std::string data;                 // base64, as found or as encoded from a file
  std::optional<std::string> path;  // the tool-media file that holds it
  ImageType media_type = ImageType::Png;
  bool operator==(const ToolImagePart&) const = default;
};

struct ParsedToolImages {
  std::string text;
  std::vector<ToolImagePart> images;
};

// Compact JSON: no white space, keys in object order, non-ASCII as is.
std::string compact_json(const base::Json& value);

// Removes `key` from an object, moving the last key into its place.
// Returns whether the key was there.
bool swap_remove(base::Json& object, std::string_view key);

// The whole text as one JSON value (white space around it allowed).
std::optional<base::Json> parse_json(std::string_view text);

// Trimmed of Unicode white space at both ends.
std::string_view trimmed(std::string_view text);

namespace parse {

// The JSON object or array that opens `text` (after white space), and the
// untrimmed text after it.
std::optional<std::pair<base::Json, std::string>> parse_leading_json_object(std::string_view text);

}  // namespace parse

}  // namespace agent::tool_media
