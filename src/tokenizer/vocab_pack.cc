// Build-time tool: turns tiktoken's o200k_base.json into the compact blob
// that the tokenizer embeds (see vocabulary.h for the layout).
//
//   o200k_vocab_pack <o200k_base.json> <out.bin>
//
// It refuses a vocabulary whose split pattern differs from the one the
// hand-written pre-tokeniser implements, or whose ranks are not a dense
// 0..n-1 range holding every single byte: counts would silently be wrong.
// It also works out what the merge loop's linear road relies on (each
// token's last merge, its longest shorter prefix, a trie of all tokens) and
// refuses a vocabulary where that road would not give the plain merge's
// result: a token its own bytes do not merge into, or whose own merges do
// not come in rising rank order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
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

using RankMap = std::unordered_map<std::string_view, uint32_t>;

// Merges a token's own bytes as the encoder does (lowest rank of a joined
// pair first, leftmost on a tie). Reports the two parts of the last merge, or
// an error when the bytes do not end as that one token or when a merge comes
// after one of higher rank.
bool own_merge(std::string_view bytes, uint32_t rank, const RankMap& ranks, uint32_t& left, uint32_t& right,
               std::string& error) {
  const auto rank_of = [&](size_t begin, size_t end) {
    const auto it = ranks.find(bytes.substr(begin, end - begin));
    return it == ranks.end() ? tokenizer::kNoSplit : it->second;
  };
  std::vector<size_t> starts;
  for (size_t i = 0; i <= bytes.size(); ++i) starts.push_back(i);
  uint32_t last = 0;
  while (starts.size() > 2) {
    uint32_t best = tokenizer::kNoSplit;
    size_t at = 0;
    for (size_t i = 0; i + 2 < starts.size(); ++i) {
      const uint32_t joined = rank_of(starts[i], starts[i + 2]);
      if (joined < best) {
        best = joined;
        at = i;
      }
    }
    if (best == tokenizer::kNoSplit) break;
    if (best < last) {
      error = "token " + std::to_string(rank) + " merges out of rank order";
      return false;
    }
    last = best;
    if (starts.size() == 3) {
      left = rank_of(starts[0], starts[1]);
      right = rank_of(starts[1], starts[2]);
    }
    starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  if (starts.size() != 2) {
    error = "token " + std::to_string(rank) + " is not what its own bytes merge into";
    return false;
  }
  return true;
}

// A double-array trie of the tokens: children of each state are placed, in
// breadth-first order, at the first base whose slots are all free.
std::vector<tokenizer::TrieSlot> build_trie(const std::vector<std::string>& by_rank) {
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> children;
    uint32_t token = tokenizer::kNoSplit;
  };
  std::vector<Node> nodes(1);
  for (uint32_t rank = 0; rank < by_rank.size(); ++rank) {
    uint32_t at = 0;
    for (const char ch : by_rank[rank]) {
      const auto c = static_cast<uint8_t>(ch);
      uint32_t next = tokenizer::kNoSplit;
      for (const auto& [byte, child] : nodes[at].children) {
        if (byte == c) next = child;
      }
      if (next == tokenizer::kNoSplit) {
        next = static_cast<uint32_t>(nodes.size());
        nodes[at].children.emplace_back(c, next);
        nodes.emplace_back();
      }
      at = next;
    }
    nodes[at].token = rank;
  }
  for (auto& node : nodes) std::sort(node.children.begin(), node.children.end());

  constexpr tokenizer::TrieSlot kFree{0, tokenizer::kFreeSlot, tokenizer::kNoSplit};
  std::vector<tokenizer::TrieSlot> slots(nodes.size() + 512, kFree);
  std::vector<bool> used(slots.size(), false);
  std::vector<uint32_t> slot_of(nodes.size(), 0);
  used[0] = true;
  slots[0].check = 0;
  size_t first_free = 1;
  size_t top = 0;
  std::vector<uint32_t> queue = {0};
  for (size_t q = 0; q < queue.size(); ++q) {
    const Node& node = nodes[queue[q]];
    const uint32_t slot = slot_of[queue[q]];
    slots[slot].token = node.token;
    if (node.children.empty()) continue;
    while (used[first_free]) ++first_free;
    for (size_t free = first_free;; ++free) {
      if (free + 256 >= slots.size()) {
        slots.resize(slots.size() * 2, kFree);
        used.resize(slots.size(), false);
      }
      if (used[free] || free < node.children.front().first) continue;
      const size_t base = free - node.children.front().first;
      bool fits = true;
      for (const auto& child : node.children) fits = fits && !used[base + child.first];
      if (!fits) continue;
      slots[slot].base = static_cast<uint32_t>(base);
      for (const auto& [byte, child] : node.children) {
        used[base + byte] = true;
        slots[base + byte].check = slot;
        slot_of[child] = static_cast<uint32_t>(base + byte);
        top = std::max(top, base + byte);
        queue.push_back(child);
      }
      break;
    }
  }
  // Room for a step by any byte from any slot, so lookups need no bound check.
  size_t size = top + 1;
  for (size_t i = 0; i < size; ++i) size = std::max<size_t>(size, size_t{slots[i].base} + 256);
  slots.resize(size, kFree);
  return slots;
}

// The JSON document at `path`: an object whose split pattern is the one the
// pre-tokeniser implements, with its ranks as text.
std::expected<nlohmann::json, std::string> read_document(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read ") + path + " (run scripts/setup)");
  std::stringstream buffer;
  buffer << in.rdbuf();

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(buffer.str());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("pat_str") || !doc["pat_str"].is_string() || !doc.contains("bpe_ranks") ||
      !doc["bpe_ranks"].is_string()) {
    return std::unexpected("expected an object with string fields pat_str and bpe_ranks");
  }
  if (doc["pat_str"].get<std::string>() != tokenizer::kO200kPattern) {
    return std::unexpected("the vocabulary's split pattern differs from the one the pre-tokeniser implements");
  }
  return doc;
}

// The tokens by rank, dense from 0. Two encodings of the ranks exist:
// tiktoken's file format ("<base64> <rank>" per line) and the npm package's
// compact one ("! <first rank> <base64>..." per line, ranks counting up from
// the first).
std::expected<std::vector<std::string>, std::string> decode_ranks(const std::string& ranks_text) {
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
      if (fields.size() < 2 || !parse_uint(fields[1], first)) return std::unexpected("bad compact rank line");
      for (size_t i = 2; i < fields.size(); ++i) {
        if (!decode_base64(fields[i], token)) return std::unexpected("bad base64 token");
        if (!put(first + (i - 2))) return std::unexpected("rank out of range or given twice");
      }
    } else {
      uint64_t rank = 0;
      if (fields.size() != 2 || !decode_base64(fields[0], token) || !parse_uint(fields[1], rank)) {
        return std::unexpected("bad rank line");
      }
      if (!put(rank)) return std::unexpected("rank out of range or given twice");
    }
  }
  if (by_rank.empty()) return std::unexpected("no ranks");
  for (size_t rank = 0; rank < by_rank.size(); ++rank) {
    if (!seen[rank]) return std::unexpected("ranks are not dense: " + std::to_string(rank) + " is missing");
  }
  return by_rank;
}

// Why the tokens cannot be counted byte by byte: one too long for the blob,
// one with two ranks, or a single byte without a rank.
std::optional<std::string> token_problem(const std::vector<std::string>& by_rank) {
  std::unordered_set<std::string> distinct;
  std::array<bool, 256> single{};
  for (const std::string& bytes : by_rank) {
    if (bytes.size() > tokenizer::kMaxTokenBytes) return "token longer than the blob allows";
    if (!distinct.insert(bytes).second) return "the same token has two ranks";
    if (bytes.size() == 1) single[static_cast<unsigned char>(bytes[0])] = true;
  }
  for (bool present : single) {
    if (!present) return "a single byte has no rank; byte-level merging needs all 256";
  }
  return std::nullopt;
}

// What the merge loop's linear road reads, by rank: each token's last merge
// (left and right), its longest shorter prefix, and the trie of all tokens.
struct MergeTables {
  std::vector<uint32_t> lefts;
  std::vector<uint32_t> rights;
  std::vector<uint32_t> shorter;
  std::vector<tokenizer::TrieSlot> trie;
};

std::expected<MergeTables, std::string> merge_tables(const std::vector<std::string>& by_rank) {
  RankMap ranks;
  for (uint32_t rank = 0; rank < by_rank.size(); ++rank) ranks.emplace(by_rank[rank], rank);
  MergeTables tables;
  tables.lefts.assign(by_rank.size(), tokenizer::kNoSplit);
  tables.rights.assign(by_rank.size(), tokenizer::kNoSplit);
  for (uint32_t rank = 0; rank < by_rank.size(); ++rank) {
    std::string error;
    if (by_rank[rank].size() > 1 &&
        !own_merge(by_rank[rank], rank, ranks, tables.lefts[rank], tables.rights[rank], error)) {
      return std::unexpected(error + "; the linear merge would give other tokens than the plain one");
    }
  }
  tables.trie = build_trie(by_rank);
  tables.shorter.assign(by_rank.size(), tokenizer::kNoSplit);
  for (uint32_t rank = 0; rank < by_rank.size(); ++rank) {
    const std::string& bytes = by_rank[rank];
    uint32_t slot = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      slot = tables.trie[slot].base + static_cast<uint8_t>(bytes[i]);
      if (tables.trie[slot].token != tokenizer::kNoSplit) tables.shorter[rank] = tables.trie[slot].token;
    }
  }
  return tables;
}

// The blob (vocabulary.h has its layout), written beside `out_path` and
// renamed into place; why not when it cannot be.
std::optional<std::string> write_blob(const std::string& out_path, const std::vector<std::string>& by_rank,
                                      const MergeTables& tables) {
  std::vector<uint32_t> offsets;
  offsets.reserve(by_rank.size() + 1);
  uint32_t offset = 0;
  for (const auto& bytes : by_rank) {
    offsets.push_back(offset);
    offset += static_cast<uint32_t>(bytes.size());
  }
  offsets.push_back(offset);

  tokenizer::VocabularyHeader header{};
  std::copy(std::begin(tokenizer::kVocabularyMagic), std::end(tokenizer::kVocabularyMagic), header.magic);
  header.token_count = static_cast<uint32_t>(by_rank.size());
  header.byte_count = offset;
  header.trie_slots = static_cast<uint32_t>(tables.trie.size());

  const std::string tmp_path = out_path + ".tmp";
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + tmp_path;
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    const auto write_words = [&out](const std::vector<uint32_t>& words) {
      out.write(reinterpret_cast<const char*>(words.data()),
                static_cast<std::streamsize>(words.size() * sizeof(uint32_t)));
    };
    write_words(offsets);
    write_words(tables.lefts);
    write_words(tables.rights);
    write_words(tables.shorter);
    out.write(reinterpret_cast<const char*>(tables.trie.data()),
              static_cast<std::streamsize>(tables.trie.size() * sizeof(tokenizer::TrieSlot)));
    for (const auto& bytes : by_rank) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "write failed: " + tmp_path;
  }
  if (std::rename(tmp_path.c_str(), out_path.c_str()) != 0) return "cannot rename to " + out_path;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: o200k_vocab_pack <o200k_base.json> <out.bin>");
  const std::expected<nlohmann::json, std::string> doc = read_document(argv[1]);
  if (!doc) return fail(doc.error());
  const std::expected<std::vector<std::string>, std::string> by_rank =
      decode_ranks((*doc)["bpe_ranks"].get<std::string>());
  if (!by_rank) return fail(by_rank.error());
  if (std::optional<std::string> problem = token_problem(*by_rank)) return fail(*problem);
  const std::expected<MergeTables, std::string> tables = merge_tables(*by_rank);
  if (!tables) return fail(tables.error());
  if (std::optional<std::string> problem = write_blob(argv[2], *by_rank, *tables)) return fail(*problem);
  return 0;
}
