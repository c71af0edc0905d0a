// Test-only: texts that exercise every branch of the o200k_base split
// pattern and the merge loop, shared by the pre-tokeniser and encoder tests.
// Each sample is named so that a failure says which one differs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tokenizer::testing {

struct SampleText {
  std::string name;
  std::string text;  // may hold invalid UTF-8 where the name says so
};

inline std::vector<SampleText> sample_texts() {
  std::vector<SampleText> samples = {
      {"prose",
       "The quick brown fox jumps over the lazy dog. It was the best of times, it was the worst "
       "of times; \"quoted\" (parenthesised) and hyphen-ated words, e.g. U.S.A. & co.\n"},
      {"source code",
       "#include <vector>\n\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n"
       "  for (auto& x : v) x *= 2;  // double\n\treturn v.size() > 2 ? 0 : -1;\n}\n"
       "def f(x):\n    return {'a': [x, x ** 2]}  # ok\n"
       "const url = \"https://example.com/a/b?c=d&e=f\";\n"},
      {"white space runs", "a  b   c    d\n\n\n  x\n \n  \n\t\tindented\t \n trailing   \nend   "},
      {"spaces before text and at the end", "word       next        "},
      {"newlines then spaces", "\n\n\n  x"},
      {"carriage returns", "line\r\nline\r\n\r\n  \r  x\r"},
      {"tabs", "\tx\t\ty \t z\t"},
      {"unicode white space", "a\u00a0b\u3000c\u2028d\u0085e\u2003f \u3000g\u00a0 h\u202f\u205fi\u1680j"},
      {"digits",
       "0 12 345 6789 1234567890 3.14159 1,000,000 007 2024-01-31 12:34:56 "
       "\u0661\u0662\u0663\u0664 \u2166\u216b \u00bd\u00b2 x1y22z333w4444"},
      {"long number", std::string(101, '7')},
      {"cjk", "日本語のテキストです。中文文本，还有标点。한국어 텍스트입니다."},
      {"emoji and zwj sequences",
       "🧑‍🤝‍🧑 👍🏽 🇫🇷🇩🇪 👨‍👩‍👧‍👦 ❤️ 🏳️‍🌈 smile😀face"},
      {"combining marks",
       "e\u0301 cafe\u0301 \u0301x  \u0301\u0302 A\u0308BC n\u0303o Z\u0336a\u0337l\u0338g\u0335o "
       "\u0915\u094d\u0937"},
      {"mixed scripts", "Ελληνικά кириллица עברית العربية हिन्दी ไทย ქართული Ærøskøbing straße ǅemal ʰmod"},
      {"case runs", "HELLOworld helloWORLD CamelCaseName XMLHttpRequest ABC. aBc Ǆǅǆ ΑΒΓδεζ"},
      {"contractions",
       "I'M they'Re 'S it's don't WON'T we'll WE'LL you'VE he'D she'd I'm they'RE "
       "'s 'T 're 'Ve 'M 'll 'D x'ſ HELLO'S"},
      {"apostrophes without contraction", "rock'n'roll l'été ''quoted'' 'x 'sx' '' ' ' o'clock 'tis' y'all"},
      {"punctuation runs", "!!!??? ... --> // /* */ ::<> {}[]() @#$%^&*~` \\\\ |||| ==== +++ ;;;\n!\n/ /\n// x"},
      {"special token texts", "<|endoftext|> text <|endofprompt|><|fim_prefix|><|im_start|>user<|im_end|>"},
      {"invalid utf-8", "abc\xff\xfe def \xc3 \xc0\xaf \xed\xa0\x80 \xf0\x9f\x98 \xf4\x90\x80\x80 end\x80"},
      {"long run of spaces", std::string(5000, ' ') + "x"},
      {"long run of newlines and spaces", std::string(300, '\n') + std::string(300, ' ') + "y"},
      {"long run of letters", std::string(3000, 'a')},
      {"long run of symbols", std::string(1000, '!') + std::string(500, '-')},
  };
  // A long piece that mixes bytes so the merge loop has real choices.
  std::string blob;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint32_t state = 12345;
  for (int i = 0; i < 4000; ++i) {
    state = state * 1103515245u + 12345u;
    blob.push_back(alphabet[(state >> 16) % alphabet.size()]);
  }
  samples.push_back({"long mixed letters", blob});
  std::string non_ascii;
  for (int i = 0; i < 600; ++i) non_ascii += (i % 3 == 0) ? "é" : (i % 3 == 1) ? "ß" : "ж";
  samples.push_back({"long run of non-ascii letters", non_ascii});
  // Runs whose pair ranks are not monotone (spaces and tabs of every length),
  // and a long piece of ideographs, kana and hangul without a break.
  std::string blanks;
  std::string ideographs;
  const std::vector<std::string> cjk = {"日", "本", "語", "の", "テ", "キ", "ス", "ト", "中", "文", "한", "국", "어"};
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    blanks += ((state >> 16) % 3 == 0) ? '\t' : ' ';
    ideographs += cjk[(state >> 16) % cjk.size()];
  }
  samples.push_back({"long run of spaces and tabs", blanks + "z"});
  samples.push_back({"long run of ideographs", ideographs});
  // Words of scripts written without spaces, with their vowel and tone
  // marks, and runs that repeat a short pattern, where equal ranks meet.
  std::string unspaced;
  for (int i = 0; i < 12; ++i) {
    unspaced += "ภาษาไทยไม่มีการเว้นวรรคระหว่างคำ";
    unspaced += (i % 3 == 0) ? "ခမာစာ" : (i % 3 == 1) ? "ខ្មែរ" : "ລາວ";
  }
  samples.push_back({"scripts without spaces", unspaced});
  std::string periodic;
  for (const char* unit : {"ab", "aab", "=-", "ーー", "ÄÖ", " \u00a0"}) {
    for (int i = 0; i < 150; ++i) periodic += unit;
    periodic += "\n";
  }
  samples.push_back({"periodic runs", periodic});
  return samples;
}

}  // namespace tokenizer::testing
