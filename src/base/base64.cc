/*
 * Packs three bytes into one 24-bit value and cuts it into four 6-bit symbols, and does the
 * reverse when decoding, with a short last group handled apart in both directions. The decoding
 * table is filled at compile time from the encoder's own alphabet, so the two cannot disagree.
 * Decoding checks every symbol before it converts the first, which lets the conversion loop look
 * symbols up without testing them again.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

std::string symbol_fault(unsigned char c, size_t offset) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "invalid symbol 0x%02x at offset %zu", c, offset);
  return buffer;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 symbols, padding included.
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One or two bytes are left. The absent ones count as zero bits, which the decoder insists on.
  if (const size_t rest = bytes.size() - i; rest != 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // Symbols are checked before the length, so a line break is reported with its offset and not as
  // a bad length.
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (kValues[c] == kInvalid) {
      // Up to two "=" at the end are already cut off, so this one stands earlier in the text.
      if (c == '=') return fail("invalid padding");
      return fail(symbol_fault(c, i));
    }
  }
  if (text.size() % 4 != 0) return fail("invalid length");
  if ((body.size() % 4 == 1) || (padding != 0 && (body.size() + padding) % 4 != 0)) {
    return fail("invalid padding");
  }
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    const uint32_t v = (uint32_t{kValues[in[i]]} << 18) | (uint32_t{kValues[in[i + 1]]} << 12) |
                       (uint32_t{kValues[in[i + 2]]} << 6) | kValues[in[i + 3]];
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  const size_t rest = body.size() - i;
  if (rest == 2) {
    const uint32_t v = (uint32_t{kValues[in[i]]} << 18) | (uint32_t{kValues[in[i + 1]]} << 12);
    if ((v & 0xFFFF) != 0) return fail("invalid last symbol");
    out.push_back(static_cast<char>(v >> 16));
  } else if (rest == 3) {
    const uint32_t v =
        (uint32_t{kValues[in[i]]} << 18) | (uint32_t{kValues[in[i + 1]]} << 12) | (uint32_t{kValues[in[i + 2]]} << 6);
    // Three symbols carry 18 bits and two bytes take 16, so the last two bits must be zero. The
    // tail "bG9" ends in value 61 (binary 111101), which leaves 0x40 here.
    if ((v & 0xFF) != 0) return fail("invalid last symbol");
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

}  // namespace base
