// Images in user messages: the media type a file name announces, reading a
// project file as a base64 image under the attachment size cap, and the user
// message that carries its text and the images it references.
// Blocking file reads: call from the blocking pool. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/message.h"

namespace agent::media {

enum class MediaType { Jpeg, Png, Gif, Webp, Heic, Heif, Svg };

inline constexpr uint64_t kMaxAttachmentBytes = 10'485'760;

std::string_view mime_of(MediaType type);

// By the file name's extension, compared in ASCII lower case; nothing for
// any other extension, none, or a name such as ".png".
std::optional<MediaType> image_media_type_for_path(const std::filesystem::path& path);

// The file `relative` beneath `root` as base64, or the error text ("not a
// regular file", "empty file", "too large (N bytes; max 10485760)", or the
// system's description). Links are followed only while they stay beneath
// the root, so a link planted in the project cannot attach a file outside it.
base::Result<std::string> load_image_base64(const std::filesystem::path& root, const std::filesystem::path& relative);

// A user message of `text` followed by an image part for each of `refs`
// (root-relative paths, each once) that names an image and can be read; one
// that cannot is left out with a warning.
llm::Message user_message_with_images(std::string text, const std::filesystem::path& root,
                                      const std::vector<std::string>& refs);

// The same for the "<<file:...>>" references of `text`; only `text` when the
// model takes no images or there is no root.
llm::Message user_message_with_images_if(std::string text, const std::optional<std::filesystem::path>& root,
                                         bool with_images);

}  // namespace agent::media
