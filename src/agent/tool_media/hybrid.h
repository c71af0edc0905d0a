// Writing hybrid tool outputs (a tool's result paired with references to
// stored image files) and taking images out again: the MCP content reader,
// note appending, the media test, image-key scrubbing, image stripping and
// the storage form every stored or replayed tool output takes.
// Synchronous, with blocking file I/O through the store; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tool_media/types.h"
#include "base/json.h"

namespace agent::tool_media {

std::string finalize_hybrid_tool_output(base::Json response, std::vector<base::Json> parts,
                                        const std::vector<std::string>& paths);

// images: (base64 data or a data URL, MIME text) pairs.
std::string build_hybrid_tool_output(base::Json response,
                                     const std::vector<std::pair<std::string, std::string>>& images);
std::string build_hybrid_from_image_parts(base::Json response, const std::vector<ToolImagePart>& parts);

std::string mcp_content_to_tool_text(const std::vector<base::Json>& items);

std::string append_tool_notes(std::string_view text, std::string_view notes);
bool text_looks_like_media(std::string_view text);

bool scrub_image_keys(base::Json& value);
std::string scrub_image_metadata_from_text(std::string_view text);

std::string strip_images_from_tool_output(std::string_view text);
std::string sanitize_tool_output_for_storage(std::string_view text);
// The same, handing the text itself back when it needs no change.
std::string sanitize_owned_tool_output_for_storage(std::string text);

}  // namespace agent::tool_media
