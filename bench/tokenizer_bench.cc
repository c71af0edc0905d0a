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

// Measures the tokenizer through Google Benchmark on two generated corpora and on special inputs:
// a run of spaces, one long word and a short message. main first times the loading of the
// vocabulary, then reads its own flags, and hands the rest to the library, which runs the
// registered functions. The corpus benchmarks get their text from bench_text(), which picks a
// corpus by g_scripts and builds it on first use. The flag must therefore be set before the first
// call of bench_text(). Inputs are built ahead of each timed loop, so their making does not count.
constexpr size_t kTextBytes = 4 << 20;

// A linear congruential generator with a fixed seed. Each text builder starts its own, so a text
// depends on nothing that ran before it. Changing the constants, the word lists or the order of
// the draws changes the text, and results can then no longer be compared with earlier ones.
class Random {
 public:
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, and below() depends on them
    // through its modulo. The shift drops the lower 33 bits and leaves a value below 2^31.
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Returns 0 to n - 1; n must not be zero.
  size_t below(size_t n) { return next() % n; }

 private:
  uint64_t state_ = 0x853c49e6748fea9bull;
};

std::string mixed_text() {
  static const std::vector<std::string_view> words = {
      "the",       "of",      "and",    "to",         "in",      "is",      "that",   "for",  "it",      "as",
      "was",       "with",    "be",     "by",         "on",      "not",     "he",     "I'm",  "this",    "are",
      "or",        "his",     "from",   "at",         "which",   "but",     "have",   "an",   "they're", "you",
      "were",      "her",     "she",    "there",      "would",   "their",   "we'll",  "him",  "been",    "has",
      "when",      "who",     "will",   "more",       "no",      "if",      "out",    "so",   "said",    "what",
      "tokenizer", "context", "window", "compaction", "session", "message", "Budget", "HTTP", "JSON",    "don't",
      "naïve",     "café",    "résumé", "Straße",     "über"};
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
  // The loop tests the size before it adds, so the text ends up at or a little above kTextBytes.
  // The longest sentence, 19 words of up to 10 bytes with 2 bytes after each, takes 228 bytes, so
  // the spare 256 avoid a reallocation.
  text.reserve(kTextBytes + 256);
  while (text.size() < kTextBytes) {
    // Draws 0 to 6 give prose, so about seven rounds in ten do; this is a share of rounds, not of
    // bytes.
    if (random.below(10) < 7) {
      // A sentence of prose.
      const size_t n = 5 + random.below(15);
      // n lies between 5 and 19.
      for (size_t i = 0; i < n; ++i) {
        std::string_view word = words[random.below(words.size())];
        if (i == 0) {
          // Works on one byte. For "über" that is the first byte of a two-byte character, which
          // toupper leaves alone in the default C locale, so the character stays whole once the
          // rest is appended. The cast matters because toupper is undefined for negative values
          // other than EOF.
          text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))));
          word.remove_prefix(1);
        }
        text += word;
        // The last word ends the sentence, with a line break one time in four; other words are
        // followed by a comma one time in eight.
        text += (i + 1 == n) ? (random.below(4) == 0 ? ".\n" : ". ") : (random.below(8) == 0 ? ", " : " ");
      }
    } else {
      text += snippets[random.below(snippets.size())];
    }
  }
  return text;
}

// Mostly text that is not English: several scripts (with and without spaces
// between words), combining marks, emoji sequences, source code and long
// runs of one character, where the pre-tokeniser and the merge loop do the
// most work per byte.
std::string many_scripts_text() {
  static const std::vector<std::string_view> spaced = {
      "Привет, как дела? Сегодня мы обсуждаем контекстное окно модели и сжатие истории.",
      "Η γρήγορη καφέ αλεπού πηδά πάνω από τον τεμπέλη σκύλο, είπε ο δάσκαλος.",
      "مرحبا بالعالم، هذا نص تجريبي لقياس سرعة المحلل على اللغة العربية.",
      "שלום עולם, זהו טקסט לדוגמה בעברית עם מילים רבות.",
      "नमस्ते दुनिया, यह हिंदी में एक परीक्षण वाक्य है जिसमें मात्राएँ हैं।",
      "안녕하세요 세계, 이것은 토크나이저의 속도를 재는 한국어 문장입니다.",
      "Xin chào thế giới, đây là một câu tiếng Việt có nhiều dấu thanh.",
      "Γειά σου Κόσμε! ΑΥΤΌ ΕΊΝΑΙ ΚΕΦΑΛΑΊΑ. Ünïcödé Çàfé Ŝtrâße ĳ ǅemal.",
      "Բարեւ աշխարհ, ქართული ენა, ꯃꯤꯇꯩ, ᏣᎳᎩ ᎦᏬᏂᎯᏍᏗ, ⴰⵣⵓⵍ ⴰⵎⴰⴹⴰⵍ.",
  };
  static const std::vector<std::string_view> unspaced = {
      "今日は良い天気ですね。東京の空はとても青くて、散歩に出かけたくなります。",
      "这是一个用于测试分词器速度的中文句子，其中包含标点符号和数字１２３。",
      "人工智能模型需要在上下文窗口内保存对话历史，并在必要时进行压缩。",
      "ภาษาไทยไม่มีการเว้นวรรคระหว่างคำและมีสระกับวรรณยุกต์มากมาย",
      "カタカナとひらがなと漢字が混ざった日本語のテキストです。",
      "ᠮᠣᠩᠭᠣᠯ ᠪᠢᠴᠢᠭ᠌ ဗမာစာ ខ្មែរ ລາວ ᬅᬓ᭄ᬱᬭᬩᬮᬶ",
  };
  static const std::vector<std::string_view> emoji = {
      "🧑‍🤝‍🧑", "👍🏽",          "🇫🇷",      "🇯🇵",   "❤️", "😀", "👨‍👩‍👧‍👦",
      "🏳️‍🌈",     "🤦🏼‍♂️", "✍🏿", "🫶", "🪿"};
  static const std::vector<std::string_view> code = {
      "for (size_t i = 0; i < n; ++i) { total += parts[i].rank; }\n",
      "fn main() -> Result<(), Box<dyn Error>> { let x = vec![1, 2, 3]; Ok(()) }\n",
      "{\"名前\": \"値\", \"ключ\": [1, 2, 3], \"emoji\": \"🎉\"}\n",
      "    if x != nil && len(x.Items) > 0 {\n\t\treturn x.Items[0], nil\n\t}\n",
  };
  Random random;
  std::string text;
  text.reserve(kTextBytes + 4096);
  while (text.size() < kTextBytes) {
    // Out of 20 draws, 7 give spaced scripts, 6 unspaced ones, 3 emoji, 3 code and 1 a long run.
    const size_t pick = random.below(20);
    if (pick < 7) {
      text += spaced[random.below(spaced.size())];
      text += random.below(3) == 0 ? "\n" : " ";
    } else if (pick < 13) {
      // Scripts without spaces make long pieces: several sentences in a row.
      const size_t n = 1 + random.below(4);
      for (size_t i = 0; i < n; ++i) text += unspaced[random.below(unspaced.size())];
      text += "\n";
    } else if (pick < 16) {
      const size_t n = 1 + random.below(8);
      for (size_t i = 0; i < n; ++i) text += emoji[random.below(emoji.size())];
      text += " ";
    } else if (pick < 19) {
      text += code[random.below(code.size())];
    } else {
      // Long runs: spaces, a rule of symbols, digits.
      static const std::vector<std::string_view> runs = {" ", "=", "\t", "9", "─", "。"};
      // The letter keeps a run of spaces or tabs from joining the white space that ended the round
      // before.
      text.append("x");
      const std::string_view unit = runs[random.below(runs.size())];
      const size_t n = 16 + random.below(240);
      // n counts units, not bytes: 255 times the three-byte "─" makes 765 bytes.
      for (size_t i = 0; i < n; ++i) text += unit;
      text += "\n";
    }
  }
  return text;
}

// Built on the first call and kept until exit, so callers may hold the reference.
const std::string& english_text() {
  static const std::string text = mixed_text();
  return text;
}

const std::string& many_scripts() {
  static const std::string text = many_scripts_text();
  return text;
}

// The corpus the benchmarks run on: --corpus=english (default) or
// --corpus=scripts.
bool g_scripts = false;

const std::string& bench_text() { return g_scripts ? many_scripts() : english_text(); }

void BM_CountTokens(benchmark::State& state) {
  const std::string& text = bench_text();
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tokenizer::count_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  // Total bytes over all iterations; the library divides them by the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  // kIsRate divides by the elapsed time: 1,000,000 tokens over 50 iterations in 2 seconds show as
  // 25 million per second.
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountTokens)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const std::string& text = bench_text();
  size_t tokens = 0;
  for (auto _ : state) {
    // The ids are made and destroyed within each iteration, so the cost of their storage is part
    // of the time.
    const auto ids = tokenizer::encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// One run of spaces: linear in its length, like every other text.
void BM_CountSpaceRun(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), ' ');
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer::count_tokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The sizes differ by a factor of 64. With linear cost both show about the same bytes per second;
// a clear drop at 4 MiB means the cost grows faster than the length.
BENCHMARK(BM_CountSpaceRun)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// One word of 1 MiB of random common letters: one piece whose tokens and
// pairs of tokens rarely repeat, the merge's hardest ordinary case.
void BM_CountLongWord(benchmark::State& state) {
  Random random;
  std::string text;
  constexpr std::string_view kLetters = "etaoinshr";
  while (text.size() < (1 << 20)) text.push_back(kLetters[random.below(kLetters.size())]);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer::count_tokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountLongWord)->Unit(benchmark::kMillisecond);

// A typical short message, as every session append counts one.
void BM_CountShortMessage(benchmark::State& state) {
  // 400 counts bytes, so the number of characters depends on the corpus.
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
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The buffer can be reused because AddCustomContext takes its value as a std::string.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", load_ms);
  benchmark::AddCustomContext("o200k_first_use_ms", buffer);
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(vocabulary.table_bytes()) / (1 << 20));
  benchmark::AddCustomContext("o200k_table_mib", buffer);

  std::vector<char*> args;
  constexpr std::string_view kWriteText = "--write_text=";
  constexpr std::string_view kCorpus = "--corpus=";
  // The corpus is settled in a pass of its own, so --write_text writes the chosen text even when
  // --corpus comes after it. Any value other than "scripts" selects English, and the last --corpus
  // wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kCorpus)) g_scripts = arg.substr(kCorpus.size()) == "scripts";
  }
  // Starts at 0 because Initialize expects the program name as the first argument.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kWriteText)) {
      const std::string path(arg.substr(kWriteText.size()));
      // Binary mode keeps line ends untranslated, so the file holds the same bytes as the text in
      // memory.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bench_text();
      // A failed open leaves the stream failed as well, so this test covers it too.
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      continue;
    }
    // Our own flags stay out of args; otherwise the check for unrecognized arguments below would
    // end the program.
    if (arg.starts_with(kCorpus)) continue;
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  // Removes the flags the library knows from args and lowers count to match, so what is left after
  // the program name is unknown.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
