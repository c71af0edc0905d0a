// MediaPort: the tool-media operations that tools below the tool-media layer
// need (taking images out of outputs, writing hybrid text-and-image outputs,
// stripping images, reading MCP content). The tool-media layer fills one
// (agent/tool_media/media_port.h) and the runner hands it to the families
// that render images. Plain value of functions, each safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace agent::tools {

// One image taken out of a tool output.
struct MediaImage {
  std::string data;                 // base64
  std::optional<std::string> path;  // its stored tool-media file
  std::string mime_type;
  bool operator==(const MediaImage&) const = default;
};

struct MediaImages {
  std::string text;  // the output without its images
  std::vector<MediaImage> images;
};

struct MediaPort {
  std::function<MediaImages(std::string_view output)> take_images;
  // The compact JSON of the value alone when there are no images.
  std::function<std::string(base::Json value, const std::vector<MediaImage>& images)> build_from_images;
  // images: (base64 data, MIME type) pairs.
  std::function<std::string(base::Json value, const std::vector<std::pair<std::string, std::string>>& images)>
      build_hybrid;
  std::function<std::string(std::string_view output)> strip_images;
  std::function<std::string(const std::vector<base::Json>& content)> content_to_text;
};

}  // namespace agent::tools
