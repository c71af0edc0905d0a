// Compares our ids with the reference encoder, the npm tiktoken package run
// through node as a child process (texts in, ids out, both as JSON files).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <utf8proc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "tests/support/peers.h"
#include "tokenizer/o200k.h"
#include "tokenizer/sample_texts.h"

extern char** environ;

namespace tokenizer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPinnedVersion = "1.0.22";

// Special-token texts must count as ordinary text: nothing is allowed as
// special and nothing is refused.
constexpr const char* kReferenceScript = R"js(
const { get_encoding } = require(process.argv[2]);
const fs = require("fs");
const texts = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const enc = get_encoding("o200k_base");
const ids = texts.map((t) => Array.from(enc.encode(t, [], [])));
enc.free();
fs.writeFileSync(process.argv[4], JSON.stringify(ids));
)js";

// The same, for many large texts: ids out as one binary file, each text's
// count then its ids, all little-endian 32-bit.
constexpr const char* kBinaryReferenceScript = R"js(
const { get_encoding } = require(process.argv[2]);
const fs = require("fs");
const texts = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const enc = get_encoding("o200k_base");
const chunks = [];
for (const t of texts) {
  const ids = enc.encode(t, [], []);
  chunks.push(Buffer.from(new Uint32Array([ids.length]).buffer));
  chunks.push(Buffer.from(ids.buffer, ids.byteOffset, ids.byteLength));
}
enc.free();
fs.writeFileSync(process.argv[4], Buffer.concat(chunks));
)js";

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using Ids = std::vector<uint32_t>;

// Names the first differing token instead of printing two long id lists.
::testing::AssertionResult same_ids(const Ids& ours, const Ids& reference) {
  if (ours == reference) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < ours.size() && i < reference.size() && ours[i] == reference[i]) ++i;
  auto failure = ::testing::AssertionFailure();
  failure << "first difference at token " << i << " (ours " << ours.size() << " tokens, reference " << reference.size()
          << "):";
  for (size_t j = i; j < i + 4 && j < ours.size(); ++j) failure << " " << ours[j];
  failure << " vs";
  for (size_t j = i; j < i + 4 && j < reference.size(); ++j) failure << " " << reference[j];
  return failure;
}

class ReferenceEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_on_path("node");
    if (!node_) return test_support::skip_without("node", "it is not on PATH; run scripts/setup");
    const fs::path manifest = fs::path(AGENT_TIKTOKEN_DIR) / "package.json";
    if (!fs::exists(manifest)) {
      return test_support::skip_without("npm tiktoken",
                                        "it is not installed in " AGENT_TIKTOKEN_DIR "; run scripts/setup");
    }
    const auto version = nlohmann::json::parse(read_file(manifest)).value("version", "");
    if (version != kPinnedVersion) {
      return test_support::skip_without(std::string("npm tiktoken ") + kPinnedVersion,
                                        "the installed one is " + version + "; run scripts/setup");
    }
    char pattern[] = "/tmp/o200k_reference_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // The reference ids of each text (each must be valid UTF-8).
  std::vector<Ids> reference_ids(const std::vector<std::string>& texts) {
    if (!run_reference(kReferenceScript, texts)) return {};
    return nlohmann::json::parse(read_file(dir_ / "ids.out")).get<std::vector<Ids>>();
  }

  // The same through the binary form, for texts of many megabytes.
  std::vector<Ids> reference_ids_binary(const std::vector<std::string>& texts) {
    if (!run_reference(kBinaryReferenceScript, texts)) return {};
    const std::string bytes = read_file(dir_ / "ids.out");
    std::vector<Ids> all;
    size_t at = 0;
    const auto next = [&](uint32_t& value) {
      if (at + 4 > bytes.size()) return false;
      std::memcpy(&value, bytes.data() + at, 4);
      at += 4;
      return true;
    };
    for (size_t i = 0; i < texts.size(); ++i) {
      uint32_t count = 0;
      if (!next(count)) break;
      Ids ids(count);
      for (auto& id : ids) {
        if (!next(id)) return {};
      }
      all.push_back(std::move(ids));
    }
    return all;
  }

  bool run_reference(const char* source, const std::vector<std::string>& texts) {
    const fs::path script = dir_ / "encode.cjs";
    const fs::path input = dir_ / "texts.json";
    const fs::path output = dir_ / "ids.out";
    std::ofstream(script) << source;
    std::ofstream(input, std::ios::binary) << nlohmann::json(texts).dump();

    std::vector<std::string> args = {*node_, script.string(), AGENT_TIKTOKEN_DIR, input.string(), output.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, node_->c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start node";
      return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the reference encoder failed";
      return false;
    }
    return true;
  }

  std::optional<std::string> node_;
  fs::path dir_;
};

TEST_F(ReferenceEncoder, SameIdsOnEverySampleText) {
  const auto samples = testing::sample_texts();
  std::vector<std::string> repaired;
  for (const auto& sample : samples) repaired.push_back(base::make_valid_utf8(sample.text));
  const auto expected = reference_ids(repaired);
  ASSERT_EQ(expected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Ours gets the raw bytes, invalid UTF-8 included; the reference the repaired text.
    EXPECT_TRUE(same_ids(encode(samples[i].text), expected[i])) << samples[i].name;
    EXPECT_EQ(count_tokens(samples[i].text), expected[i].size()) << samples[i].name;
  }
}

// Assigned code points between neighbours that make each class distinction
// of the split pattern visible in the ids (letter or not, upper or lower set,
// number, white space, symbol, mark). Below U+3400 every one; above, where
// long blocks of one category (ideographs, syllables) follow, the ends of
// each run of one category and every 16th inside it.
TEST_F(ReferenceEncoder, SameIdsAcrossTheAssignedCodePoints) {
  const auto category_of = [](char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); };
  std::vector<std::string> texts;
  std::vector<char32_t> firsts;
  std::string text;
  char32_t first = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const auto category = category_of(cp);
    if (category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_CO || category == UTF8PROC_CATEGORY_CS) {
      continue;
    }
    const bool run_end = category != category_of(cp - 1) || category != category_of(cp + 1);
    if (cp >= 0x3400 && !run_end && cp % 16 != 0) continue;
    if (text.empty()) first = cp;
    std::string c;
    base::append_utf8(c, cp);
    text += "a" + c + "b'S " + c + "Z " + c + "1\n";
    if (text.size() > 64 * 1024) {
      texts.push_back(std::move(text));
      firsts.push_back(first);
      text.clear();
    }
  }
  if (!text.empty()) {
    texts.push_back(std::move(text));
    firsts.push_back(first);
  }
  const auto expected = reference_ids(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(same_ids(encode(texts[i]), expected[i]))
        << "block starting at U+" << std::hex << static_cast<uint32_t>(firsts[i]);
  }
}

// Every code point (surrogates aside, which UTF-8 cannot hold), assigned or
// not, between neighbours that show each class the split pattern asks about:
// a lower-case and an upper-case letter, a contraction, a digit and spaces.
// A character whose class differs from the reference's changes the ids.
TEST_F(ReferenceEncoder, SameIdsOnEveryCodePointInContext) {
  std::vector<std::string> texts;
  std::vector<char32_t> firsts;
  std::string text;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (text.empty()) firsts.push_back(cp);
    std::string c;
    base::append_utf8(c, cp);
    text += "a" + c + "A" + c + "'s x" + c + "1 " + c + " " + c + c + "9\n";
    if (text.size() > (1 << 20)) {
      texts.push_back(std::move(text));
      text.clear();
    }
  }
  if (!text.empty()) texts.push_back(std::move(text));
  const auto expected = reference_ids_binary(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto ours = encode(texts[i]);
    // The count takes its own road (a cache of short pieces): it must agree.
    EXPECT_EQ(count_tokens(texts[i]), expected[i].size())
        << "block starting at U+" << std::hex << static_cast<uint32_t>(firsts[i]);
    if (ours == expected[i]) continue;
    // Name the code points whose own context differs, in one reference call.
    std::vector<std::string> ones;
    std::vector<char32_t> cps;
    const char32_t end = i + 1 < firsts.size() ? firsts[i + 1] : 0x110000;
    for (char32_t cp = firsts[i]; cp < end; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::string c;
      base::append_utf8(c, cp);
      ones.push_back("a" + c + "A" + c + "'s x" + c + "1 " + c + " " + c + c + "9\n");
      cps.push_back(cp);
    }
    const auto reference = reference_ids(ones);
    ASSERT_EQ(reference.size(), ones.size());
    int named = 0;
    for (size_t j = 0; j < ones.size() && named < 10; ++j) {
      const auto result = same_ids(encode(ones[j]), reference[j]);
      if (!result) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cps[j]) << ": " << result.message();
        ++named;
      }
    }
    ADD_FAILURE() << "block starting at U+" << std::hex << static_cast<uint32_t>(firsts[i]) << " differs";
  }
}

}  // namespace
}  // namespace tokenizer
