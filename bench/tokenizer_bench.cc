// Throughput of o200k_base token counting on one core, on a few MiB of mixed
// text generated deterministically (prose, code, JSON, CJK, emoji, numbers,
// white-space runs). Also reports the first-use load time and the memory of
// the tables as context lines.
//
//   tokenizer_bench [--write_text=<file>] [benchmark flags]
//
// --write_text writes the generated text to the file first, so that
// tokenizer_vs_npm.sh can time the npm encoder on the very same bytes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "tokenizer/o200k.h"
#include "tokenizer/vocabulary.h"

namespace {

constexpr size_t kTextBytes = 4 << 20;

class Random {
 public:
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  size_t below(size_t n) { return next() % n; }

 private:
  uint64_t state_ = 0x853c49e6748fea9bull;
};

std::string mixed_text() {
  static const std::vector<std::string_view> words = {
      "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by",
      "on", "not", "he", "I'm", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "they're", "you", "were", "her", "she", "there", "would", "their", "we'll", "him",
      "been", "has", "when", "who", "will", "more", "no", "if", "out", "so", "said", "what",
      "tokenizer", "context", "window", "compaction", "session", "message", "Budget", "HTTP",
      "JSON", "don't", "naïve", "café", "résumé", "Straße", "über"};
  static const std::vector<std::string_view> snippets = {
      "int main(int argc, char** argv) {\n  return run(argc, argv);\n}\n",
      "    for (size_t i = 0; i < parts.size(); ++i) {\n      total += parts[i].rank;\n    }\n",
      "def merge(a, b):\n    return {**a, **b}  # later keys win\n\n",
      "{\"role\": \"tool_result\", \"tool_call_id\": \"call_8f3a\", \"output\": \"ok\"}\n",
      "$ git log --oneline -n 3\n4721f0d Build skeleton\n",
      "日本語のテキストと中文文本，한국어 문장도 있습니다。",
      "Привет, мир! Ελληνικά κείμενα. مرحبا بالعالم. नमस्ते दुनिया।",
      "🧑‍🤝‍🧑 👍🏽 🇫🇷 ❤️ 😀😀 ",
      "\n\n\n    \t\t  ",
      "https://example.com/path/to/resource?query=value&other=42#frag",
      "1234567890 3.14159 2024-01-31T12:34:56Z 0xDEADBEEF ",
      "------------------------------------------------\n",
  };
  Random random;
  std::string text;
  text.reserve(kTextBytes + 256);
  while (text.size() < kTextBytes) {
    if (random.below(10) < 7) {
      // A sentence of prose.
      const size_t n = 5 + random.below(15);
      for (size_t i = 0; i < n; ++i) {
        std::string_view word = words[random.below(words.size())];
        if (i == 0) {
          text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))));
          word.remove_prefix(1);
        }
        text += word;
        text += (i + 1 == n) ? (random.below(4) == 0 ? ".\n" : ". ") : (random.below(8) == 0 ? ", " : " ");
      }
    } else {
      text += snippets[random.below(snippets.size())];
    }
  }
  return text;
}

const std::string& bench_text() {
  static const std::string text = mixed_text();
  return text;
}

void BM_CountTokens(benchmark::State& state) {
  const std::string& text = bench_text();
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tokenizer::count_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountTokens)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const std::string& text = bench_text();
  size_t tokens = 0;
  for (auto _ : state) {
    const auto ids = tokenizer::encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// A typical short message, as every session append counts one.
void BM_CountShortMessage(benchmark::State& state) {
  const std::string text = bench_text().substr(0, 400);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer::count_tokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountShortMessage);

}  // namespace

int main(int argc, char** argv) {
  // First use, before anything else touches the vocabulary.
  const auto start = std::chrono::steady_clock::now();
  const tokenizer::Vocabulary& vocabulary = tokenizer::Vocabulary::o200k();
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", load_ms);
  benchmark::AddCustomContext("o200k_first_use_ms", buffer);
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(vocabulary.table_bytes()) / (1 << 20));
  benchmark::AddCustomContext("o200k_table_mib", buffer);

  std::vector<char*> args;
  constexpr std::string_view kWriteText = "--write_text=";
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kWriteText)) {
      const std::string path(arg.substr(kWriteText.size()));
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bench_text();
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
