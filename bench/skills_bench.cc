// The skills subsystem against the tools it is measured by, side by side in
// one run (medians of interleaved repetitions, since the machine may be busy):
//   ZIP extraction of a 100 MiB, 5,000-entry skill   vs unzip -q (ratio; goal <= 1.2)
//   catalog search over a 10,000-entry index          vs rg -c over the same file
//   load_skills over 1,000 skill directories           time per scan
// The search and the scan are also run at a tenth of the size, to show that
// their cost grows linearly.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zip.h>

#include "skills/search.h"
#include "skills/skill_file.h"
#include "skills/skill_zip.h"

// Times the skills code against external tools on data it generates itself, and prints one line
// per comparison. main makes a scratch directory, which the three measurements share through
// g_dir, each building its inputs there before the clock starts. Both sides go through seconds_of,
// and the medians of the collected samples are what is printed. The external tools run as child
// processes, so their times include process start-up, while the skills code is called in this
// process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An odd count gives the median a true middle: with 5 samples it picks index 2 of the sorted 0 to
// 4.
constexpr int kRepetitions = 5;

fs::path g_dir;

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its samples by value, so sorting leaves the caller's order alone. The vector must not be
// empty; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs args[0], looked up on PATH, and blocks until it exits, so a caller's timing covers the
// child's whole life. The argv pointers borrow from args, which must stay unchanged until the
// spawn returns. Only standard output is discarded; standard error still shows.
void run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

// 5,000 entries of about 21 KiB of varied text each, 100 MiB in all.
std::string make_archive(const fs::path& path) {
  constexpr int kEntries = 5000;
  constexpr size_t kTotal = 100u << 20;
  // Integer division: 104,857,600 / 5,000 gives 20,971 bytes, so the total falls 2,600 bytes short
  // of 100 MiB.
  const size_t each = kTotal / kEntries;
  // libzip reads these buffers only in zip_close, so they must live, unmoved, until then.
  std::vector<std::string> data(kEntries);
  // A fixed seed makes the same text on every run. It must not be zero, since the xorshift steps
  // below would then yield zero forever.
  uint64_t seed = 88172645463325252ull;
  for (int i = 0; i < kEntries; ++i) {
    std::string& d = data[i];
    d.reserve(each);
    while (d.size() < each) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      d += "line " + std::to_string(seed % 100000) + " of skill resource " + std::to_string(i) + "\n";
    }
    // The last line usually overshoots; cutting it gives each entry the same size.
    d.resize(each);
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  for (int i = 0; i < kEntries; ++i) {
    // A hundred files to a directory: entry 1234 becomes references/part12/file1234.md.
    const std::string name = "references/part" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".md";
    // The final 0 leaves the buffer's ownership here, so libzip does not free it.
    zip_source_t* source = zip_source_buffer(archive, data[i].data(), data[i].size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  // Compression and writing happen here, so the file can be read back only afterwards.
  if (zip_close(archive) != 0) std::abort();
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void zip_extraction() {
  const fs::path archive = g_dir / "skill.zip";
  const std::string bytes = make_archive(archive);
  std::vector<double> ours;
  std::vector<double> unzip;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const fs::path a = g_dir / ("ours" + std::to_string(rep));
    const fs::path b = g_dir / ("unzip" + std::to_string(rep));
    fs::create_directories(a);
    ours.push_back(seconds_of([&] {
      if (!skills::extract_skill_zip(bytes, a)) std::abort();
    }));
    unzip.push_back(seconds_of([&] { run_quiet({"unzip", "-q", archive.string(), "-d", b.string()}); }));
    // Removed outside the timed calls, so deletion counts for neither side.
    fs::remove_all(a);
    fs::remove_all(b);
  }
  std::printf("zip extraction, 100 MiB in 5,000 entries: ours %.3f s, unzip -q %.3f s, ratio %.2f\n", median(ours),
              median(unzip), median(ours) / median(unzip));
}

fs::path make_index(int entries) {
  const fs::path index = g_dir / ("index-" + std::to_string(entries) + ".jsonl");
  std::ofstream out(index);
  const char* topics[] = {"seo", "ads", "copy", "email", "launch", "pricing", "support", "hiring"};
  for (int i = 0; i < entries; ++i) {
    // Every eighth entry is about seo, so rg counts 125 matching lines in 1,000 entries and 1,250
    // in 10,000.
    const std::string topic = topics[i % 8];
    out << "{\"path\":\"" << topic << "/playbook-" << i << "\",\"description\":\"How the team runs " << topic
        << " work, step " << i << ", with checklists and examples for every stage of the process.\",\"version\":\"v"
        << i % 7 << "\"}\n";
  }
  return index;
}

void catalog_search() {
  for (int entries : {1000, 10000}) {
    const fs::path index = make_index(entries);
    std::vector<double> ours;
    std::vector<double> rg;
    constexpr int kQueries = 20;
    for (int rep = 0; rep < kRepetitions; ++rep) {
      ours.push_back(seconds_of([&] {
                       for (int q = 0; q < kQueries; ++q) {
                         auto hits = skills::search::search_catalog_index(index, "seo audit checklist", 8);
                         benchmark::DoNotOptimize(hits);
                       }
                     }) /
                     kQueries);
      rg.push_back(seconds_of([&] {
                     for (int q = 0; q < kQueries; ++q) run_quiet({"rg", "-c", "seo", index.string()});
                   }) /
                   kQueries);
    }
    std::printf("catalog search, %d entries: ours %.3f ms/query, rg -c %.3f ms/query, ratio %.2f\n", entries,
                median(ours) * 1e3, median(rg) * 1e3, median(ours) / median(rg));
  }
}

void skill_scan() {
  for (int count : {100, 1000}) {
    const fs::path dir = g_dir / ("skills-" + std::to_string(count));
    for (int i = 0; i < count; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      fs::create_directories(dir / name / "references");
      // The temporary stream closes at the end of this statement, so each file is complete before
      // the scans.
      std::ofstream(dir / name / "SKILL.md") << "---\nname: " << name << "\ndescription: Skill number " << i
                                             << ".\nlicense: MIT\nmetadata:\n  version: '1'\n---\n\nDo the work.\n";
    }
    std::vector<double> scans;
    for (int rep = 0; rep < kRepetitions; ++rep) {
      scans.push_back(seconds_of([&] {
        auto skills = skills::load_skills({dir});
        // A scan that missed skills would look fast, so a wrong count ends the run.
        if (skills.size() != static_cast<size_t>(count)) std::abort();
      }));
    }
    // A median of 0.05 s over 1,000 skills prints as 50.00 ms and 50.0 us per skill; linear cost
    // keeps the second figure level across both sizes.
    std::printf("load_skills over %d skill directories: %.2f ms per scan (%.1f us per skill)\n", count,
                median(scans) * 1e3, median(scans) * 1e6 / count);
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/skills-bench-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array.
  g_dir = ::mkdtemp(pattern);
  zip_extraction();
  catalog_search();
  skill_scan();
  fs::remove_all(g_dir);
  return 0;
}
