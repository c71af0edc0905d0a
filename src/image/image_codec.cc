#include "image/image_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

namespace image {

namespace {

// What one decode may still take. Every buffer that a decoder holds for the
// image, ours or its library's, is reserved here before it is taken, so that
// the per-image limit covers the whole decode and not only the output.
class DecodeBudget {
 public:
  explicit DecodeBudget(size_t limit) : left_(limit) {}

  // Takes `count` items of `size` bytes; false, with nothing taken, when that
  // is more than is left.
  bool reserve(uint64_t count, uint64_t size) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

constexpr uint64_t kRgbaBytes = 4;

// Two 32-bit sides never overflow 64 bits.
uint64_t pixel_count(uint64_t width, uint64_t height) { return width * height; }

// --- JPEG ---

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// A truncated stream is only a warning to libjpeg, which fills the rest with
// grey; we count it as the fault it is.
void jpeg_quiet(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(info);
}
void jpeg_no_message(j_common_ptr) {}

// Faults jump back to the caller's setjmp; no message is printed.
jpeg_error_mgr* quiet_errors(JpegError& error) {
  jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_quiet;
  error.mgr.output_message = jpeg_no_message;
  return &error.mgr;
}

// Only plain data lives across the setjmp; the caller owns the output.
bool decode_jpeg_into(std::string_view bytes, DecodeBudget& budget, RgbaImage& out, bool header_only) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = quiet_errors(error);
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  out.width = info.image_width;
  out.height = info.image_height;
  out.has_alpha = false;
  if (header_only || !budget.reserve(pixel_count(out.width, out.height), kRgbaBytes)) {
    jpeg_destroy_decompress(&info);
    return header_only && out.width != 0 && out.height != 0;
  }
  info.out_color_space = JCS_EXT_RGBA;
  // A progressive or multi-scan stream keeps every coefficient of the image
  // in libjpeg's own arrays; they get what the output leaves, and past that
  // libjpeg would need a backing store, which it lacks, so the decode fails.
  // (0 would mean no limit at all.)
  info.mem->max_memory_to_use = static_cast<long>(std::max<uint64_t>(1, budget.left()));
  jpeg_start_decompress(&info);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// --- PNG ---

constexpr size_t kPngSignatureBytes = 8;
constexpr size_t kPngChunkFrameBytes = 12;  // length, type and CRC
constexpr uint32_t kPngMaxChunkLength = 0x7FFF'FFFF;

uint32_t big_endian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Width and height from IHDR, which must be the first chunk, read before
// libpng allocates anything.
std::optional<std::pair<uint32_t, uint32_t>> png_header_size(std::string_view bytes) {
  constexpr size_t kIhdrLength = 13;
  if (bytes.size() < kPngSignatureBytes + kPngChunkFrameBytes + kIhdrLength) return std::nullopt;
  if (big_endian32(bytes, 8) != kIhdrLength || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return std::pair{big_endian32(bytes, 16), big_endian32(bytes, 20)};
}

// Critical chunks (an upper-case first letter) and the ancillary ones that
// the simplified reader turns into pixels.
bool png_chunk_read(std::string_view type) {
  if ((static_cast<unsigned char>(type[0]) & 0x20) == 0) return true;
  for (const std::string_view used : {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT"}) {
    if (type == used) return true;
  }
  return false;
}

// The file without the ancillary chunks that carry no pixels (texts, EXIF,
// suggested palettes, times...): libpng would inflate and keep every
// one of them while it reads the header, up to 8 MB each and a thousand of
// them, outside any pixel limit. `bytes` itself when there is none to drop;
// a chunk that runs past the end, or follows IEND, is left to libpng.
std::string_view png_pixel_chunks(std::string_view bytes, std::string& kept) {
  size_t at = kPngSignatureBytes;
  size_t copied = 0;  // bytes before this are in `kept`, once a chunk is dropped
  bool dropped = false;
  while (bytes.size() - at >= kPngChunkFrameBytes) {
    const uint32_t length = big_endian32(bytes, at);
    if (length > kPngMaxChunkLength || length > bytes.size() - at - kPngChunkFrameBytes) break;
    const std::string_view type = bytes.substr(at + 4, 4);
    const size_t end = at + kPngChunkFrameBytes + length;
    if (!png_chunk_read(type)) {
      if (!dropped) kept.reserve(bytes.size());
      dropped = true;
      kept.append(bytes.substr(copied, at - copied));
      copied = end;
    }
    at = end;
    if (type == "IEND") break;
  }
  if (!dropped) return bytes;
  kept.append(bytes.substr(copied));
  return kept;
}

bool decode_png_into(std::string_view bytes, DecodeBudget& budget, RgbaImage& out, bool header_only) {
  if (bytes.size() < kPngSignatureBytes) return false;
  if (!header_only) {
    const auto size = png_header_size(bytes);
    if (!size || !budget.reserve(pixel_count(size->first, size->second), kRgbaBytes)) return false;
  }
  std::string kept;
  const std::string_view read = png_pixel_chunks(bytes, kept);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, read.data(), read.size())) return false;
  out.width = image.width;
  out.height = image.height;
  out.has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  if (header_only) {
    png_image_free(&image);
    return out.width != 0 && out.height != 0;
  }
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

// --- WebP ---

// What libwebp holds beside the output, per pixel: a lossless stream is
// decoded whole into 32-bit ARGB words first (its back-references reach
// anywhere above); the alpha of a lossy one is a plane of a byte a pixel,
// itself decoded by the lossless codec.
constexpr uint64_t kWebpLosslessBytes = 4;
constexpr uint64_t kWebpLossyAlphaBytes = 1 + 4;
constexpr int kWebpFormatLossy = 1;
constexpr int kWebpFormatLossless = 2;

bool decode_webp_into(std::string_view bytes, DecodeBudget& budget, RgbaImage& out, bool header_only) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK) {
    return false;
  }
  if (features.width <= 0 || features.height <= 0) return false;
  out.width = static_cast<uint32_t>(features.width);
  out.height = static_cast<uint32_t>(features.height);
  out.has_alpha = features.has_alpha != 0;
  if (header_only) return true;
  const uint64_t pixels = pixel_count(out.width, out.height);
  uint64_t working = 0;
  if (features.format == kWebpFormatLossless) working = kWebpLosslessBytes;
  if (features.format == kWebpFormatLossy && features.has_alpha) working = kWebpLossyAlphaBytes;
  if (!budget.reserve(pixels, kRgbaBytes + working)) return false;
  out.rgba.resize(static_cast<size_t>(pixels) * 4);
  return WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.rgba.data(),
                            out.rgba.size(), static_cast<int>(out.width * 4)) != nullptr;
}

// --- GIF ---

struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};

int gif_read(GifFileType* file, GifByteType* buffer, int wanted) {
  auto* source = static_cast<GifSource*>(file->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(0, wanted)), source->bytes.size() - source->at);
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

// Reads the records up to the first frame's descriptor; the graphic control
// block among them says which colour index is transparent.
bool gif_seek_first_frame(GifFileType* file, GraphicsControlBlock& control) {
  bool have_control = false;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(file, &record) != GIF_OK) return false;
    if (record == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(file) == GIF_OK;
    if (record != EXTENSION_RECORD_TYPE) return false;  // the trailer: no frame at all
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(file, &code, &block) != GIF_OK) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && !have_control) {
      // A malformed one leaves `control` as it was: nothing transparent.
      have_control = DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(file, &block) != GIF_OK) return false;
    }
  }
}

// The first frame only, drawn on a transparent screen. It is read record by
// record and line by line, and nothing after it is read: an animation costs
// what its first frame does, however many frames follow (DGifSlurp would
// hold every frame's pixels).
bool decode_gif_into(std::string_view bytes, DecodeBudget& budget, RgbaImage& out, bool header_only) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* file = DGifOpen(&source, gif_read, &error);
  if (file == nullptr) return false;
  struct Closer {
    GifFileType* f;
    ~Closer() {
      int e = 0;
      DGifCloseFile(f, &e);
    }
  } closer{file};
  out.width = static_cast<uint32_t>(std::max(0, file->SWidth));
  out.height = static_cast<uint32_t>(std::max(0, file->SHeight));
  if (header_only) return out.width != 0 && out.height != 0;
  if (out.width == 0 || out.height == 0) return false;
  if (!budget.reserve(pixel_count(out.width, out.height), kRgbaBytes)) return false;

  GraphicsControlBlock control{};
  control.TransparentColor = NO_TRANSPARENT_COLOR;
  if (!gif_seek_first_frame(file, control)) return false;
  const GifImageDesc& frame = file->Image;
  const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : file->SColorMap;
  if (colors == nullptr) return false;
  // Offsets and sides are 16-bit and unsigned, so none of this overflows.
  const int64_t left = frame.Left;
  const int64_t top = frame.Top;
  const int64_t width = frame.Width;
  const int64_t height = frame.Height;
  // A frame that reaches past the screen is decoded whole and clipped. Its
  // pixels count as if held, so that a descriptor far larger than its screen
  // cannot buy decoding work without bound.
  const bool inside = left + width <= out.width && top + height <= out.height;
  if (!inside && !budget.reserve(pixel_count(width, height), kRgbaBytes)) return false;

  out.has_alpha = true;
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  if (width == 0 || height == 0) return true;  // nothing drawn
  std::vector<GifPixelType> line(static_cast<size_t>(width));
  const int64_t end_x = std::min<int64_t>(width, int64_t{out.width} - left);  // 0 or less: off the screen
  const auto draw = [&](int64_t y) {
    const int64_t dy = top + y;
    if (dy >= out.height) return;
    uint8_t* row = out.rgba.data() + static_cast<size_t>(dy) * out.width * 4;
    for (int64_t x = 0; x < end_x; ++x) {
      const int index = line[static_cast<size_t>(x)];
      if (index == control.TransparentColor || index >= colors->ColorCount) continue;
      const GifColorType c = colors->Colors[index];
      uint8_t* p = row + static_cast<size_t>(left + x) * 4;
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  };
  const auto read_row = [&](int64_t y) {
    if (DGifGetLine(file, line.data(), static_cast<int>(width)) != GIF_OK) return false;
    draw(y);
    return true;
  };
  if (frame.Interlace) {
    // Rows 0, 8, 16...; then 4, 12...; then 2, 6...; then the odd ones.
    constexpr int64_t kFirst[] = {0, 4, 2, 1};
    constexpr int64_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int64_t y = kFirst[pass]; y < height; y += kStep[pass]) {
        if (!read_row(y)) return false;
      }
    }
  } else {
    for (int64_t y = 0; y < height; ++y) {
      if (!read_row(y)) return false;
    }
  }
  return true;
}

bool decode_into(std::string_view bytes, DecodeBudget& budget, RgbaImage& out, bool header_only) {
  const auto format = sniff_image_format(bytes);
  if (!format) return false;
  switch (*format) {
    case ImageFormat::Jpeg:
      return decode_jpeg_into(bytes, budget, out, header_only);
    case ImageFormat::Png:
      return decode_png_into(bytes, budget, out, header_only);
    case ImageFormat::Webp:
      return decode_webp_into(bytes, budget, out, header_only);
    case ImageFormat::Gif:
      return decode_gif_into(bytes, budget, out, header_only);
  }
  return false;
}

// One axis of the triangle filter: for each output index, the first source
// index and the normalised weights of the source pixels it averages.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // `span` weights per output index
  uint32_t span = 0;
};

Taps triangle_taps(uint32_t source, uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(1.0, ratio);  // the filter widens only when shrinking
  const double support = scale;               // the triangle's radius is 1 source pixel times the scale
  Taps taps;
  taps.span = static_cast<uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(static_cast<size_t>(target) * taps.span, 0.0f);
  for (uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
    const auto lo = static_cast<int64_t>(std::floor(center - support));
    const auto hi = static_cast<int64_t>(std::ceil(center + support));
    const int64_t begin = std::clamp<int64_t>(lo, 0, source - 1);
    const int64_t end = std::clamp<int64_t>(hi, begin + 1, source);
    double total = 0;
    uint32_t n = 0;
    float* w = &taps.weights[static_cast<size_t>(i) * taps.span];
    for (int64_t s = begin; s < end && n < taps.span; ++s, ++n) {
      const double distance = std::abs((s + 0.5 - center) / scale);
      const double value = std::max(0.0, 1.0 - distance);
      w[n] = static_cast<float>(value);
      total += value;
    }
    if (total <= 0) {
      // The centre falls between taps of zero weight: take the nearest pixel.
      n = 1;
      w[0] = 1.0f;
      total = 1.0;
    }
    for (uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / total);
    taps.first[i] = static_cast<uint32_t>(begin);
    taps.count[i] = n;
  }
  return taps;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view b) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return ImageFormat::Jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return ImageFormat::Gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  return std::nullopt;
}

std::optional<RgbaImage> decode_image(std::string_view bytes, size_t memory_limit) {
  RgbaImage image;
  DecodeBudget budget(memory_limit);
  if (!decode_into(bytes, budget, image, false)) return std::nullopt;
  if (image.width == 0 || image.height == 0) return std::nullopt;
  return image;
}

std::optional<std::pair<uint32_t, uint32_t>> image_size(std::string_view bytes) {
  RgbaImage image;
  DecodeBudget budget(kDecodeMemoryLimit);  // unused: no pixels are decoded
  if (!decode_into(bytes, budget, image, true)) return std::nullopt;
  return std::pair{image.width, image.height};
}

RgbaImage resize_triangle(const RgbaImage& image, uint32_t width, uint32_t height) {
  const Taps across = triangle_taps(image.width, width);
  const Taps down = triangle_taps(image.height, height);
  // Horizontal pass into floats (width x source height), then vertical.
  std::vector<float> middle(static_cast<size_t>(width) * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.rgba.data() + static_cast<size_t>(y) * image.width * 4;
    float* out = middle.data() + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const float* w = &across.weights[static_cast<size_t>(x) * across.span];
      const uint8_t* p = row + static_cast<size_t>(across.first[x]) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      out[x * 4] = r;
      out[x * 4 + 1] = g;
      out[x * 4 + 2] = b;
      out[x * 4 + 3] = a;
    }
  }
  RgbaImage result;
  result.width = width;
  result.height = height;
  result.has_alpha = image.has_alpha;
  result.rgba.resize(static_cast<size_t>(width) * height * 4);
  std::vector<float> sum(static_cast<size_t>(width) * 4);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = &down.weights[static_cast<size_t>(y) * down.span];
    for (uint32_t k = 0; k < down.count[y]; ++k) {
      const float* row = middle.data() + static_cast<size_t>(down.first[y] + k) * width * 4;
      const float weight = w[k];
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += weight * row[i];
    }
    uint8_t* out = result.rgba.data() + static_cast<size_t>(y) * width * 4;
    for (size_t i = 0; i < sum.size(); ++i) out[i] = to_byte(sum[i]);
  }
  return result;
}

namespace {

struct JpegSink {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~JpegSink() { std::free(data); }
};

bool encode_jpeg_into(const RgbaImage& image, int quality, JpegSink& sink) {
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = quiet_errors(error);
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &sink.data, &sink.size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(image.rgba.data() + static_cast<size_t>(info.next_scanline) * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::optional<std::string> encode_jpeg(const RgbaImage& image, int quality) {
  JpegSink sink;
  if (!encode_jpeg_into(image, quality, sink)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sink.data), sink.size);
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

void png_flush_nothing(png_structp) {}

// Only plain data lives across the setjmp; the caller owns the output.
bool encode_png_into(const RgbaImage& image, const std::vector<png_bytep>& rows, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, png_append, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, image.has_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The model reads the image once: a quick deflate with the filter that
  // suits photographs beats the last few per cent of size.
  png_set_compression_level(png, 3);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_write_info(png, info);
  if (!image.has_alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // rows stay RGBA; the filler byte is dropped
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::string> encode_png(const RgbaImage& image) {
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.rgba.data() + static_cast<size_t>(y) * image.width * 4);
  }
  std::string out;
  out.reserve(static_cast<size_t>(image.width) * image.height);
  if (!encode_png_into(image, rows, out)) return std::nullopt;
  return out;
}

}  // namespace image
