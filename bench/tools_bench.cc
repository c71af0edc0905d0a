// The file tools against the tools they are measured by, side by side on one
// tree of more than 50,000 files (hard-linked copies of /usr/include and
// /usr/share/doc with .gitignore files, made in a git repository so that fd
// honours them too):
//   grep, a pattern that matches rarely       vs rg (default threads and -j1)
//   grep, a common pattern (ends at 200 lines) vs rg | head -200
//   grep, a pattern of nested counts that RE2 takes and whose Hyperscan
//     prefilter would take most of a second to compile, a new one each
//     call (so no kept prefilter hides the compile)   vs rg
//   find_files                                 vs fd --case-sensitive (default threads and -j1)
//   the walker alone                           vs rg --files
//   edit's similarity pass on a 5,000-line file: time per call.
// rg and fd run with the walker's settings: hidden files, no global or parent
// ignore files, node_modules and target excluded, and fd matching case as
// find_files does (its smart case would make a lower-case pattern ignore
// case). Before timing, each pair's results are compared. At the end the
// ratios (ours / theirs, of the medians and the minimums of interleaved
// repetitions, since the machine may be busy) are printed, with the goal
// where there is one. Our side runs with the heap policy the agent sets at its
// start (base::tune_heap); MALLOC_* settings in the environment win, as they do
// for the agent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "agent/tools/files/edit.h"
#include "agent/tools/files/find_files.h"
#include "agent/tools/files/grep.h"
#include "agent/tools/files/walk.h"
#include "base/heap.h"
#include "bench/ratio_reporter.h"
#include "bench/run_tool.h"
#include "bench/tool_results.h"
#include "tests/support/run_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using agent::tools::files::IgnoreRule;
using bench::found_paths;
using bench::grep_lines;
using bench::shell_words;

fs::path g_tree;
std::string g_home;

int sh(const std::string& command) { return std::system(command.c_str()); }

void make_tree() {
  char pattern[] = "/tmp/tools-bench-XXXXXX";
  g_tree = fs::path(::mkdtemp(pattern)) / "tree";
  g_home = (g_tree.parent_path() / "home").string();
  fs::create_directories(g_home);
  fs::create_directories(g_tree);
  sh("git -C " + g_tree.string() + " init -q");
  for (int i = 0; i < 4; ++i) sh("cp -al /usr/include " + (g_tree / ("include" + std::to_string(i))).string());
  for (int i = 0; i < 4; ++i) sh("cp -al /usr/share/doc " + (g_tree / ("doc" + std::to_string(i))).string());
  std::ofstream(g_tree / ".gitignore") << "*.orig\n/doc2/**/changelog*\n";
  std::ofstream(g_tree / "include1" / ".gitignore") << "*.def\n!keep.def\nlinux/\n";
  std::ofstream(g_tree / "doc0" / ".gitignore") << "*.gz\n";
  sh("mkdir -p " + (g_tree / "node_modules").string() + " && cp -al /usr/include/c++ " +
     (g_tree / "node_modules" / "c++").string());
  // Warm the page cache so every contender reads from memory.
  sh("find " + g_tree.string() + " -type f -print0 | xargs -0 cat > /dev/null 2>&1");
}

void run_tool(const std::vector<std::string>& args) { bench::run_tool(args, g_home, false); }
std::string run_capture(const std::vector<std::string>& args) { return bench::run_tool(args, g_home, true); }

const std::vector<std::string> kRgSettings = {
    "--hidden", "--no-ignore-global", "--no-ignore-parent", "-g", "!node_modules/", "-g", "!target/"};

std::vector<std::string> rg(std::vector<std::string> extra, const std::string& threads) {
  std::vector<std::string> args = {"rg"};
  if (!threads.empty()) args.push_back(threads);
  args.insert(args.end(), kRgSettings.begin(), kRgSettings.end());
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(g_tree.string());
  return args;
}

constexpr const char* kRare = "XYZZY_[0-9]+_PLUGH";
constexpr const char* kCommon = "include";

void BM_GrepRare_Ours(benchmark::State& state) {
  auto regex = std::make_shared<const re2::RE2>(kRare);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        agent::tools::files::grep::grep_blocking(regex, g_tree.string(), "", g_tree.string(), std::nullopt, 0));
  }
}
void BM_GrepRare_Rg(benchmark::State& state) {
  for (auto _ : state) run_tool(rg({"-n", "--", kRare}, ""));
}
void BM_GrepRare_RgOneThread(benchmark::State& state) {
  for (auto _ : state) run_tool(rg({"-n", "--", kRare}, "-j1"));
}
void BM_GrepCapped_Ours(benchmark::State& state) {
  auto regex = std::make_shared<const re2::RE2>(kCommon);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        agent::tools::files::grep::grep_blocking(regex, g_tree.string(), "", g_tree.string(), std::nullopt, 0));
  }
}
// The reference for a search that ends at 200 lines: rg's output cut at 200
// lines, so rg too stops once the cut has closed its output.
void BM_GrepCapped_RgHead200(benchmark::State& state) {
  const std::string command = shell_words(rg({"-n", "--", kCommon}, "")) + "| head -200";
  for (auto _ : state) run_tool({"sh", "-c", command});
}

// Nested counts: 1,792 positions once unrolled.
constexpr const char* kNested = "((((((((a{7}|b{7})){2}){2}){2}){2}){2}){2}){2}";

// kNested with the letters of the call's number instead of a and b.
std::string nested_pattern(size_t call) {
  std::string pattern = kNested;
  const char first = static_cast<char>('a' + call % 26);
  const char second = static_cast<char>('a' + (call / 26 + 1 + call % 26) % 26);
  for (char& c : pattern) {
    if (c == 'a') {
      c = first;
    } else if (c == 'b') {
      c = second;
    }
  }
  return pattern;
}

void BM_GrepNested_Ours(benchmark::State& state) {
  static size_t calls = 0;
  for (auto _ : state) {
    auto regex = std::make_shared<const re2::RE2>(nested_pattern(calls++));
    benchmark::DoNotOptimize(
        agent::tools::files::grep::grep_blocking(regex, g_tree.string(), "", g_tree.string(), std::nullopt, 0));
  }
}
void BM_GrepNested_Rg(benchmark::State& state) {
  for (auto _ : state) run_tool(rg({"-n", "--", kNested}, ""));
}

constexpr const char* kNames = "^sched.*\\.h$";

std::vector<std::string> fd(const std::string& threads) {
  std::vector<std::string> args = {"fdfind"};
  if (!threads.empty()) args.push_back(threads);
  for (const char* a : {"--hidden", "--no-ignore-parent", "--case-sensitive", "--type", "f", "--exclude",
                        "node_modules", "--exclude", "target"}) {
    args.emplace_back(a);
  }
  args.emplace_back(kNames);
  args.push_back(g_tree.string());
  return args;
}

void BM_FindFiles_Ours(benchmark::State& state) {
  auto regex = std::make_shared<const re2::RE2>(kNames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        agent::tools::files::find_files::find_files_blocking(regex, g_tree.string(), "", g_tree.string()));
  }
}
void BM_FindFiles_Fd(benchmark::State& state) {
  for (auto _ : state) run_tool(fd(""));
}
void BM_FindFiles_FdOneThread(benchmark::State& state) {
  for (auto _ : state) run_tool(fd("-j1"));
}

void BM_Walk_Ours(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) {
    files = 0;
    agent::tools::files::Walk walk = agent::tools::files::gitignore_walker(g_tree.string(), std::nullopt);
    while (auto item = walk.next()) {
      const auto* e = std::get_if<agent::tools::files::WalkEntry>(&*item);
      if (e != nullptr && e->type == agent::tools::files::EntryType::File) ++files;
    }
  }
  state.counters["files"] = static_cast<double>(files);
}
void BM_Walk_RgFiles(benchmark::State& state) {
  for (auto _ : state) run_tool(rg({"--files"}, ""));
}
void BM_Walk_RgFilesOneThread(benchmark::State& state) {
  for (auto _ : state) run_tool(rg({"--files"}, "-j1"));
}

// A 5,000-line file and a block that matches only by similarity: the pass
// compares the block with every window of lines.
void BM_EditFuzzy5000Lines(benchmark::State& state) {
  std::string content;
  for (int i = 0; i < 5000; ++i) {
    content += "    let value_" + std::to_string(i) + " = compute(input_" + std::to_string(i % 97) + ", " +
               std::to_string(i * 7 % 1000) + ");\n";
  }
  const std::string search =
      "    let value_2500 = compute(inptu_75, 500);\n    let value_2501 = compute(input_76, 507);\n"
      "    let valeu_2502 = compute(input_77, 514);";
  for (auto _ : state) {
    auto m = agent::tools::files::edit::find_fuzzy(content, search);
    if (!std::holds_alternative<agent::tools::files::edit::Fuzzy>(m)) state.SkipWithError("not a fuzzy match");
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_GrepRare_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_GrepRare_Rg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_GrepRare_RgOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_GrepCapped_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_GrepCapped_RgHead200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_GrepNested_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_GrepNested_Rg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FindFiles_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FindFiles_Fd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FindFiles_FdOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Walk_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Walk_RgFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Walk_RgFilesOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_EditFuzzy5000Lines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

std::string ours_grep(const char* pattern) {
  return agent::tools::files::grep::grep_blocking(std::make_shared<const re2::RE2>(pattern), g_tree.string(), "",
                                                  g_tree.string(), std::nullopt, 0);
}

void print_check(const char* what, size_t ours, bool same, const char* reference) {
  std::printf("%s: %zu, %s %s\n", what, ours, same ? "same as" : "DIFFERENT FROM", reference);
}

// Each pair's results, compared once before the timing: what rg or fd finds
// is what ours finds (for the capped search, ours are 200 of rg's lines).
void check_results() {
  const std::set<std::string> rare = grep_lines(ours_grep(kRare));
  print_check("grep rare, lines", rare.size(), rare == test_support::lines_of(run_capture(rg({"-n", "--", kRare}, ""))),
              "rg");
  const std::set<std::string> capped = grep_lines(ours_grep(kCommon));
  const std::set<std::string> all = test_support::lines_of(run_capture(rg({"-n", "--", kCommon}, "")));
  print_check("grep capped, lines", capped.size(),
              capped.size() == agent::tools::files::grep::kMaxOutputLines &&
                  std::includes(all.begin(), all.end(), capped.begin(), capped.end()),
              "200 of rg's");
  const std::set<std::string> nested = grep_lines(ours_grep(kNested));
  print_check("grep nested counts, lines", nested.size(),
              nested == test_support::lines_of(run_capture(rg({"-n", "--", kNested}, ""))), "rg");
  const std::set<std::string> names = found_paths(agent::tools::files::find_files::find_files_blocking(
      std::make_shared<const re2::RE2>(kNames), g_tree.string(), "", g_tree.string()));
  print_check("find_files, paths", names.size(), names == test_support::lines_of(run_capture(fd(""))), "fd");
  std::set<std::string> walked;
  agent::tools::files::Walk walk = agent::tools::files::gitignore_walker(g_tree.string(), std::nullopt);
  while (auto item = walk.next()) {
    const auto* e = std::get_if<agent::tools::files::WalkEntry>(&*item);
    if (e != nullptr && e->type == agent::tools::files::EntryType::File) walked.insert(e->path);
  }
  print_check("walker, files", walked.size(), walked == test_support::lines_of(run_capture(rg({"--files"}, ""))),
              "rg --files");
}

// The pairs whose ratios are printed at the end, with their goals (0: none).
void print_ratios(const bench::RatioReporter& reporter) {
  const struct {
    const char* ours;
    const char* theirs;
    double at_most;
  } pairs[] = {
      {"BM_GrepRare_Ours", "BM_GrepRare_Rg", 0.5},
      {"BM_GrepRare_Ours", "BM_GrepRare_RgOneThread", 0},
      {"BM_GrepCapped_Ours", "BM_GrepCapped_RgHead200", 0.4},
      {"BM_GrepNested_Ours", "BM_GrepNested_Rg", 0},
      {"BM_FindFiles_Ours", "BM_FindFiles_Fd", 0},
      {"BM_FindFiles_Ours", "BM_FindFiles_FdOneThread", 0},
      {"BM_Walk_Ours", "BM_Walk_RgFiles", 0},
      {"BM_Walk_Ours", "BM_Walk_RgFilesOneThread", 0},
  };
  bench::RatioReporter::print_heading();
  for (const auto& p : pairs) reporter.print_ratio(p.ours, p.theirs, 22, 26, p.at_most);
}

}  // namespace

int main(int argc, char** argv) {
  base::tune_heap();  // as the agent process does at start, before any thread
  // Repetitions of the contenders alternate, so a busy spell hits them alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  make_tree();
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(g_tree); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++files;
  }
  std::printf("tree: %s, %zu files\n", g_tree.c_str(), files);
  check_results();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  fs::remove_all(g_tree.parent_path());
  benchmark::Shutdown();
  return 0;
}
