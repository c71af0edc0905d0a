// is_valid_utf8 beside the byte-at-a-time decoder it replaced (kept here as
// the reference), on the same texts in one run: ASCII prose, Cyrillic, CJK
// and a mix with emoji. Compare the two rows of each text as a ratio.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/utf8.h"

namespace {

// The previous validator: one sequence at a time through a general decoder.
int decode_one(std::string_view text, size_t pos, char32_t& cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t avail = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<size_t>(i) >= avail) return -i;
    const unsigned char b = s[i];
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

bool old_is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    const int n = decode_one(bytes, pos, cp);
    if (n < 0) return false;
    pos += static_cast<size_t>(n);
  }
  return true;
}

constexpr size_t kTextBytes = 1 << 20;

// Words of the given script separated by spaces, deterministic.
std::string text_of(const std::vector<std::string>& letters) {
  std::string text;
  uint32_t state = 12345;
  while (text.size() < kTextBytes) {
    state = state * 1103515245u + 12345u;
    const int length = 2 + static_cast<int>((state >> 16) % 7);
    for (int i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      text += letters[(state >> 16) % letters.size()];
    }
    text += (state >> 8) % 11 == 0 ? ".\n" : " ";
  }
  return text;
}

const std::string& text(int which) {
  static const std::string texts[] = {
      text_of({"a", "e", "t", "o", "n", "s", "r", "h", "l", "d"}),
      text_of({"\xD0\xB0", "\xD0\xB5", "\xD0\xBE", "\xD1\x82", "\xD0\xBD", "\xD1\x81", "\xD1\x80", "\xD0\xB2"}),
      text_of({"\xE7\x9A\x84", "\xE4\xB8\x80", "\xE6\x98\xAF", "\xE4\xB8\x8D", "\xE4\xBA\x86", "\xE4\xBA\xBA"}),
      text_of({"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z", "\xE4\xB8\xAD", "\xD0\xB6"}),
  };
  return texts[which];
}

const char* const kNames[] = {"ascii", "cyrillic", "cjk", "mixed"};

template <bool (*Validate)(std::string_view)>
void run(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    bool ok = Validate(t);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}

void BM_Previous(benchmark::State& state) { run<old_is_valid_utf8>(state); }
void BM_Current(benchmark::State& state) { run<base::is_valid_utf8>(state); }

BENCHMARK(BM_Previous)->DenseRange(0, 3);
BENCHMARK(BM_Current)->DenseRange(0, 3);

}  // namespace
