// Build-time tool: turns tiktoken's o200k_base.json into the compact blob
// that the tokenizer embeds (see vocabulary.h for the layout).
//
//   o200k_vocab_pack <o200k_base.json> <out.bin>
//
// It refuses a vocabulary whose split pattern differs from the one the
// hand-written pre-tokeniser implements, or whose ranks are not a dense
// 0..n-1 range holding every single byte: counts would silently be wrong.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/vocabulary_format.h"

namespace {

int fail(const std::string& message) {
  std::cerr << "o200k_vocab_pack: " << message << "\n";
  return 1;
}

bool decode_base64(std::string_view in, std::string& out) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size()) return false;
      ++pad;
      continue;
    }
    if (pad != 0) return false;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool parse_uint(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: o200k_vocab_pack <o200k_base.json> <out.bin>");

  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1] + " (run scripts/setup)");
  std::stringstream buffer;
  buffer << in.rdbuf();

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(buffer.str());
  } catch (const std::exception& e) {
    return fail(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("pat_str") || !doc["pat_str"].is_string() ||
      !doc.contains("bpe_ranks") || !doc["bpe_ranks"].is_string()) {
    return fail("expected an object with string fields pat_str and bpe_ranks");
  }
  if (doc["pat_str"].get<std::string>() != tokenizer::kO200kPattern) {
    return fail("the vocabulary's split pattern differs from the one the pre-tokeniser implements");
  }

  // Two encodings of the ranks exist: tiktoken's file format ("<base64> <rank>"
  // per line) and the npm package's compact one ("! <first rank> <base64>..."
  // per line, ranks counting up from the first).
  const std::string ranks_text = doc["bpe_ranks"].get<std::string>();
  std::vector<std::string> by_rank;
  std::vector<bool> seen;
  std::string token;
  auto put = [&](uint64_t rank) -> bool {
    if (rank >= tokenizer::kMaxTokens) return false;
    if (by_rank.size() <= rank) {
      by_rank.resize(rank + 1);
      seen.resize(rank + 1, false);
    }
    if (seen[rank]) return false;
    seen[rank] = true;
    by_rank[rank] = token;
    return true;
  };
  for (std::string_view line : split(ranks_text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split(line, ' ');
    if (fields.empty()) continue;
    if (fields[0] == "!") {
      uint64_t first = 0;
      if (fields.size() < 2 || !parse_uint(fields[1], first)) return fail("bad compact rank line");
      for (size_t i = 2; i < fields.size(); ++i) {
        if (!decode_base64(fields[i], token)) return fail("bad base64 token");
        if (!put(first + (i - 2))) return fail("rank out of range or given twice");
      }
    } else {
      uint64_t rank = 0;
      if (fields.size() != 2 || !decode_base64(fields[0], token) || !parse_uint(fields[1], rank)) {
        return fail("bad rank line");
      }
      if (!put(rank)) return fail("rank out of range or given twice");
    }
  }

  if (by_rank.empty()) return fail("no ranks");
  std::unordered_set<std::string> distinct;
  std::array<bool, 256> single{};
  uint64_t byte_count = 0;
  for (size_t rank = 0; rank < by_rank.size(); ++rank) {
    if (!seen[rank]) return fail("ranks are not dense: " + std::to_string(rank) + " is missing");
    const std::string& bytes = by_rank[rank];
    if (bytes.size() > tokenizer::kMaxTokenBytes) return fail("token longer than the blob allows");
    if (!distinct.insert(bytes).second) return fail("the same token has two ranks");
    if (bytes.size() == 1) single[static_cast<unsigned char>(bytes[0])] = true;
    byte_count += bytes.size();
  }
  for (bool present : single) {
    if (!present) return fail("a single byte has no rank; byte-level merging needs all 256");
  }

  tokenizer::VocabularyHeader header{};
  std::copy(std::begin(tokenizer::kVocabularyMagic), std::end(tokenizer::kVocabularyMagic), header.magic);
  header.token_count = static_cast<uint32_t>(by_rank.size());
  header.byte_count = static_cast<uint32_t>(byte_count);

  std::vector<uint32_t> offsets;
  offsets.reserve(by_rank.size() + 1);
  uint32_t offset = 0;
  for (const auto& bytes : by_rank) {
    offsets.push_back(offset);
    offset += static_cast<uint32_t>(bytes.size());
  }
  offsets.push_back(offset);

  const std::string out_path = argv[2];
  const std::string tmp_path = out_path + ".tmp";
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + tmp_path);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(offsets.data()),
              static_cast<std::streamsize>(offsets.size() * sizeof(uint32_t)));
    for (const auto& bytes : by_rank) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail("write failed: " + tmp_path);
  }
  if (std::rename(tmp_path.c_str(), out_path.c_str()) != 0) return fail("cannot rename to " + out_path);
  return 0;
}
