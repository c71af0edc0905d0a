// Real image files, made by ImageMagick (Debian's /usr/bin/convert), decoded
// and shrunk by our codecs; ImageMagick's own triangle resize is the oracle
// for the pixels.
#include "image/image_codec.h"

#include <gif_lib.h>
#include <png.h>
#include <sys/wait.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image/vision_scale.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace image {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConvert = "/usr/bin/convert";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kConvert)) {
      return test_support::skip_without("ImageMagick", std::string(kConvert) + " is missing; run scripts/setup");
    }
  }

  // A smooth picture with detail, so resampling errors show.
  fs::path make(const std::string& name, const std::string& size, const std::string& extra = "") {
    const fs::path out = dir_.path() / name;
    const std::string command = std::string(kConvert) + " -size " + size + " gradient:red-blue -swirl 90 " + extra +
                                " '" + out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  test_support::TempDir dir_;
};

TEST_F(ImageFiles, EveryFormatDecodesAndShrinksToTheVisionSize) {
  struct Case {
    const char* name;
    bool stays_jpeg;
  };
  for (const Case c : {Case{"a.jpg", true}, Case{"a.png", false}, Case{"a.webp", false}, Case{"a.gif", false}}) {
    const std::string bytes = read_bytes(make(c.name, "3000x2000"));
    const auto dims = dims_from_image_bytes(bytes);
    ASSERT_TRUE(dims.has_value()) << c.name;
    EXPECT_EQ(*dims, (std::pair<uint32_t, uint32_t>{3000, 2000})) << c.name;

    const auto small = downscale_image_bytes_for_vision(bytes);
    ASSERT_TRUE(small.has_value()) << c.name;
    EXPECT_EQ(small->width, 1568u);
    EXPECT_EQ(small->height, 1045u);
    EXPECT_EQ(small->source_width, 3000u);
    EXPECT_EQ(small->source_height, 2000u);
    EXPECT_EQ(sniff_image_format(small->bytes), c.stays_jpeg ? ImageFormat::Jpeg : ImageFormat::Png) << c.name;
    EXPECT_EQ(dims_from_image_bytes(small->bytes), (std::pair<uint32_t, uint32_t>{1568, 1045})) << c.name;
  }
}

TEST_F(ImageFiles, TargetSizesFollowTheLongEdgeRule) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  for (const Case c : {Case{3000, 2000, 1568, 1045}, Case{1568, 4000, 615, 1568}, Case{5000, 1, 1568, 1},
                       Case{4000, 3000, 1568, 1176}}) {
    EXPECT_EQ(vision_target_size(c.w, c.h), (std::pair{c.tw, c.th})) << c.w << "x" << c.h;
  }
  // At or below the limit there is nothing to do; the caller sends the source.
  EXPECT_FALSE(downscale_image_bytes_for_vision(read_bytes(make("square.png", "1568x1568"))).has_value());
  const auto thin = downscale_image_bytes_for_vision(read_bytes(make("thin.png", "5000x1")));
  ASSERT_TRUE(thin.has_value());
  EXPECT_EQ(std::pair(thin->width, thin->height), (std::pair<uint32_t, uint32_t>{1568, 1}));
}

TEST_F(ImageFiles, TransparencyKeepsPngWithAlpha) {
  const std::string bytes =
      read_bytes(make("alpha.png", "2000x1000", "-alpha set -channel A -evaluate set 50% +channel"));
  const auto small = downscale_image_bytes_for_vision(bytes);
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(sniff_image_format(small->bytes), ImageFormat::Png);
  const auto decoded = decode_image(small->bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->has_alpha);
  EXPECT_NEAR(decoded->rgba[3], 128, 2);
}

TEST_F(ImageFiles, PixelsMatchImageMagicksTriangleResize) {
  const fs::path source = make("oracle.png", "1800x1200");
  const fs::path expected = dir_.path() / "expected.png";
  const std::string command = std::string(kConvert) + " '" + source.string() +
                              "' -filter Triangle -resize 1568x1045! -depth 8 'PNG24:" + expected.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto ours = decode_image(downscale_image_bytes_for_vision(read_bytes(source))->bytes);
  const auto theirs = decode_image(read_bytes(expected));
  ASSERT_TRUE(ours && theirs);
  ASSERT_EQ(ours->rgba.size(), theirs->rgba.size());
  double total = 0;
  for (size_t i = 0; i < ours->rgba.size(); ++i) total += std::abs(int{ours->rgba[i]} - int{theirs->rgba[i]});
  EXPECT_LT(total / ours->rgba.size(), 1.5) << "mean difference per channel";
}

TEST_F(ImageFiles, TruncatedAndForeignBytesDoNotDecode) {
  for (const char* name : {"t.jpg", "t.png", "t.webp", "t.gif"}) {
    const std::string bytes = read_bytes(make(name, "2000x1500"));
    const std::string cut = bytes.substr(0, bytes.size() / 2);
    EXPECT_FALSE(decode_image(cut).has_value()) << name;
    EXPECT_FALSE(downscale_image_bytes_for_vision(cut).has_value()) << name;
    EXPECT_FALSE(dims_from_image_bytes(cut).has_value()) << name;
  }
  EXPECT_FALSE(decode_image("BM not an image we read").has_value());
  EXPECT_FALSE(sniff_image_format("").has_value());
}

std::string zlib_compressed(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  return out;
}

// PNG files built chunk by chunk, for headers and chunks that no encoder
// writes on request.
class PngBuilder {
 public:
  PngBuilder() : png_("\x89PNG\r\n\x1a\n", 8) {}

  PngBuilder& chunk(std::string_view type, std::string_view data) {
    be32(png_, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    png_ += body;
    be32(png_, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return *this;
  }
  // 8-bit RGBA.
  PngBuilder& header(uint32_t width, uint32_t height) {
    std::string data;
    be32(data, width);
    be32(data, height);
    data += std::string("\x08\x06\x00\x00\x00", 5);
    return chunk("IHDR", data);
  }
  // Rows of one colour (no filter).
  PngBuilder& pixels(uint32_t width, uint32_t height, const std::array<uint8_t, 4>& rgba) {
    std::string rows;
    for (uint32_t y = 0; y < height; ++y) {
      rows.push_back('\0');
      for (uint32_t x = 0; x < width; ++x) rows.append(reinterpret_cast<const char*>(rgba.data()), 4);
    }
    return chunk("IDAT", zlib_compressed(rows));
  }
  std::string end() {
    chunk("IEND", "");
    return png_;
  }

 private:
  static void be32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  std::string png_;
};

// A PNG that announces 20000 x 20000 pixels (1.6 GB decoded): refused from
// its header, before any pixel memory is taken.
std::string huge_png() {
  return PngBuilder().header(20000, 20000).chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)).end();
}

TEST(ImageLimits, AnImageOverTheMemoryLimitIsRefused) {
  const std::string png = huge_png();
  EXPECT_EQ(image_size(png), (std::pair<uint32_t, uint32_t>{20000, 20000}));
  EXPECT_FALSE(decode_image(png).has_value());
  EXPECT_FALSE(downscale_image_bytes_for_vision(png).has_value());
}

TEST_F(ImageFiles, TheLimitIsCheckedForEveryFormat) {
  for (const char* name : {"l.jpg", "l.png", "l.webp", "l.gif"}) {
    const std::string bytes = read_bytes(make(name, "100x100"));
    EXPECT_TRUE(decode_image(bytes, 100 * 100 * 4).has_value()) << name;
    EXPECT_FALSE(decode_image(bytes, 100 * 100 * 4 - 1).has_value()) << name;
  }
}

// A PNG file's chunks as (type, data), and back.
std::vector<std::pair<std::string, std::string>> png_chunks(std::string_view png) {
  std::vector<std::pair<std::string, std::string>> chunks;
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(at);
    chunks.emplace_back(std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length)));
    at += 12 + length;
  }
  return chunks;
}

std::string png_from_chunks(const std::vector<std::pair<std::string, std::string>>& chunks) {
  PngBuilder builder;
  for (const auto& [type, data] : chunks) {
    if (type != "IEND") builder.chunk(type, data);
  }
  return builder.end();
}

// The file with its colour-space chunks replaced by one gAMA of `gamma`
// (in units of 1/100000).
std::string with_gamma(std::string_view png, uint32_t gamma) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& chunk : png_chunks(png)) {
    if (chunk.first == "gAMA" || chunk.first == "sRGB" || chunk.first == "cHRM" || chunk.first == "iCCP") continue;
    out.push_back(chunk);
    if (chunk.first == "IHDR") {
      std::string value;
      for (int shift = 24; shift >= 0; shift -= 8) value.push_back(static_cast<char>((gamma >> shift) & 0xFF));
      out.emplace_back("gAMA", value);
    }
  }
  return png_from_chunks(out);
}

// The file with a tRNS chunk of `data` before its pixels.
std::string with_transparent(std::string_view png, std::string_view data) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& chunk : png_chunks(png)) {
    if (chunk.first == "IDAT" && out.back().first != "IDAT") out.emplace_back("tRNS", std::string(data));
    out.push_back(chunk);
  }
  return png_from_chunks(out);
}

// What libpng's simplified reader makes of a PNG: the oracle for the pixels
// of our row reader.
std::optional<std::vector<uint8_t>> simplified_read(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return std::nullopt;
  return rgba;
}

TEST_F(ImageFiles, EveryKindOfPngDecodesAsLibpngGivesItAndShrinksAsItsWholeDecodeDoes) {
  const fs::path base = make("kinds.png", "900x500", "-depth 8");
  // `options` end with the output's coder ("PNG24:"), if any.
  const auto variant = [&](const std::string& name, const std::string& options) {
    const fs::path out = dir_.path() / name;
    const size_t cut = options.ends_with(":") ? options.rfind(' ') + 1 : options.size();
    const std::string command = std::string(kConvert) + " '" + base.string() + "' " + options.substr(0, cut) + " '" +
                                options.substr(cut) + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_bytes(out);
  };
  const std::string rgb = variant("rgb.png", " PNG24:");
  const std::string grey = variant("grey.png", "-colorspace Gray -define png:color-type=0 -depth 8");
  struct Case {
    const char* name;
    std::string bytes;
    bool has_alpha;
  };
  const std::vector<Case> cases = {
      {"8-bit RGB", rgb, false},
      {"8-bit RGBA", variant("rgba.png", "-alpha set -channel A -fx 'i/w' +channel PNG32:"), true},
      {"8-bit grey", grey, false},
      {"8-bit grey with a transparent grey", with_transparent(grey, std::string("\0\x4c", 2)), true},
      {"8-bit RGB with a transparent colour", with_transparent(rgb, std::string("\0\xff\0\0\0\0", 6)), true},
      {"1-bit grey", variant("mono.png", "-monochrome"), false},
      {"grey and alpha",
       variant("ga.png", "-colorspace Gray -alpha set -channel A -fx 'j/h' +channel -define png:color-type=4"), true},
      {"a palette", variant("palette.png", "-colors 200 PNG8:"), false},
      {"a palette with a transparent entry", variant("ptrns.png", "-fuzz 20% -transparent red -colors 100 PNG8:"),
       true},
      {"16-bit RGB", variant("rgb16.png", "-depth 16 PNG48:"), false},
      {"16-bit RGBA", variant("rgba16.png", "-alpha set -channel A -fx 'i/w' +channel -depth 16 PNG64:"), true},
      {"16-bit RGB with no gamma (taken as linear)",
       variant("rgb16lin.png", "-depth 16 -define png:exclude-chunks=gAMA,cHRM,sRGB,iCCP PNG48:"), false},
      {"a file gamma of 1.0", with_gamma(rgb, 100000), false},
      {"a file gamma of 1/1.8", with_gamma(rgb, 55556), false},
      {"Adam7 interlaced", variant("interlaced.png", "-interlace PNG PNG24:"), false},
      {"Adam7 interlaced with alpha",
       variant("interlaced-alpha.png", "-alpha set -channel A -fx 'j/h' +channel -interlace PNG PNG32:"), true},
  };
  for (const Case& c : cases) {
    const auto expected = simplified_read(c.bytes);
    ASSERT_TRUE(expected.has_value()) << c.name;
    const auto image = decode_image(c.bytes);
    ASSERT_TRUE(image.has_value()) << c.name;
    EXPECT_EQ(image->has_alpha, c.has_alpha) << c.name;
    EXPECT_TRUE(image->rgba == *expected) << c.name;
    // Shrunk in one pass, and stretched, as the whole decode resizes.
    for (const auto& [width, height] :
         {std::pair<uint32_t, uint32_t>{301, 167}, std::pair<uint32_t, uint32_t>{1000, 601}}) {
      const auto resized = decode_image_resized(c.bytes, width, height);
      ASSERT_TRUE(resized.has_value()) << c.name;
      EXPECT_EQ(resized->has_alpha, c.has_alpha) << c.name;
      EXPECT_TRUE(resized->rgba == resize_triangle(*image, width, height).rgba) << c.name << " to " << width;
    }
  }
}

// Mean and largest difference per channel of two images of one size.
std::pair<double, int> difference(const RgbaImage& a, const RgbaImage& b) {
  double total = 0;
  int most = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    const int d = std::abs(int{a.rgba[i]} - int{b.rgba[i]});
    total += d;
    most = std::max(most, d);
  }
  return {total / static_cast<double>(a.rgba.size()), most};
}

TEST_F(ImageFiles, AJpegReducedOnDecodeShrinksCloseToItsWholeDecode) {
  struct Case {
    const char* size;
    const char* options;
    uint32_t width, height;
  };
  for (const Case& c : {Case{"4000x3000", "-quality 90", 1568, 1176}, Case{"3000x2000", "-quality 90", 1568, 1045},
                        Case{"6400x1000", "-sampling-factor 2x2 -quality 80", 1568, 245},
                        Case{"5000x3000", "-interlace JPEG -quality 90", 1568, 941}}) {
    // Noise for detail at every scale, where a reduction would show.
    const std::string bytes =
        read_bytes(make("reduced.jpg", c.size, std::string("-attenuate 0.3 +noise Gaussian ") + c.options));
    const auto whole = decode_image(bytes);
    const auto reduced = decode_image_resized(bytes, c.width, c.height);
    ASSERT_TRUE(whole && reduced) << c.size;
    const RgbaImage expected = resize_triangle(*whole, c.width, c.height);
    ASSERT_EQ(std::pair(reduced->width, reduced->height), std::pair(c.width, c.height));
    EXPECT_FALSE(reduced->has_alpha);
    const auto [mean, most] = difference(*reduced, expected);
    EXPECT_LT(mean, 0.25) << c.size;
    EXPECT_LE(most, 4) << c.size;
  }
}

// --- The memory of a decode ---

// Live heap bytes, counted through the sanitizer allocator's hooks, which see
// every allocation in the process: ours and the codec libraries' alike.
// Without the sanitizer there are no hooks and the tests that need them skip.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

class HeapPeak {
 public:
  static bool available() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
  }

  // The most heap bytes that were live at once while `run` ran, beyond those
  // live when it started.
  template <class Run>
  static int64_t during(Run&& run) {
    live_ = 0;
    peak_ = 0;
    counting_ = true;
    run();
    counting_ = false;
    return peak_;
  }

 private:
  static void on_malloc(const volatile void*, size_t size) {
    if (!counting_) return;
    const int64_t now = live_.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* pointer) {
    if (counting_) live_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)));
  }

  static inline std::atomic<bool> counting_{false};
  static inline std::atomic<int64_t> live_{0};
  static inline std::atomic<int64_t> peak_{0};
};

// GIF files written by giflib's encoder, frame by frame, on a screen with an
// 8-colour palette: pixel (x, y) of a frame is the palette index
// gif_index(x, y, seed). Records the encoder cannot be asked for (sizes past
// the screen's, zero sizes, long tails of data) are appended raw.
constexpr int kGifColours = 8;

int gif_index(int64_t x, int64_t y, int seed) { return static_cast<int>((x / 3 + y / 5 + seed) % kGifColours); }

GifColorType gif_colour(int index) {
  return GifColorType{static_cast<GifByteType>(index * 32), static_cast<GifByteType>(255 - index * 32),
                      static_cast<GifByteType>(index * 97 % 256)};
}

struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int seed = 0;
  bool interlace = false;
  int transparent = NO_TRANSPARENT_COLOR;
};

class GifWriter {
 public:
  GifWriter(int width, int height) {
    int error = 0;
    file_ = EGifOpen(&bytes_, append, &error);
    EGifSetGifVersion(file_, true);
    ColorMapObject* palette = GifMakeMapObject(kGifColours, nullptr);
    for (int i = 0; i < kGifColours; ++i) palette->Colors[i] = gif_colour(i);
    EXPECT_EQ(EGifPutScreenDesc(file_, width, height, 8, 0, palette), GIF_OK);
    GifFreeMapObject(palette);
  }
  ~GifWriter() { close(); }
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // The offset at which the frame's records begin.
  size_t frame(const GifFrame& f) {
    const size_t at = bytes_.size();
    if (f.transparent != NO_TRANSPARENT_COLOR) {
      GraphicsControlBlock control{};
      control.TransparentColor = f.transparent;
      GifByteType extension[4];
      const size_t n = EGifGCBToExtension(&control, extension);
      EXPECT_EQ(EGifPutExtension(file_, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), extension), GIF_OK);
    }
    EXPECT_EQ(EGifPutImageDesc(file_, f.left, f.top, f.width, f.height, f.interlace, nullptr), GIF_OK);
    std::vector<GifPixelType> line(static_cast<size_t>(f.width));
    const auto put = [&](int y) {
      for (int x = 0; x < f.width; ++x)
        line[static_cast<size_t>(x)] = static_cast<GifPixelType>(gif_index(x, y, f.seed));
      EXPECT_EQ(EGifPutLine(file_, line.data(), f.width), GIF_OK);
    };
    if (f.interlace) {
      for (const auto& [first, step] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 4}, std::pair{1, 2}}) {
        for (int y = first; y < f.height; y += step) put(y);
      }
    } else {
      for (int y = 0; y < f.height; ++y) put(y);
    }
    last_frame_ = at;
    return at;
  }

  // The last frame's records `times` more: a long animation for the price of
  // encoding one frame.
  void repeat_last(int times) {
    const std::string frame = bytes_.substr(last_frame_);
    for (int i = 0; i < times; ++i) bytes_ += frame;
  }

  // A frame record written by hand: its descriptor, then `codes` (an LZW
  // stream of 2-bit minimum code size) in data blocks.
  void raw_frame(int left, int top, int width, int height, std::string_view codes) {
    const auto le16 = [&](int v) {
      bytes_.push_back(static_cast<char>(v & 0xFF));
      bytes_.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    bytes_.push_back(',');
    le16(left);
    le16(top);
    le16(width);
    le16(height);
    bytes_.push_back('\0');  // no local palette, not interlaced
    bytes_.push_back('\x02');
    for (size_t at = 0; at < codes.size(); at += 255) {
      const std::string_view block = codes.substr(at, 255);
      bytes_.push_back(static_cast<char>(block.size()));
      bytes_ += block;
    }
    bytes_.push_back('\0');
  }

  std::string finish() {
    close();
    return bytes_;
  }

 private:
  static int append(GifFileType* file, const GifByteType* data, int size) {
    static_cast<std::string*>(file->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    return size;
  }
  void close() {
    if (file_ == nullptr) return;
    int error = 0;
    EGifCloseFile(file_, &error);  // writes the trailer
    file_ = nullptr;
  }

  std::string bytes_;
  GifFileType* file_ = nullptr;
  size_t last_frame_ = 0;
};

// LZW codes (clear, the index, end) of a one-pixel frame of colour index 3.
const std::string kOnePixelOfIndex3("\x5C\x01", 2);

// The screen that decoding `frame` alone gives: its pixels where it lies on
// the screen, transparent black everywhere else.
std::vector<uint8_t> screen_with(int width, int height, const GifFrame& frame) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 0);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const int dx = frame.left + x;
      const int dy = frame.top + y;
      const int index = gif_index(x, y, frame.seed);
      if (dx >= width || dy >= height || index == frame.transparent) continue;
      const GifColorType c = gif_colour(index);
      uint8_t* p = &rgba[(static_cast<size_t>(dy) * width + dx) * 4];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }
  return rgba;
}

TEST(DecodeMemory, ADecodeHoldsTheImageItShowsAndNoMore) {
  if (!HeapPeak::available()) GTEST_SKIP() << "needs the sanitizer allocator's hooks (the test preset)";
  constexpr int64_t kSlack = 1 << 20;  // the libraries' own state and our copies of small things

  // 250 frames of 2000 x 2000: the first frame is 16 MB on screen, all of
  // them a gigabyte.
  const GifFrame first{0, 0, 2000, 2000, 1};
  GifWriter animation(2000, 2000);
  animation.frame(first);
  animation.frame(GifFrame{0, 0, 2000, 2000, 6});
  animation.repeat_last(248);
  const std::string animated = animation.finish();

  // A frame descriptor of 30000 x 30000 on a screen of 16 x 16 pixels.
  GifWriter oversized(16, 16);
  oversized.raw_frame(0, 0, 30000, 30000, kOnePixelOfIndex3);
  const std::string overhanging = oversized.finish();

  // A 64 x 64 PNG behind 40 compressed text chunks that inflate to 7 MB each.
  const std::string text =
      "Comment" + std::string(1, '\0') + std::string(1, '\0') + zlib_compressed(std::string(7'000'000, 'x'));
  PngBuilder builder;
  builder.header(64, 64);
  for (int i = 0; i < 40; ++i) builder.chunk("zTXt", text);
  const std::string texts = builder.pixels(64, 64, {10, 20, 30, 255}).end();

  // The same pixels behind 20 MB of plain text chunks, which no reader
  // needs to copy.
  PngBuilder plain;
  plain.header(64, 64);
  for (int i = 0; i < 20; ++i) plain.chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(1'000'000, 'y'));
  const std::string plain_texts = plain.pixels(64, 64, {10, 20, 30, 255}).end();

  struct Case {
    const char* name;
    const std::string& bytes;
    int64_t image_bytes;  // the decoded image; 0 when it is refused
  };
  for (const Case& c : {Case{"an animation of 250 frames", animated, 2000 * 2000 * 4},
                        Case{"a frame descriptor far larger than its screen", overhanging, 0},
                        Case{"a PNG behind inflating text chunks", texts, 64 * 64 * 4},
                        Case{"a PNG behind plain text chunks", plain_texts, 64 * 64 * 4}}) {
    std::optional<RgbaImage> image;
    const int64_t peak = HeapPeak::during([&] { image = decode_image(c.bytes); });
    EXPECT_LE(peak, c.image_bytes + kSlack) << c.name;
    ASSERT_EQ(image.has_value(), c.image_bytes != 0) << c.name;
    if (image) {
      EXPECT_EQ(static_cast<int64_t>(image->rgba.size()), c.image_bytes) << c.name;
    }
  }

  // What the animation shows is its first frame.
  const auto image = decode_image(animated);
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(image->rgba == screen_with(2000, 2000, first));
  const auto png = decode_image(texts);
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->rgba == decode_image(plain_texts)->rgba);
  EXPECT_EQ(std::vector<uint8_t>(png->rgba.begin(), png->rgba.begin() + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
}

TEST_F(ImageFiles, AShrinkHoldsTheShrunkImageAndAFewRows) {
  if (!HeapPeak::available()) GTEST_SKIP() << "needs the sanitizer allocator's hooks (the test preset)";
  constexpr int64_t kSlack = 2 << 20;  // the codecs' state, the filter's rows and taps
  constexpr int64_t kSource = 3200 * 2400 * 4;
  constexpr int64_t kShrunk = 1568 * 1176 * 4;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t held;  // besides the shrunk image, its encoding and the slack
  };
  const std::vector<Case> cases = {
      {"a PNG", read_bytes(make("big.png", "3200x2400")), 0},
      {"a PNG with alpha",
       read_bytes(make("big-alpha.png", "3200x2400", "-alpha set -channel A -evaluate set 50% +channel")), 0},
      {"a baseline JPEG", read_bytes(make("big.jpg", "3200x2400", "-quality 90")), 0},
      // Whole once their last pass or frame is read, but never copied again.
      {"an interlaced PNG", read_bytes(make("big-interlaced.png", "3200x2400", "-interlace PNG")), kSource},
      {"a WebP", read_bytes(make("big.webp", "3200x2400")), kSource},
  };
  for (const Case& c : cases) {
    std::optional<DownscaledImage> small;
    const int64_t peak = HeapPeak::during([&] { small = downscale_image_bytes_for_vision(c.bytes); });
    ASSERT_TRUE(small.has_value()) << c.name;
    EXPECT_EQ(std::pair(small->width, small->height), (std::pair<uint32_t, uint32_t>{1568, 1176})) << c.name;
    // The encoder's buffer: a byte a pixel reserved, or, past that, grown by
    // doubling and copied once into the result.
    const int64_t encoder = std::max<int64_t>(1568 * 1176, 3 * static_cast<int64_t>(small->bytes.size()));
    EXPECT_LE(peak, c.held + kShrunk + encoder + kSlack) << c.name;
  }
}

TEST(GifFirstFrame, IsDrawnOnItsScreenOrRefused) {
  constexpr int kWidth = 40;
  constexpr int kHeight = 30;
  const GifFrame whole{0, 0, kWidth, kHeight, 1};
  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::optional<GifFrame> shown;  // nothing: the file does not decode
  };
  const auto single = [](const GifFrame& frame) {
    return [frame] {
      GifWriter gif(kWidth, kHeight);
      gif.frame(frame);
      return gif.finish();
    };
  };
  const std::vector<Case> cases = {
      {"a frame that fills the screen", single(whole), whole},
      {"a frame inside a transparent border", single({5, 4, 20, 10, 2}), GifFrame{5, 4, 20, 10, 2}},
      {"a frame past the right and bottom edges", single({30, 25, 25, 12, 3}), GifFrame{30, 25, 25, 12, 3}},
      {"a frame wholly off the screen", single({100, 100, 10, 10}), GifFrame{100, 100, 10, 10}},
      {"an interlaced frame of 13 rows", single({0, 0, kWidth, 13, 4, true}), GifFrame{0, 0, kWidth, 13, 4, true}},
      {"a transparent colour", single({0, 0, kWidth, kHeight, 2, false, 3}),
       GifFrame{0, 0, kWidth, kHeight, 2, false, 3}},
      {"a second frame cut short",
       [&] {
         GifWriter gif(kWidth, kHeight);
         gif.frame(whole);
         const size_t second = gif.frame({0, 0, kWidth, kHeight, 5});
         const std::string bytes = gif.finish();
         return bytes.substr(0, second + (bytes.size() - second) / 2);
       },
       whole},
      {"the first frame cut short",
       [&] {
         const std::string bytes = single(whole)();
         return bytes.substr(0, bytes.size() - 20);
       },
       std::nullopt},
      {"a one-pixel frame with a megabyte of data after its pixel",
       [] {
         GifWriter gif(kWidth, kHeight);
         gif.raw_frame(2, 3, 1, 1, kOnePixelOfIndex3 + std::string(1 << 20, '\xAA'));
         return gif.finish();
       },
       GifFrame{2, 3, 1, 1, 3}},
      {"a frame of zero width",
       [] {
         GifWriter gif(kWidth, kHeight);
         gif.raw_frame(5, 5, 0, 10, "");
         return gif.finish();
       },
       GifFrame{5, 5, 0, 10}},
      {"no frame at all", [] { return GifWriter(kWidth, kHeight).finish(); }, std::nullopt},
      {"a screen of zero width",
       [] {
         GifWriter gif(0, kHeight);
         gif.raw_frame(0, 0, 1, 1, kOnePixelOfIndex3);
         return gif.finish();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto image = decode_image(c.file());
    ASSERT_EQ(image.has_value(), c.shown.has_value()) << c.name;
    if (!image) continue;
    EXPECT_EQ(std::pair(image->width, image->height), (std::pair<uint32_t, uint32_t>{kWidth, kHeight})) << c.name;
    EXPECT_TRUE(image->rgba == screen_with(kWidth, kHeight, *c.shown)) << c.name;
  }
}

TEST_F(ImageFiles, EveryBufferOfADecodeCountsAgainstTheLimit) {
  GifWriter gif(100, 100);
  gif.frame({50, 50, 100, 100});
  const std::string overhanging = gif.finish();
  struct Case {
    const char* name;
    std::string bytes;
    size_t refused_at;
    size_t decodes_at;
  };
  const std::vector<Case> cases = {
      // The screen, and the frame held whole before it is clipped.
      {"a GIF frame past its screen", overhanging, 80'000 - 1, 80'000},
      // The output, and libwebp's ARGB words of the whole image.
      {"a lossless WebP", read_bytes(make("lossless.webp", "100x100", "-define webp:lossless=true")), 80'000 - 1,
       80'000},
      // The output, and the alpha plane with the lossless codec's words for it.
      {"a lossy WebP with alpha",
       read_bytes(make("alpha.webp", "100x100", "-alpha set -channel A -evaluate set 50% +channel")), 90'000 - 1,
       90'000},
      // The output (4 MB) and every DCT coefficient (3 x 125 x 125 blocks of
      // 128 bytes: 6 MB), and libjpeg's small buffers, which it does not count.
      {"a progressive JPEG",
       read_bytes(make("progressive.jpg", "1000x1000", "-sampling-factor 1x1 -interlace JPEG -quality 90")),
       10'000'000 - 1, 10'000'000 + (1 << 20)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_image(c.bytes, c.refused_at).has_value()) << c.name;
    EXPECT_TRUE(decode_image(c.bytes, c.decodes_at).has_value()) << c.name;
  }
}

TEST(VisionDimsTest, PointsMapBackOnlyForAShrunkImage) {
  const VisionDims shrunk{3000, 2000, 1568, 1045};
  const auto [x, y] = shrunk.to_native(100, 50);
  EXPECT_NEAR(x, 191.33, 0.01);
  EXPECT_NEAR(y, 95.69, 0.01);
  EXPECT_EQ((VisionDims{800, 600, 800, 600}.to_native(10, 20)), (std::pair{10.0, 20.0}));
  EXPECT_EQ((VisionDims{800, 600, 0, 600}.to_native(10, 20)), (std::pair{10.0, 20.0}));
  // Round trip: a point in the model's pixels lands on the same spot of the source.
  const auto back = shrunk.to_native(1568, 1045);
  EXPECT_NEAR(back.first, 3000, 1e-9);
  EXPECT_NEAR(back.second, 2000, 1e-9);
}

}  // namespace
}  // namespace image
