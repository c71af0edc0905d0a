// Real image files, made by ImageMagick (Debian's /usr/bin/convert), decoded
// and shrunk by our codecs; ImageMagick's own triangle resize is the oracle
// for the pixels.
#include "agent/media/image_codec.h"

#include <sys/wait.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/media/vision_scale.h"
#include "tests/support/temp_dir.h"

namespace agent::media {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConvert = "/usr/bin/convert";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a failed conversion shows up later as a decoding failure.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Gives each test its own temporary directory and makes the source pictures in it on demand. Tests
// that need no converter, such as the one with the hand-built PNG, use plain TEST and so run even
// where these are skipped.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on the
    // converter being there.
    if (!fs::exists(kConvert)) GTEST_SKIP() << "ImageMagick is not installed; run scripts/setup";
  }

  // A smooth picture with detail, so resampling errors show.
  fs::path make(const std::string& name, const std::string& size, const std::string& extra = "") {
    const fs::path out = dir_.path() / name;
    // The extension in `name` picks the file format. `extra` goes in unquoted because it may hold
    // several options, while the output path is quoted for the shell.
    const std::string command = std::string(kConvert) + " -size " + size +
                                " gradient:red-blue -swirl 90 " + extra + " '" + out.string() + "' 2>/dev/null";
    // EXPECT is needed here because ASSERT works only in functions that return void. The command
    // is printed on failure, as its own error output is discarded.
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
    // The long edge goes from 3000 to 1568, and the short one follows: 2000 × 1568 / 3000 =
    // 1045.33, rounded to 1045.
    EXPECT_EQ(small->height, 1045u);
    EXPECT_EQ(small->source_width, 3000u);
    EXPECT_EQ(small->source_height, 2000u);
    // Only the JPEG source comes back as JPEG; PNG, WebP and GIF sources come back as PNG.
    EXPECT_EQ(sniff_image_format(small->bytes), c.stays_jpeg ? ImageFormat::Jpeg : ImageFormat::Png) << c.name;
    // Reads the size from the new bytes themselves, so the reported width and height cannot differ
    // from the encoded picture.
    EXPECT_EQ(dims_from_image_bytes(small->bytes), (std::pair<uint32_t, uint32_t>{1568, 1045})) << c.name;
  }
}

TEST_F(ImageFiles, TargetSizesFollowTheLongEdgeRule) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  // The short edge is rounded to the nearest pixel: 1568 × 1568 / 4000 = 614.66 gives 615. For
  // 5000 x 1 the result would be 0.31, and it is held at 1 because a picture needs at least one
  // row.
  for (const Case c : {Case{3000, 2000, 1568, 1045}, Case{1568, 4000, 615, 1568}, Case{5000, 1, 1568, 1},
                       Case{4000, 3000, 1568, 1176}}) {
    EXPECT_EQ(vision_target_size(c.w, c.h), (std::pair{c.tw, c.th})) << c.w << "x" << c.h;
  }
  // At or below the limit there is nothing to do; the caller sends the source.
  EXPECT_FALSE(downscale_image_bytes_for_vision(read_bytes(make("square.png", "1568x1568"))).has_value());
  // Takes the one-row case through real decoding, resizing and encoding, not just through the size
  // arithmetic.
  const auto thin = downscale_image_bytes_for_vision(read_bytes(make("thin.png", "5000x1")));
  ASSERT_TRUE(thin.has_value());
  EXPECT_EQ(std::pair(thin->width, thin->height), (std::pair<uint32_t, uint32_t>{1568, 1}));
}

TEST_F(ImageFiles, TransparencyKeepsPngWithAlpha) {
  const std::string bytes = read_bytes(make("alpha.png", "2000x1000", "-alpha set -channel A -evaluate set 50% +channel"));
  const auto small = downscale_image_bytes_for_vision(bytes);
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(sniff_image_format(small->bytes), ImageFormat::Png);
  const auto decoded = decode_image(small->bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->has_alpha);
  // Index 3 is the alpha byte of the first pixel. Half of 255 is 127.5, and the tolerance of 2
  // leaves room for rounding in the converter and the resize.
  EXPECT_NEAR(decoded->rgba[3], 128, 2);
}

TEST_F(ImageFiles, PixelsMatchImageMagicksTriangleResize) {
  const fs::path source = make("oracle.png", "1800x1200");
  const fs::path expected = dir_.path() / "expected.png";
  // The "!" forces exactly 1568x1045, the size our rule gives for 1800x1200, so the two pixel
  // buffers can be compared index by index. PNG24 makes the converter write 8-bit colour without
  // alpha.
  const std::string command = std::string(kConvert) + " '" + source.string() +
                              "' -filter Triangle -resize 1568x1045! -depth 8 'PNG24:" + expected.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto ours = decode_image(downscale_image_bytes_for_vision(read_bytes(source))->bytes);
  const auto theirs = decode_image(read_bytes(expected));
  ASSERT_TRUE(ours && theirs);
  ASSERT_EQ(ours->rgba.size(), theirs->rgba.size());
  double total = 0;
  // The bytes are widened to int before subtracting, so a negative difference is kept for abs. The
  // sum runs over all four channels, and the mean may reach almost 1.5 of 255 levels, which allows
  // for different rounding but not for a different filter or a shifted picture.
  for (size_t i = 0; i < ours->rgba.size(); ++i) total += std::abs(int{ours->rgba[i]} - int{theirs->rgba[i]});
  EXPECT_LT(total / ours->rgba.size(), 1.5) << "mean difference per channel";
}

TEST_F(ImageFiles, TruncatedAndForeignBytesDoNotDecode) {
  for (const char* name : {"t.jpg", "t.png", "t.webp", "t.gif"}) {
    const std::string bytes = read_bytes(make(name, "2000x1500"));
    const std::string cut = bytes.substr(0, bytes.size() / 2);
    EXPECT_FALSE(decode_image(cut).has_value()) << name;
    EXPECT_FALSE(downscale_image_bytes_for_vision(cut).has_value()) << name;
    // The PNG header with the size lies whole in the first half, yet no size is given. A size from
    // this function therefore means more than a readable header, unlike `image_size`, which is
    // used on the hand-built PNG below.
    EXPECT_FALSE(dims_from_image_bytes(cut).has_value()) << name;
  }
  EXPECT_FALSE(decode_image("BM not an image we read").has_value());
  EXPECT_FALSE(sniff_image_format("").has_value());
}

// A PNG that announces 20000 x 20000 pixels (1.6 GB decoded): refused from
// its header, before any pixel memory is taken.
std::string huge_png() {
  // PNG stores its integers with the highest byte first.
  const auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  // A chunk is its length, type, data and CRC. The length counts the data alone, while the CRC
  // covers type and data, so both are taken from different strings.
  const auto chunk = [&](std::string& png, const char* type, const std::string& data) {
    be32(png, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  be32(header, 20000);
  be32(header, 20000);
  // The explicit length keeps the zero bytes; a plain C string would end at the first one.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  chunk(png, "IEND", "");
  return png;
}

TEST(ImageLimits, AnImageOverTheMemoryLimitIsRefused) {
  const std::string png = huge_png();
  // The size can still be read from the header, so the two refusals below are not caused by an
  // unreadable header.
  EXPECT_EQ(image_size(png), (std::pair<uint32_t, uint32_t>{20000, 20000}));
  EXPECT_FALSE(decode_image(png).has_value());
  EXPECT_FALSE(downscale_image_bytes_for_vision(png).has_value());
}

TEST_F(ImageFiles, TheLimitIsCheckedForEveryFormat) {
  for (const char* name : {"l.jpg", "l.png", "l.webp", "l.gif"}) {
    const std::string bytes = read_bytes(make(name, "100x100"));
    // The limit counts four bytes per pixel, even for JPEG, which has no alpha. A 100x100 picture
    // needs 40,000 bytes: that limit is accepted and 39,999 is refused.
    EXPECT_TRUE(decode_image(bytes, 100 * 100 * 4).has_value()) << name;
    EXPECT_FALSE(decode_image(bytes, 100 * 100 * 4 - 1).has_value()) << name;
  }
}

TEST(VisionDimsTest, PointsMapBackOnlyForAShrunkImage) {
  const VisionDims shrunk{3000, 2000, 1568, 1045};
  const auto [x, y] = shrunk.to_native(100, 50);
  // Each axis has its own factor, because the short edge was rounded: 100 × 3000 / 1568 = 191.33
  // and 50 × 2000 / 1045 = 95.69.
  EXPECT_NEAR(x, 191.33, 0.01);
  EXPECT_NEAR(y, 95.69, 0.01);
  EXPECT_EQ((VisionDims{800, 600, 800, 600}.to_native(10, 20)), (std::pair{10.0, 20.0}));
  // A sent width of zero would mean a division by zero, so the point comes back unchanged, as it
  // does for equal sizes.
  EXPECT_EQ((VisionDims{800, 600, 0, 600}.to_native(10, 20)), (std::pair{10.0, 20.0}));
  // Round trip: a point in the model's pixels lands on the same spot of the source.
  const auto back = shrunk.to_native(1568, 1045);
  // The far corner lands exactly on the source's far corner, even though 1045 is a rounded height.
  EXPECT_NEAR(back.first, 3000, 1e-9);
  EXPECT_NEAR(back.second, 2000, 1e-9);
}

}  // namespace
}  // namespace agent::media
