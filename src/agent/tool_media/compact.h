// One tool result of the model history reduced to a single bounded text for
// a request that will not show its images, with the tool-media files it
// referred to, so the caller can delete what no later request will show.
// Pure apart from reading the store's directory; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "llm/message.h"

namespace agent::tool_media::compact {

inline constexpr const char* kImagesOnlyText =
    R"({"success":true,"image_attached":true,"note":"Screenshot was attached as visual input."})";

// Each text compacted to `limit` when the tool shows media, the text named
// tool-media files or looks like media; to `fallback_limit` otherwise.
std::pair<llm::ToolResultPart, std::vector<std::string>> compact_tool_result_and_collect_media(
    llm::ToolResultPart result, size_t limit, size_t fallback_limit, bool media_tool);

}  // namespace agent::tool_media::compact
