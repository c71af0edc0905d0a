// The message list a model really receives: for a model with image input the
// tool results of the latest turn get their images back, in a user message
// right after them; every other tool result is compacted to text and the
// tool-media files it named are deleted; a model without image input never
// receives an image. Runs on the loop, inside the run's tool-media binding
// (it may store images and deletes files; blocking file I/O on small files).
#pragma once

#include <vector>

#include "llm/message.h"
#include "llm/request.h"

namespace agent::tool_media::vision_model {

inline constexpr size_t kExpandedVisualLimit = 12'000;
inline constexpr size_t kPlainLimit = 65'536;
inline constexpr size_t kCompactedMediaLimit = 1'500;
inline constexpr const char* kImagesNoTextJson =
    R"({"success":true,"image_attached":true,"note":"Screenshot attached as visual input."})";

std::vector<llm::Message> expand_messages_for_vision_with(const std::vector<llm::Message>& messages, bool vision);

llm::CompletionRequest expand_completion_request_with(llm::CompletionRequest request, bool vision);

}  // namespace agent::tool_media::vision_model
