#include "image/vision_scale.h"

#include <algorithm>
#include <cmath>

#include "image/image_codec.h"

namespace image {

std::pair<double, double> VisionDims::to_native(double x, double y) const {
  const bool shrunk = std::abs(native_width - model_width) > 0.5 || std::abs(native_height - model_height) > 0.5;
  if (!shrunk || model_width <= 0 || model_height <= 0) return {x, y};
  return {x * native_width / model_width, y * native_height / model_height};
}

std::optional<std::pair<uint32_t, uint32_t>> dims_from_image_bytes(std::string_view bytes) {
  // The whole image is decoded, so a file with a sound header but broken
  // pixels has no size either.
  const auto image = decode_image(bytes);
  if (!image) return std::nullopt;
  return std::pair{image->width, image->height};
}

std::pair<uint32_t, uint32_t> vision_target_size(uint32_t width, uint32_t height) {
  const double scale = static_cast<double>(kVisionLongEdge) / std::max(width, height);
  const auto side = [&](uint32_t v) {
    const double scaled = std::round(v * scale);  // halves away from zero
    return static_cast<uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

std::optional<DownscaledImage> downscale_image_bytes_for_vision(std::string_view bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return std::nullopt;
  // A look at the header first, so that an image already small enough is
  // passed on without decoding its pixels.
  const auto size = image_size(bytes);
  if (!size || size->first == 0 || size->second == 0) return std::nullopt;
  if (std::max(size->first, size->second) <= kVisionLongEdge) return std::nullopt;
  const auto [width, height] = vision_target_size(size->first, size->second);
  if (width == 0 || height == 0 || (width == size->first && height == size->second)) return std::nullopt;
  // Decoded straight into the filter: neither the source's pixels nor a
  // copy of them at full height is held at once.
  const auto small = decode_image_resized(bytes, width, height);
  if (!small) return std::nullopt;
  const auto encoded = *format == ImageFormat::Jpeg ? encode_jpeg(*small, kVisionJpegQuality) : encode_png(*small);
  if (!encoded) return std::nullopt;
  return DownscaledImage{*encoded, width, height, size->first, size->second};
}

}  // namespace image
