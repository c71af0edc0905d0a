// Images: shrinking a 4000x3000 JPEG and PNG to the vision size, beside
// ImageMagick's `convert -filter Triangle -resize` on the same files in the
// same run (Debian's /usr/bin/convert, decode + resize + encode like ours),
// repetitions interleaved, the ratios of the medians and minimums at the end;
// and taking 20 data-URL images out of a 5 MB tool output, by image count, to
// show the scan grows linearly; and decoding a 2000x2000 GIF animation of
// 600 frames (2.4 GB of frames in all) beside a GIF of its first frame alone,
// in time and in how far the resident memory of a child that decodes it once
// rises.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include "agent/tool_media/parse.h"
#include "base/base64.h"
#include "bench/proc_memory.h"
#include "bench/ratio_reporter.h"
#include "bench/scratch_dir.h"
#include "image/image_codec.h"
#include "image/vision_scale.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const bench::ScratchDir dir("media-bench");
  static const bool home = [] {
    // Stored images go to this run's own home.
    return ::setenv("HOME", dir.path().c_str(), 1) == 0;
  }();
  (void)home;
  return dir.path();
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A photo-like 4000x3000 picture made once by ImageMagick.
const fs::path& source(const std::string& ext) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(ext);
  if (it != made.end()) return it->second;
  const fs::path out = work_dir() / ("source." + ext);
  const std::string command =
      "/usr/bin/convert -size 4000x3000 plasma:fractal -seed 7 -blur 0x1 '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  return made.emplace(ext, out).first->second;
}

void BM_Downscale(benchmark::State& state, const std::string& ext) {
  const std::string bytes = read_bytes(source(ext));
  for (auto _ : state) {
    auto small = image::downscale_image_bytes_for_vision(bytes);
    if (!small) state.SkipWithError("no result");
    benchmark::DoNotOptimize(small);
  }
}

void BM_ImageMagick(benchmark::State& state, const std::string& ext) {
  const fs::path in = source(ext);
  const fs::path out = work_dir() / ("im-out." + ext);
  const std::string quality = ext == "jpg" ? " -quality 85" : "";
  const std::string command =
      "/usr/bin/convert '" + in.string() + "' -filter Triangle -resize 1568x1568" + quality + " '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
  }
}

BENCHMARK_CAPTURE(BM_Downscale, jpeg_4000x3000, std::string("jpg"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_ImageMagick, jpeg_4000x3000, std::string("jpg"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_Downscale, png_4000x3000, std::string("png"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_ImageMagick, png_4000x3000, std::string("png"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

// A tool output of about 5 MB with `n` data-URL images of equal size spread
// through prose.
std::string output_with_images(int n) {
  constexpr size_t kTotal = 5 << 20;
  const size_t image_bytes = kTotal / 40 * 3 / 4;  // the images fill about half the text
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  png.resize(image_bytes, 'q');
  const std::string payload = base::base64_encode(png);
  const size_t prose_each = (kTotal - static_cast<size_t>(n) * payload.size()) / static_cast<size_t>(n + 1);
  std::string prose;
  while (prose.size() < prose_each) prose += "some words of tool output, ";
  prose.resize(prose_each);
  std::string text = prose;
  for (int i = 0; i < n; ++i) text += " data:image/png;base64," + payload + " " + prose;
  return text;
}

void BM_ExtractDataUrls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = output_with_images(n);
  for (auto _ : state) {
    auto parsed = agent::tool_media::parse::parse_data_urls_in_text(text);
    if (!parsed || parsed->images.size() != static_cast<size_t>(n)) state.SkipWithError("wrong count");
    state.PauseTiming();
    for (const auto& image : parsed->images) {
      if (image.path) fs::remove(*image.path);
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["images"] = n;
}
BENCHMARK(BM_ExtractDataUrls)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

// A 2000x2000 GIF of `frames` frames of one pattern of blocks, written by
// giflib's encoder; the frame is encoded once and its records repeated.
std::string animation(int frames) {
  constexpr int kSide = 2000;
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* file, const GifByteType* data, int size) {
        static_cast<std::string*>(file->UserData)
            ->append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        return size;
      },
      &error);
  ColorMapObject* palette = GifMakeMapObject(4, nullptr);
  for (int i = 0; i < 4; ++i) palette->Colors[i] = GifColorType{static_cast<GifByteType>(i * 80), 40, 200};
  EGifPutScreenDesc(gif, kSide, kSide, 8, 0, palette);
  GifFreeMapObject(palette);
  const size_t frame_at = out.size();
  EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr);
  std::vector<GifPixelType> line(kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) line[static_cast<size_t>(x)] = static_cast<GifPixelType>((x / 500 + y / 50) % 4);
    EGifPutLine(gif, line.data(), kSide);
  }
  const std::string frame = out.substr(frame_at);
  for (int i = 1; i < frames; ++i) out += frame;
  EGifCloseFile(gif, &error);  // the trailer
  return out;
}

// A field of /proc/self/status, in kilobytes.
// How far resident memory rises while a child decodes `bytes` once, in
// megabytes: the child resets its high-water mark to what it holds already
// (the file's bytes among it), decodes, and reports the mark's rise.
double decode_rss_rise_mb(const std::string& bytes) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::malloc_trim(0);  // the heap that earlier decodes left behind goes back first
    bench::reset_peak();
    const uint64_t start = bench::status_bytes("VmHWM");
    const bool decoded = image::decode_image(bytes).has_value();
    const double rise = decoded ? static_cast<double>(bench::status_bytes("VmHWM") - start) / (1024.0 * 1024.0) : -1;
    _exit(::write(channel[1], &rise, sizeof rise) == sizeof rise ? 0 : 1);
  }
  ::close(channel[1]);
  double rise = -1;
  if (::read(channel[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rise;
}

void BM_DecodeGif(benchmark::State& state) {
  const std::string bytes = animation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = image::decode_image(bytes);
    if (!decoded) state.SkipWithError("no image");
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["file_mb"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["rss_rise_mb"] = decode_rss_rise_mb(bytes);
}
BENCHMARK(BM_DecodeGif)->ArgName("frames")->Arg(1)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of each pair alternate, so a busy spell hits both alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::RatioReporter::print_heading();
  reporter.print_ratio("BM_Downscale/jpeg_4000x3000", "BM_ImageMagick/jpeg_4000x3000", 28, 30);
  reporter.print_ratio("BM_Downscale/png_4000x3000", "BM_ImageMagick/png_4000x3000", 28, 30);
  benchmark::Shutdown();
  return 0;
}
