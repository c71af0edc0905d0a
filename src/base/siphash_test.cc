#include "base/siphash.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

// CPython hashes bytes with SipHash-1-3 under a zero key when
// PYTHONHASHSEED=0: hash(b) & (2**64 - 1) is the oracle. Every length up to
// five words (each way a text can end inside a word), one long text, and
// the same texts written in pieces split at every offset (a piece that ends
// inside a word, then whole words).
TEST(SipHash13, MatchesCPythonWhetherWrittenWholeOrInPieces) {
  std::vector<std::string> cases;
  for (size_t n = 1; n <= 41; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>((i * 37 + n * 11) & 0xff));
    cases.push_back(text);
  }
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text.push_back(static_cast<char>(i * 7 + 3));
  cases.push_back(long_text);

  test_support::TempDir dir;
  const auto input = dir.path() / "cases";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& c : cases) out << c.size() << '\n' << c;
  }
  const auto script_path = dir.path() / "hash.py";
  std::ofstream(script_path) << "import sys\n"
                                "f = open(sys.argv[1], 'rb')\n"
                                "while True:\n"
                                "    line = f.readline()\n"
                                "    if not line:\n"
                                "        break\n"
                                "    print(hash(f.read(int(line))) & (2**64 - 1))\n";
  const test_support::CommandOutput judged =
      test_support::run_command("PYTHONHASHSEED=0 " + std::string(AGENT_PYTHON3) + " " + script_path.string() + " " +
                                input.string() + " </dev/null");
  ASSERT_EQ(judged.status, 0);
  std::istringstream lines(judged.output);
  for (const std::string& c : cases) {
    uint64_t expected = 0;
    ASSERT_TRUE(lines >> expected);
    SCOPED_TRACE(c.size());
    EXPECT_EQ(siphash13(c), expected);
    for (size_t split = 0; split <= c.size(); split += c.size() > 100 ? 997 : 1) {
      SipHasher13 h;
      h.write(std::string_view(c).substr(0, split));
      h.write(std::string_view(c).substr(split, 3));
      h.write(std::string_view(c).substr(std::min(c.size(), split + 3)));
      EXPECT_EQ(h.finish(), expected) << "split at " << split;
    }
  }
}

}  // namespace
}  // namespace base
