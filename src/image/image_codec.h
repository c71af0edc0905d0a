// Image bytes in and out: format sniffing, decoding of JPEG, PNG, WebP and
// GIF (first frame) into 8-bit RGBA under a memory limit, resizing with a
// triangle (bilinear) filter, decoding and shrinking in one pass, and
// encoding as JPEG or PNG. The codecs are the system's libjpeg-turbo, libpng,
// libwebp and giflib.
// Pure functions over byte strings; CPU-heavy, so callers on the loop run them
// on the blocking pool. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image {

enum class ImageFormat { Jpeg, Png, Webp, Gif };

// The format that the leading bytes announce, if one we decode.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;     // the source carried an alpha channel
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Decoders refuse an image whose decode would need more than this.
inline constexpr size_t kDecodeMemoryLimit = 536'870'912;

// The decoded image (of a GIF, its first frame on the logical screen);
// nothing for an unknown format, a fault, a zero size, or an image whose
// decode needs more than `memory_limit` bytes: the output pixels and the
// whole-image buffers of the codec library together, judged from the headers
// before any of them is taken.
std::optional<RgbaImage> decode_image(std::string_view bytes, size_t memory_limit = kDecodeMemoryLimit);

// Width and height from the headers alone (no pixels decoded).
std::optional<std::pair<uint32_t, uint32_t>> image_size(std::string_view bytes);

// Resized to exactly width x height (each at least 1) with a triangle filter
// whose support widens with the reduction, so that a shrink averages every
// source pixel.
RgbaImage resize_triangle(const RgbaImage& image, uint32_t width, uint32_t height);

// The image decoded and resized to exactly width x height, as
// resize_triangle(decode_image(bytes)) gives it, on the same grounds for
// refusal, but without holding the decoded image where the format allows:
// PNG rows go into the filter as they are read (an interlaced PNG is still
// held whole), and a JPEG is decoded reduced by libjpeg's DCT scaling to no
// less than twice the target size before the filter, which makes its pixels
// differ slightly from a resize of the full decode.
std::optional<RgbaImage> decode_image_resized(std::string_view bytes, uint32_t width, uint32_t height,
                                              size_t memory_limit = kDecodeMemoryLimit);

// JPEG of the RGB channels (alpha dropped); nothing on an encoder fault.
std::optional<std::string> encode_jpeg(const RgbaImage& image, int quality);
// PNG, RGBA when the image has alpha, else RGB.
std::optional<std::string> encode_png(const RgbaImage& image);

}  // namespace image
