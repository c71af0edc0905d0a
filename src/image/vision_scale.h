// Images for a vision model: their sizes, shrinking to a long edge of 1568
// pixels before they are sent, and mapping points the model gives in the
// shrunk image's pixels back to the source image's.
// Pure computations; CPU-heavy ones belong on the blocking pool. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace image {

inline constexpr uint32_t kVisionLongEdge = 1568;
inline constexpr int kVisionJpegQuality = 85;

struct VisionDims {
  double native_width = 0;
  double native_height = 0;
  double model_width = 0;
  double model_height = 0;

  // The point in source pixels; unchanged when the image was not shrunk.
  std::pair<double, double> to_native(double x, double y) const;
};

struct DownscaledImage {
  std::string bytes;  // JPEG for a JPEG source, else PNG
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
};

// Width and height of a decodable image with both sizes above 0.
std::optional<std::pair<uint32_t, uint32_t>> dims_from_image_bytes(std::string_view bytes);

// The image shrunk so its long edge is 1568 pixels; nothing when it is no
// larger already, or cannot be decoded or encoded (send the source then).
std::optional<DownscaledImage> downscale_image_bytes_for_vision(std::string_view bytes);

// The size the long edge rule gives for a source size (each side at least 1).
std::pair<uint32_t, uint32_t> vision_target_size(uint32_t width, uint32_t height);

}  // namespace image
