#include "image/image_codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "image/triangle_scaler.h"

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

// Where a row decoder (JPEG, PNG) puts the rows of one image, from the top.
// Its methods are called between the codec library's calls, never from
// inside them, so a library fault that jumps back to the decoder's setjmp
// never skips a frame of the sink's.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The size the rows will be shrunk to, when the decoder may hand them over
  // already reduced (no smaller than twice that size).
  virtual std::optional<std::pair<uint32_t, uint32_t>> reduce_to() const { return std::nullopt; }
  // The size and kind of the rows to come: once, before the first.
  virtual void begin(uint32_t width, uint32_t height, bool has_alpha) = 0;
  // Where row `y` (width * 4 bytes of RGBA) goes; `row_done` follows once it
  // is written.
  virtual uint8_t* row(uint32_t y) = 0;
  virtual void row_done(uint32_t y) = 0;
  // The whole image's pixels when the sink keeps them all (rows may then be
  // written in any order, without row_done), else null.
  virtual uint8_t* whole() { return nullptr; }
};

// Keeps every row: the decoded image itself.
class ImageSink : public RowSink {
 public:
  explicit ImageSink(RgbaImage& image) : image_(image) {}
  void begin(uint32_t width, uint32_t height, bool has_alpha) override {
    image_.width = width;
    image_.height = height;
    image_.has_alpha = has_alpha;
    image_.rgba.resize(static_cast<size_t>(width) * height * 4);
  }
  uint8_t* row(uint32_t y) override { return whole() + static_cast<size_t>(y) * image_.width * 4; }
  void row_done(uint32_t) override {}
  uint8_t* whole() override { return image_.rgba.data(); }

 private:
  RgbaImage& image_;
};

// Shrinks the rows as they come, through one row buffer.
class ScalingSink : public RowSink {
 public:
  ScalingSink(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  std::optional<std::pair<uint32_t, uint32_t>> reduce_to() const override { return std::pair{width_, height_}; }
  void begin(uint32_t width, uint32_t height, bool has_alpha) override {
    scaler_.emplace(width, height, width_, height_);
    row_.resize(static_cast<size_t>(width) * 4);
    has_alpha_ = has_alpha;
  }
  uint8_t* row(uint32_t) override { return row_.data(); }
  void row_done(uint32_t) override { scaler_->add_row(row_.data()); }

  RgbaImage finish() && { return std::move(*scaler_).finish(has_alpha_); }

 private:
  uint32_t width_;
  uint32_t height_;
  std::optional<TriangleScaler> scaler_;
  std::vector<uint8_t> row_;
  bool has_alpha_ = false;
};

// --- JPEG ---

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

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

// libjpeg decodes at M/8 of the full size, for M from 1 to 8, by a smaller
// inverse DCT on each block: far less work than decoding the whole image and
// averaging it down. It stops at twice the target size, so that the exact
// triangle resize after it still does a good part of the shrink and the
// result stays close to shrinking the full decode.
constexpr uint32_t kJpegScaleDenominator = 8;
constexpr uint64_t kJpegReductionGap = 2;

uint32_t jpeg_scale_numerator(uint64_t width, uint64_t height, std::pair<uint32_t, uint32_t> target) {
  const auto reaches = [](uint64_t side, uint64_t m, uint64_t wanted) {
    return (side * m + kJpegScaleDenominator - 1) / kJpegScaleDenominator >= wanted * kJpegReductionGap;
  };
  for (uint32_t m = 1; m < kJpegScaleDenominator; ++m) {
    if (reaches(width, m, target.first) && reaches(height, m, target.second)) return m;
  }
  return kJpegScaleDenominator;
}

// The header's size into `size`; the pixels, when there is a sink, into it.
// Only plain data lives across the setjmp; the caller owns the sink.
bool decode_jpeg_into(std::string_view bytes, DecodeBudget& budget, std::pair<uint32_t, uint32_t>& size,
                      RowSink* sink) {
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
  size = {info.image_width, info.image_height};
  // An image is judged by its full decode even when it is read reduced, so
  // that it is refused or taken the same way whatever is done with it.
  if (sink == nullptr || !budget.reserve(pixel_count(info.image_width, info.image_height), kRgbaBytes)) {
    jpeg_destroy_decompress(&info);
    return sink == nullptr && info.image_width != 0 && info.image_height != 0;
  }
  info.out_color_space = JCS_EXT_RGBA;
  if (const auto target = sink->reduce_to()) {
    info.scale_num = jpeg_scale_numerator(info.image_width, info.image_height, *target);
    info.scale_denom = kJpegScaleDenominator;
  }
  // A progressive or multi-scan stream keeps every coefficient of the image
  // in libjpeg's own arrays; they get what the output leaves, and past that
  // libjpeg would need a backing store, which it lacks, so the decode fails.
  // (0 would mean no limit at all.)
  info.mem->max_memory_to_use = static_cast<long>(std::max<uint64_t>(1, budget.left()));
  jpeg_start_decompress(&info);
  sink->begin(info.output_width, info.output_height, false);
  while (info.output_scanline < info.output_height) {
    const uint32_t y = info.output_scanline;
    JSAMPROW row = sink->row(y);
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      jpeg_destroy_decompress(&info);
      return false;
    }
    sink->row_done(y);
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

// The file as libpng reads it: without the ancillary chunks that carry no
// pixels (texts, EXIF, suggested palettes, times...), which libpng would
// inflate and keep, every one of them, while it reads the header, up to 8 MB
// each and a thousand of them, outside any pixel limit. They are stepped over
// as libpng asks for bytes, so nothing of the file is copied. A chunk that
// runs past the end, and everything from IEND on, is left to libpng as it is.
struct PngSource {
  std::string_view bytes;
  size_t at = 0;
  size_t chunk_left = 0;    // bytes of the chunk being read still to hand over
  bool rest_as_is = false;  // a chunk past the end, or IEND, was reached

  // At a chunk boundary: steps over dropped chunks to the next one kept.
  void next_chunk() {
    while (bytes.size() - at >= kPngChunkFrameBytes) {
      const uint32_t length = big_endian32(bytes, at);
      if (length > kPngMaxChunkLength || length > bytes.size() - at - kPngChunkFrameBytes) break;
      const std::string_view type = bytes.substr(at + 4, 4);
      if (type == "IEND") break;
      if (png_chunk_read(type)) {
        chunk_left = kPngChunkFrameBytes + length;
        return;
      }
      at += kPngChunkFrameBytes + length;
    }
    rest_as_is = true;
  }

  // How many of the next `wanted` bytes can be handed over in one piece.
  size_t piece(size_t wanted) {
    if (at < kPngSignatureBytes) return std::min(wanted, kPngSignatureBytes - at);
    if (!rest_as_is && chunk_left == 0) next_chunk();
    if (rest_as_is) return std::min(wanted, bytes.size() - at);
    const size_t n = std::min(wanted, chunk_left);
    chunk_left -= n;
    return n;
  }
};

void png_read_source(png_structp png, png_bytep out, size_t wanted) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  while (wanted > 0) {
    const size_t n = source->piece(wanted);
    if (n == 0) png_error(png, "read beyond end of data");
    std::memcpy(out, source->bytes.data() + source->at, n);
    source->at += n;
    out += n;
    wanted -= n;
  }
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_no_warning(png_structp, png_const_charp) {}

// libpng's read state; destroyed by whoever holds it, so that no frame that
// a fault jumps over owns it.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The header into `size` and `has_alpha`, and, unless `header_only`, the
// transforms to 8-bit RGBA set up. They are the ones libpng's simplified
// reader sets for that format, so pixels come out as it gives them: palettes
// and tRNS expanded to alpha, grey to RGB, gamma corrected to sRGB (a 16-bit
// file without gAMA taken as linear), 16 bits scaled to 8, opaque alpha added.
// Only plain data lives across the setjmp.
bool png_start(PngReader& reader, std::pair<uint32_t, uint32_t>& size, bool& has_alpha, int& passes, bool header_only) {
  png_structp png = reader.png;
  png_infop info = reader.info;
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, &reader.source, png_read_source);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  size = {png_get_image_width(png, info), png_get_image_height(png, info)};
  const int color = png_get_color_type(png, info);
  const bool sixteen = png_get_bit_depth(png, info) == 16;
  png_bytep trans = nullptr;
  int trans_count = 0;
  png_color_16p trans_color = nullptr;
  const bool transparent = png_get_tRNS(png, info, &trans, &trans_count, &trans_color) != 0 && trans_count > 0;
  has_alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || transparent;
  if (header_only) return size.first != 0 && size.second != 0;

  png_set_expand(png);
  if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, sixteen ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (sixteen) png_set_scale_16(png);
  if (!has_alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  passes = png_set_interlace_handling(png);  // 1 unless interlaced
  png_read_update_info(png, info);
  return png_get_rowbytes(png, info) == static_cast<size_t>(size.first) * 4;
}

// Every row into the sink. An interlaced image is only whole once its last
// pass is read: its rows go to `held`, the size of the image, unless the sink
// keeps the whole image itself. Only plain data lives across the setjmp; the
// caller owns the sink and `held`.
bool png_read_rows(PngReader& reader, uint32_t width, uint32_t height, int passes, RowSink& sink,
                   std::vector<uint8_t>& held) {
  png_structp png = reader.png;
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const size_t stride = static_cast<size_t>(width) * 4;
  if (passes == 1) {
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, sink.row(y), nullptr);
      sink.row_done(y);
    }
    return true;
  }
  uint8_t* whole = sink.whole();
  if (whole == nullptr) {
    held.resize(stride * height);
    whole = held.data();
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; ++y) png_read_row(png, whole + y * stride, nullptr);
  }
  if (whole == sink.whole()) return true;
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(sink.row(y), whole + y * stride, stride);
    sink.row_done(y);
  }
  return true;
}

bool decode_png_into(std::string_view bytes, DecodeBudget& budget, std::pair<uint32_t, uint32_t>& size, bool& has_alpha,
                     RowSink* sink) {
  if (bytes.size() < kPngSignatureBytes) return false;
  if (sink != nullptr) {
    const auto header = png_header_size(bytes);
    if (!header || !budget.reserve(pixel_count(header->first, header->second), kRgbaBytes)) return false;
  }
  PngReader reader;
  reader.source.bytes = bytes;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_no_warning);
  if (reader.png == nullptr) return false;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return false;
  int passes = 1;
  if (!png_start(reader, size, has_alpha, passes, sink == nullptr)) return false;
  if (sink == nullptr) return true;
  sink->begin(size.first, size.second, has_alpha);
  std::vector<uint8_t> held;
  return png_read_rows(reader, size.first, size.second, passes, *sink, held);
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

// The decoded image, or with `header_only` its size alone.
bool decode_into(std::string_view bytes, DecodeBudget& budget, RgbaImage& out, bool header_only) {
  const auto format = sniff_image_format(bytes);
  if (!format) return false;
  ImageSink sink(out);
  RowSink* pixels = header_only ? nullptr : &sink;
  std::pair<uint32_t, uint32_t> size;
  bool ok = false;
  switch (*format) {
    case ImageFormat::Jpeg: ok = decode_jpeg_into(bytes, budget, size, pixels); break;
    case ImageFormat::Png: ok = decode_png_into(bytes, budget, size, out.has_alpha, pixels); break;
    case ImageFormat::Webp: return decode_webp_into(bytes, budget, out, header_only);
    case ImageFormat::Gif: return decode_gif_into(bytes, budget, out, header_only);
  }
  if (ok && header_only) std::tie(out.width, out.height) = size;
  return ok;
}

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

std::optional<RgbaImage> decode_image_resized(std::string_view bytes, uint32_t width, uint32_t height,
                                              size_t memory_limit) {
  const auto format = sniff_image_format(bytes);
  if (!format || width == 0 || height == 0) return std::nullopt;
  if (*format == ImageFormat::Webp || *format == ImageFormat::Gif) {
    const auto image = decode_image(bytes, memory_limit);
    if (!image) return std::nullopt;
    return resize_triangle(*image, width, height);
  }
  DecodeBudget budget(memory_limit);
  ScalingSink sink(width, height);
  std::pair<uint32_t, uint32_t> size;
  bool has_alpha = false;
  const bool ok = *format == ImageFormat::Jpeg ? decode_jpeg_into(bytes, budget, size, &sink)
                                               : decode_png_into(bytes, budget, size, has_alpha, &sink);
  if (!ok || size.first == 0 || size.second == 0) return std::nullopt;
  return std::move(sink).finish();
}

RgbaImage resize_triangle(const RgbaImage& image, uint32_t width, uint32_t height) {
  TriangleScaler scaler(image.width, image.height, width, height);
  for (uint32_t y = 0; y < image.height; ++y)
    scaler.add_row(image.rgba.data() + static_cast<size_t>(y) * image.width * 4);
  return std::move(scaler).finish(image.has_alpha);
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
