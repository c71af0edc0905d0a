// Hash-map files of 100,000 entries (path -> SHA-256, about 8 MB) beside
// Python's json module on the same file, measured in the same run:
//   load: load_hash_map  vs  json.load(open(f))
//   save: save_hash_map  vs  json.dumps(d, separators=(",",":"),
//         ensure_ascii=False) written to a temporary name, fsync'ed and
//         renamed (what save_hash_map does).
// Python times its own loop, so its start-up is not counted. Rounds
// interleave the two; each round's figure is ours / Python's, and the min
// and median of the rounds are printed. Both must write the same bytes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "project_fs/hash_map.h"

namespace {
namespace fs = std::filesystem;

constexpr int kEntries = 100'000;
constexpr int kRounds = 5;
constexpr int kRepsPerRound = 3;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Mean milliseconds per operation of Python's load and save, as it times them.
std::pair<double, double> python_times(const fs::path& file, const fs::path& out) {
  const std::string script =
      "import json, os, sys, time\n"
      "f, o, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
      "t = time.perf_counter()\n"
      "for _ in range(n):\n"
      "    with open(f, encoding='utf-8') as h: d = json.load(h)\n"
      "load = (time.perf_counter() - t) / n\n"
      "t = time.perf_counter()\n"
      "for _ in range(n):\n"
      "    tmp = o + '.tmp'\n"
      "    with open(tmp, 'w', encoding='utf-8') as h:\n"
      "        h.write(json.dumps(d, separators=(',', ':'), ensure_ascii=False))\n"
      "        h.flush(); os.fsync(h.fileno())\n"
      "    os.rename(tmp, o)\n"
      "save = (time.perf_counter() - t) / n\n"
      "print('%f %f' % (load * 1000, save * 1000))\n";
  const fs::path script_file = file.parent_path() / "bench.py";
  std::ofstream(script_file) << script;
  const std::string cmd = "python3 " + script_file.string() + " " + file.string() + " " + out.string() + " " +
                          std::to_string(kRepsPerRound);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) std::abort();
  double load = 0, save = 0;
  if (std::fscanf(p, "%lf %lf", &load, &save) != 2) std::abort();
  if (::pclose(p) != 0) std::abort();
  return {load, save};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/hash-map-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  project_fs::HashMap map;
  for (int i = 0; i < kEntries; ++i) {
    map["src/d" + std::to_string(i % 50) + "/file_" + std::to_string(i) + ".txt"] =
        project_fs::sha256_hex(std::to_string(i));
  }
  const fs::path ours_file = dir / "ours.json";
  const fs::path python_file = dir / "python.json";
  if (!project_fs::save_hash_map(ours_file, map)) std::abort();

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> load_ratio, save_ratio, our_load, our_save, py_load, py_save;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Clock::now();
    for (int r = 0; r < kRepsPerRound; ++r) {
      auto loaded = project_fs::load_hash_map(ours_file);
      if (!loaded || !loaded->has_value() || (*loaded)->size() != map.size()) std::abort();
    }
    const double load = ms(Clock::now() - t) / kRepsPerRound;
    t = Clock::now();
    for (int r = 0; r < kRepsPerRound; ++r) {
      if (!project_fs::save_hash_map(ours_file, map)) std::abort();
    }
    const double save = ms(Clock::now() - t) / kRepsPerRound;
    const auto [pload, psave] = python_times(ours_file, python_file);
    our_load.push_back(load);
    our_save.push_back(save);
    py_load.push_back(pload);
    py_save.push_back(psave);
    load_ratio.push_back(load / pload);
    save_ratio.push_back(save / psave);
    std::printf("round %d: load %.1f ms vs python %.1f ms (%.2fx); save %.1f ms vs python %.1f ms (%.2fx)\n", round,
                load, pload, load / pload, save, psave, save / psave);
  }
  if (read_all(ours_file) != read_all(python_file)) {
    std::printf("the two files differ\n");
    return 1;
  }
  std::printf("%d entries, %zu bytes, files identical\n", kEntries, static_cast<size_t>(fs::file_size(ours_file)));
  std::printf("load / python json.load: min %.2fx median %.2fx (ours median %.1f ms, python %.1f ms)\n",
              *std::min_element(load_ratio.begin(), load_ratio.end()), median(load_ratio), median(our_load),
              median(py_load));
  std::printf("save / python json.dumps: min %.2fx median %.2fx (ours median %.1f ms, python %.1f ms)\n",
              *std::min_element(save_ratio.begin(), save_ratio.end()), median(save_ratio), median(our_save),
              median(py_save));
  fs::remove_all(dir);
  return 0;
}
