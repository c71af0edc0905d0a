// Takes the images out of a tool output text: hybrid outputs and other JSON
// that names stored files, JSON fields of base64 image data, data URLs and
// bare base64 runs. What remains is the text the model may read, with each
// image replaced by a path or the "[image attached]" marker; each image is
// backed by a tool-media file where possible. Also the note merging of JSON
// tool responses and the user message that shows images to a vision model.
// Synchronous, with blocking file I/O through the store; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_media/types.h"
#include "base/json.h"
#include "llm/message.h"

namespace agent::tool_media {

inline constexpr std::string_view kImageMarker = "[image attached]";
inline constexpr std::string_view kToolImagesCaption =
    "[tool screenshot \u2014 visual input for the previous tool result]";

ParsedToolImages parse_tool_output_for_images(std::string_view text);
// The same reading when it finds at least one image; nothing otherwise (and
// no copy of the text is made).
std::optional<ParsedToolImages> tool_output_images(std::string_view text);

namespace parse {

std::optional<ParsedToolImages> parse_hybrid_json(const base::Json& value);
std::optional<ParsedToolImages> parse_legacy_browser_json(const base::Json& value);
std::optional<ParsedToolImages> parse_path_backed_tool_json(const base::Json& value);
std::optional<ParsedToolImages> strip_base64_fields_from_json(const base::Json& value);

std::optional<ParsedToolImages> parse_data_urls_in_text(std::string_view text);
std::optional<ParsedToolImages> parse_raw_image_b64_in_text(std::string_view text);
ParsedToolImages ensure_no_raw_b64_in_text(ParsedToolImages parsed);

std::optional<ToolImagePart> image_part_from_json_part(const base::Json& value);

// The untrimmed value of `key` when it is base64 image text: it begins, after
// trimming, with the PNG or JPEG signature and is at least 64 bytes long.
std::optional<std::string> image_b64_field(const base::Json& object, std::string_view key);

bool path_looks_like_tool_image(std::string_view path);

std::string merge_text_and_notes(std::string_view text, std::string_view notes);
base::Json merge_notes_into_response(base::Json value, std::string_view notes);

// An image item of a model message as a part (never stored, no path).
std::optional<ToolImagePart> image_to_tool_part(const llm::ImagePart& image);

// The caption, then each image shrunk for vision where that makes it smaller.
llm::Message user_message_with_tool_images(const std::vector<ToolImagePart>& parts);

}  // namespace parse

}  // namespace agent::tool_media
