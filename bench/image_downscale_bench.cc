// The vision downscale of a 12000x9000 image beside ImageMagick's
// `convert in -filter Triangle -resize 1568x1176 out` (Debian's
// /usr/bin/convert, with our filter) on the same
// file: peak memory (the child's maxrss from wait4) and wall time, each side
// in a child process of its own, runs interleaved so a busy spell hits both
// alike. Ours reads the file into memory first, as its callers hold the
// bytes, so its peak includes the file; the rise above the file is shown
// too. A third side decodes the whole image before resizing (what WebP and
// GIF still do) to show what the streaming saves.
// Two pictures, made here row by row with libpng and libjpeg: a smooth one
// that compresses to almost nothing, and a photo-like one with detail down to
// a few pixels. Their files live in a scratch directory below TMPDIR, removed
// when this process ends, however it ends (bench/scratch_dir.h).
//   image_downscale_bench [runs (default 3)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "bench/scratch_dir.h"
#include "image/image_codec.h"
#include "image/vision_scale.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 12000;
constexpr uint32_t kHeight = 9000;
constexpr const char* kConvert = "/usr/bin/convert";

// --- The pictures ---

uint32_t hash(uint32_t x, uint32_t y, uint32_t salt) {
  uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ salt * 0xCB1AB31Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  return h ^ (h >> 15);
}

// Value noise: random values on a grid of `spacing` pixels, blended
// smoothly between; summed over octaves it looks like a plasma, or, with
// the small octaves, like a photograph's texture.
class Picture {
 public:
  explicit Picture(bool detailed) {
    octaves_ = {{1500, 90}, {500, 50}, {160, 30}};
    if (detailed) octaves_.insert(octaves_.end(), {{48, 18}, {16, 10}, {5, 6}});
    for (auto& o : octaves_) o.grid.resize((kWidth / o.spacing + 2) * 3 * 2);
  }

  // Row y as RGB.
  void row(uint32_t y, std::vector<uint8_t>& rgb) {
    rgb.resize(static_cast<size_t>(kWidth) * 3);
    std::vector<float> sum(static_cast<size_t>(kWidth) * 3, 0.0f);
    for (size_t n = 0; n < octaves_.size(); ++n) {
      Octave& o = octaves_[n];
      const uint32_t gy = y / o.spacing;
      const float fy = smooth(static_cast<float>(y % o.spacing) / o.spacing);
      const size_t cells = kWidth / o.spacing + 2;
      for (size_t gx = 0; gx < cells; ++gx) {
        for (uint32_t c = 0; c < 3; ++c) {
          const float top = unit(hash(static_cast<uint32_t>(gx), gy, static_cast<uint32_t>(n * 3 + c)));
          const float bottom = unit(hash(static_cast<uint32_t>(gx), gy + 1, static_cast<uint32_t>(n * 3 + c)));
          o.grid[gx * 3 + c] = top + (bottom - top) * fy;
        }
      }
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint32_t gx = x / o.spacing;
        const float fx = smooth(static_cast<float>(x % o.spacing) / o.spacing);
        for (uint32_t c = 0; c < 3; ++c) {
          const float left = o.grid[gx * 3 + c];
          const float right = o.grid[(gx + 1) * 3 + c];
          sum[x * 3 + c] += (left + (right - left) * fx) * o.amplitude;
        }
      }
    }
    for (size_t i = 0; i < sum.size(); ++i) rgb[i] = static_cast<uint8_t>(std::clamp(sum[i] + 128.0f, 0.0f, 255.0f));
  }

 private:
  struct Octave {
    uint32_t spacing;
    float amplitude;
    std::vector<float> grid;  // the row's blend of two grid rows, per cell and channel
  };
  static float unit(uint32_t h) { return static_cast<float>(h) / 4294967296.0f - 0.5f; }
  static float smooth(float t) { return t * t * (3 - 2 * t); }

  std::vector<Octave> octaves_;
};

void write_png(const fs::path& path, Picture& picture) {
  FILE* file = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (file == nullptr || png == nullptr || info == nullptr || setjmp(png_jmpbuf(png)) != 0) std::abort();
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < kHeight; ++y) {
    picture.row(y, rgb);
    png_write_row(png, rgb.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

void write_jpeg(const fs::path& path, Picture& picture) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < kHeight; ++y) {
    picture.row(y, rgb);
    JSAMPROW row = rgb.data();
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// --- The children ---

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// One downscale, as a child: `stream` through the vision downscale, or
// `whole` by decoding the whole image first.
int child(const std::string& mode, const fs::path& in, const fs::path& out) {
  const std::string bytes = read_file(in);
  std::string encoded;
  if (mode == "stream") {
    const auto small = image::downscale_image_bytes_for_vision(bytes);
    if (!small) return 1;
    encoded = small->bytes;
  } else {
    const auto whole = image::decode_image(bytes);
    if (!whole) return 1;
    const auto [width, height] = image::vision_target_size(whole->width, whole->height);
    const auto small = image::resize_triangle(*whole, width, height);
    const bool jpeg = image::sniff_image_format(bytes) == image::ImageFormat::Jpeg;
    const auto e = jpeg ? image::encode_jpeg(small, image::kVisionJpegQuality) : image::encode_png(small);
    if (!e) return 1;
    encoded = *e;
  }
  std::ofstream(out, std::ios::binary) << encoded;
  return 0;
}

struct Sample {
  double seconds = 0;
  double peak_mib = 0;
};

Sample run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return Sample{elapsed.count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!fs::exists(kConvert)) {
    std::fprintf(stderr, "needs ImageMagick (%s)\n", kConvert);
    return 1;
  }
  const bench::ScratchDir scratch("image-downscale-bench");
  const fs::path& dir = scratch.path();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // ImageMagick's pixel cache spills to disk past its memory policy: keep it
  // in the guarded directory too.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "MAGICK_TEMPORARY_PATH=" + dir.string()};

  std::printf("%ux%u to 1568x1176, %d runs each, interleaved; load at start %s\n", kWidth, kHeight, runs,
              load().c_str());
  for (const bool detailed : {false, true}) {
    for (const char* ext : {"png", "jpg"}) {
      const fs::path in = dir / (std::string(detailed ? "detailed." : "smooth.") + ext);
      {
        Picture picture(detailed);
        if (std::string(ext) == "png") {
          write_png(in, picture);
        } else {
          write_jpeg(in, picture);
        }
      }
      const double file_mib = static_cast<double>(fs::file_size(in)) / (1 << 20);
      const fs::path out = dir / (std::string("out.") + ext);
      const std::string quality = std::string(ext) == "jpg" ? "85" : "";
      // Our filter (triangle), so that both sides do the same work.
      std::vector<std::string> convert = {kConvert, in.string(), "-filter", "Triangle", "-resize", "1568x1176"};
      if (!quality.empty()) convert.insert(convert.end(), {"-quality", quality});
      convert.push_back(out.string());
      std::map<std::string, std::vector<Sample>> samples;
      for (int i = 0; i < runs; ++i) {
        samples["ours"].push_back(run({self, "--child", "stream", in.string(), out.string()}, env));
        samples["imagemagick"].push_back(run(convert, env));
        samples["ours, decoded whole"].push_back(run({self, "--child", "whole", in.string(), out.string()}, env));
      }
      std::printf("\n%s %s: file %.1f MiB\n", detailed ? "detailed" : "smooth", ext, file_mib);
      std::printf("  %-20s %10s %10s %12s %12s %14s\n", "", "min s", "median s", "min MiB", "median MiB",
                  "median - file");
      std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> columns;
      for (const auto& [name, list] : samples) {
        auto& [seconds, peaks] = columns[name];
        for (const Sample& s : list) {
          seconds.push_back(s.seconds);
          peaks.push_back(s.peak_mib);
        }
        std::printf("  %-20s %10.2f %10.2f %12.1f %12.1f %14.1f\n", name.c_str(), minimum(seconds), median(seconds),
                    minimum(peaks), median(peaks), median(peaks) - file_mib);
      }
      const auto& ours = columns["ours"];
      const auto& theirs = columns["imagemagick"];
      std::printf("  ours / imagemagick: time %.2f (min) %.2f (median), peak %.2f (min) %.2f (median)\n",
                  minimum(ours.first) / minimum(theirs.first), median(ours.first) / median(theirs.first),
                  minimum(ours.second) / minimum(theirs.second), median(ours.second) / median(theirs.second));
      fs::remove(in);
      fs::remove(out);
    }
  }
  std::printf("\nload at end %s\n", load().c_str());
  return 0;
}
