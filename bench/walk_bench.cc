// The three users of the shared tree walk beside what a user would run
// instead, side by side in one run, repetitions interleaved:
//   grep vs rg over ~267,000 files / ~1 GB (23 hard-linked copies of the
//     files under 16 KiB in /usr/include and /usr/share/doc, so the tree
//     costs no disk; a few planted lines): a literal, a regex with no useful
//     literal, and a regex around an inner literal (".*_q_q.*"); and a
//     common word, where grep stops at 200 lines, vs rg | head -200;
//   find_files vs fd --case-sensitive (as find_files matches; fd's smart
//     case would make a lower-case pattern ignore case) on an ignore-heavy
//     tree (an ignore file in every directory, large ignored build
//     directories);
//   the tree hash (no cached hashes) vs `find | xargs -0 -n 256 -P<cores>
//     sha256sum` on 20,000 x 50 KiB and 200,000 x 1 KiB (without -n, xargs
//     packs thousands of names into each call, and a corpus of 20,000 files
//     runs on three processes however many cores there are).
// Every contender reads from the page cache. Our side runs with the heap
// policy the agent sets at its start (base::tune_heap); MALLOC_* settings in
// the environment win, as they do for the agent. rg and fd run with the walker's
// settings (hidden files, no global or parent ignore files, node_modules and
// target excluded). Before timing, each pair's results are compared. At the
// end the ratios (ours / theirs, of the medians and of the minimums of the
// real times) are printed, with the goal where there is one. Corpora live in one
// scratch directory below TMPDIR, removed when this process ends, however it
// ends (bench/scratch_dir.h). Filter with --benchmark_filter (Grep, FindFiles, TreeHash) to make
// only the corpora needed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "agent/tools/files/find_files.h"
#include "agent/tools/files/grep.h"
#include "base/heap.h"
#include "bench/ratio_reporter.h"
#include "bench/run_tool.h"
#include "bench/scratch_dir.h"
#include "bench/tool_results.h"
#include "project_fs/tree_hash.h"
#include "tests/support/run_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_base;  // the temporary directory of every corpus
std::string g_home;

int sh(const std::string& command) { return std::system(command.c_str()); }

const fs::path& base() {
  static const bench::ScratchDir dir("walk-bench");
  static const bool made = [] {
    g_base = dir.path();
    g_home = (g_base / "home").string();
    fs::create_directories(g_home);
    return true;
  }();
  (void)made;
  return g_base;
}

std::string run_capture(const std::vector<std::string>& args, bool capture) {
  return bench::run_tool(args, g_home, capture);
}

using test_support::lines_of;

void warm(const fs::path& dir) { sh("find '" + dir.string() + "' -type f -print0 | xargs -0 cat > /dev/null 2>&1"); }

// ---------------------------------------------------------------------------
// grep

constexpr int kCopies = 23;

const fs::path& grep_tree() {
  static const fs::path tree = [] {
    const fs::path t = base() / "grep";
    fs::create_directories(t);
    sh("git -C '" + t.string() + "' init -q");
    for (int i = 0; i < kCopies; ++i) {
      const fs::path copy = t / ("copy" + std::to_string(i));
      fs::create_directories(copy);
      sh("cp -al /usr/include '" + (copy / "include").string() + "' && cp -al /usr/share/doc '" +
         (copy / "doc").string() + "' && find '" + copy.string() + "' -type f -size +15k -delete");
    }
    std::ofstream(t / "planted.txt") << "one PLUGH_XYZZY here\nABCD_123_wordx\nfoo_q_q_bar baz\n";
    std::ofstream(t / "copy3/include/planted.h") << "// PLUGH_XYZZY again\nint QRST_987_valuex;\n";
    warm(t);
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(t); it != fs::recursive_directory_iterator(); ++it) {
      if (it->symlink_status().type() == fs::file_type::regular) ++files;
    }
    std::printf("grep tree: %zu files\n", files);
    return t;
  }();
  return tree;
}

struct GrepCase {
  const char* name;
  const char* pattern;
};
const GrepCase kGrepCases[] = {
    {"Literal", "PLUGH_XYZZY"},
    {"Regex", "[A-Z]{4}_[0-9]{3}_[a-z]+x"},
    {"InnerLiteral", ".*_q_q.*"},
};

std::vector<std::string> rg_args(const std::string& pattern) {
  return {"rg",
          "-n",
          "--no-heading",
          "--with-filename",
          "--hidden",
          "--no-ignore-global",
          "--no-ignore-parent",
          "-g",
          "!node_modules/",
          "-g",
          "!target/",
          "-e",
          pattern,
          grep_tree().string()};
}

std::string ours_grep(const re2::RE2* regex) {
  auto shared = std::shared_ptr<const re2::RE2>(regex, [](const re2::RE2*) {});
  return agent::tools::files::grep::grep_blocking(shared, grep_tree().string(), "", grep_tree().string(), std::nullopt,
                                                  0);
}

void check_grep_results(const GrepCase& c) {
  static std::set<std::string> checked;
  if (!checked.insert(c.name).second) return;
  const re2::RE2 regex(c.pattern);
  const std::string ours = ours_grep(&regex);
  const std::set<std::string> got = bench::grep_lines(ours);
  const std::set<std::string> theirs = lines_of(run_capture(rg_args(c.pattern), true));
  std::printf("grep %s: %zu lines, %s\n", c.name, got.size(), got == theirs ? "same as rg" : "DIFFERENT FROM RG");
}

// A search that ends at 200 lines, against rg's output cut at 200 lines
// (rg too stops once the cut has closed its output).
constexpr const char* kCapped = "include";

void check_capped_results() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  const re2::RE2 regex(kCapped);
  const std::string ours = ours_grep(&regex);
  const std::set<std::string> got = bench::grep_lines(ours);
  const std::set<std::string> all = lines_of(run_capture(rg_args(kCapped), true));
  const bool within = got.size() == agent::tools::files::grep::kMaxOutputLines &&
                      std::includes(all.begin(), all.end(), got.begin(), got.end());
  std::printf("grep capped: %zu lines, %s\n", got.size(), within ? "200 of rg's" : "NOT 200 OF RG'S");
}

void BM_GrepCapped_Ours(benchmark::State& state) {
  check_capped_results();
  const re2::RE2 regex(kCapped);
  for (auto _ : state) benchmark::DoNotOptimize(ours_grep(&regex));
}
void BM_GrepCapped_RgHead200(benchmark::State& state) {
  check_capped_results();
  const std::string command = bench::shell_words(rg_args(kCapped)) + "| head -200";
  for (auto _ : state) run_capture({"sh", "-c", command}, false);
}

void BM_Grep_Ours(benchmark::State& state, const GrepCase& c) {
  check_grep_results(c);
  const re2::RE2 regex(c.pattern);
  for (auto _ : state) benchmark::DoNotOptimize(ours_grep(&regex));
}
void BM_Grep_Rg(benchmark::State& state, const GrepCase& c) {
  check_grep_results(c);
  const auto args = rg_args(c.pattern);
  for (auto _ : state) run_capture(args, false);
}

// ---------------------------------------------------------------------------
// find_files

const fs::path& ignore_tree() {
  static const fs::path tree = [] {
    const fs::path t = base() / "ignore";
    fs::create_directories(t);
    sh("git -C '" + t.string() + "' init -q");
    std::ofstream(t / ".gitignore") << "build/\n*.orig\n*.rej\n/scratch\n";
    for (int i = 0; i < 8; ++i) {
      const fs::path copy = t / ("part" + std::to_string(i));
      fs::create_directories(copy);
      sh("cp -al /usr/include '" + (copy / "include").string() + "' && cp -al /usr/include '" +
         (copy / "build").string() + "' && find '" + copy.string() + "' -type f -size +15k -delete");
      // An ignore file in every directory of the part, and its own rules.
      sh("find '" + (copy / "include").string() +
         "' -type d -exec sh -c 'printf \"*.bak\\n!keep.bak\\n*.tmp\\n\" > \"$1/.gitignore\"' _ {} \\;");
      std::ofstream(copy / "include" / ".gitignore") << "*.bak\n!keep.bak\n/linux/\nasm*/\n!asm-generic/\n*.hpp\n";
    }
    warm(t);
    return t;
  }();
  return tree;
}

constexpr const char* kNames = "^(stdio|zlib|sched|unistd)\\.h$";

std::vector<std::string> fd_args() {
  return {"fdfind",    "--hidden",     "--no-ignore-parent", "--case-sensitive", "--type", "f",
          "--exclude", "node_modules", "--exclude",          "target",           kNames,   ignore_tree().string()};
}

std::string ours_find(const re2::RE2* regex) {
  auto shared = std::shared_ptr<const re2::RE2>(regex, [](const re2::RE2*) {});
  return agent::tools::files::find_files::find_files_blocking(shared, ignore_tree().string(), "",
                                                              ignore_tree().string());
}

void check_find_results() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  const re2::RE2 regex(kNames);
  const std::string ours = ours_find(&regex);
  const std::set<std::string> got = bench::found_paths(ours);
  const std::set<std::string> theirs = lines_of(run_capture(fd_args(), true));
  std::printf("find_files: %zu paths, %s\n", got.size(), got == theirs ? "same as fd" : "DIFFERENT FROM FD");
}

void BM_FindFiles_Ours(benchmark::State& state) {
  check_find_results();
  const re2::RE2 regex(kNames);
  for (auto _ : state) benchmark::DoNotOptimize(ours_find(&regex));
}
void BM_FindFiles_Fd(benchmark::State& state) {
  check_find_results();
  const auto args = fd_args();
  for (auto _ : state) run_capture(args, false);
}

// ---------------------------------------------------------------------------
// tree hash

struct HashCorpus {
  const char* name;
  int files;
  size_t bytes;
  int dirs;
};
const HashCorpus kHash20k{"20kx50KiB", 20'000, 50 * 1024, 100};
const HashCorpus kHash200k{"200kx1KiB", 200'000, 1024, 400};

const fs::path& hash_tree_dir(const HashCorpus& c) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(c.name);
  if (it != made.end()) return it->second;
  const fs::path d = base() / c.name;
  std::string bytes(c.bytes, 'x');
  for (int i = 0; i < c.files; ++i) {
    std::snprintf(bytes.data(), 32, "file %d ", i);
    const fs::path p = d / ("d" + std::to_string(i % c.dirs)) / ("f" + std::to_string(i) + ".txt");
    if (i < c.dirs) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  warm(d);
  return made.emplace(c.name, d).first->second;
}

// Compares, once per corpus, our map with sha256sum's lines.
void check_hash_results(const HashCorpus& c, const fs::path& dir) {
  static std::set<std::string> checked;
  if (!checked.insert(c.name).second) return;
  project_fs::TreeHashCache cache;
  auto map = project_fs::hash_tree_blocking(dir, cache);
  std::set<std::string> got;
  if (map) {
    for (const auto& [path, hash] : *map) got.insert(hash + "  ./" + path);
  }
  const std::string theirs_text =
      run_capture({"sh", "-c", "cd '" + dir.string() + "' && find . -type f -print0 | xargs -0 sha256sum"}, true);
  const std::set<std::string> theirs = lines_of(theirs_text);
  std::printf("tree hash %s: %zu files, %s\n", c.name, got.size(),
              got == theirs ? "same as sha256sum" : "DIFFERENT FROM SHA256SUM");
}

void BM_TreeHash_Ours(benchmark::State& state, const HashCorpus& c) {
  const fs::path& dir = hash_tree_dir(c);
  check_hash_results(c, dir);
  for (auto _ : state) {
    project_fs::TreeHashCache cache;  // nothing cached: every file is read
    auto map = project_fs::hash_tree_blocking(dir, cache);
    if (!map || map->size() != static_cast<size_t>(c.files)) state.SkipWithError("hash failed");
  }
}
void BM_TreeHash_Sha256sum(benchmark::State& state, const HashCorpus& c) {
  const fs::path& dir = hash_tree_dir(c);
  const std::string cmd = "cd '" + dir.string() + "' && find . -type f -print0 | xargs -0 -n 256 -P " +
                          std::to_string(std::thread::hardware_concurrency()) + " sha256sum > /dev/null";
  for (auto _ : state) {
    if (sh(cmd) != 0) state.SkipWithError("sha256sum failed");
  }
}

// The goal of a pair's ratio, by our function's stem (0: none).
double goal_of(const std::string& stem) {
  if (stem == "BM_Grep") return 0.5;
  if (stem == "BM_GrepCapped") return 0.4;
  return 0;
}

// Each of our functions against every reference of the same stem and
// corpus ("BM_TreeHash_Ours/200kx1KiB" against "BM_TreeHash_Sha256sum.../200kx1KiB").
void print_ratios(const bench::RatioReporter& reporter) {
  bench::RatioReporter::print_heading();
  for (const auto& [ours, times] : reporter.times()) {
    if (ours.find("_Ours") == std::string::npos) continue;
    const std::string stem = ours.substr(0, ours.find("_Ours"));
    const std::string tail = ours.substr(ours.find("_Ours") + 5);
    for (const auto& [theirs, other] : reporter.times()) {
      if (theirs == ours || theirs.rfind(stem + "_", 0) != 0 || !theirs.ends_with(tail)) continue;
      if (theirs.find("_Ours") != std::string::npos) continue;
      reporter.print_ratio(ours, theirs, 34, 42, goal_of(stem));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::tune_heap();  // as the agent process does at start, before any thread
  // Repetitions of the contenders alternate, so a busy spell hits them alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=7";  // a later flag of the caller's wins
  args.insert(args.begin() + 1, repetitions);
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  auto reps = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); };
  for (const auto& c : kGrepCases) {
    reps(benchmark::RegisterBenchmark((std::string("BM_Grep_Ours/") + c.name).c_str(), BM_Grep_Ours, c));
    reps(benchmark::RegisterBenchmark((std::string("BM_Grep_Rg/") + c.name).c_str(), BM_Grep_Rg, c));
  }
  reps(benchmark::RegisterBenchmark("BM_GrepCapped_Ours", BM_GrepCapped_Ours));
  reps(benchmark::RegisterBenchmark("BM_GrepCapped_RgHead200", BM_GrepCapped_RgHead200));
  reps(benchmark::RegisterBenchmark("BM_FindFiles_Ours", BM_FindFiles_Ours));
  reps(benchmark::RegisterBenchmark("BM_FindFiles_Fd", BM_FindFiles_Fd));
  for (const HashCorpus* c : {&kHash20k, &kHash200k}) {
    const std::string n = c->name;
    reps(benchmark::RegisterBenchmark(("BM_TreeHash_Ours/" + n).c_str(), BM_TreeHash_Ours, *c));
    reps(benchmark::RegisterBenchmark(("BM_TreeHash_Sha256sumXargsN256/" + n).c_str(), BM_TreeHash_Sha256sum, *c));
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  if (!g_base.empty()) fs::remove_all(g_base);
  benchmark::Shutdown();
  return 0;
}
