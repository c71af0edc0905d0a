/*
 * Hashes a byte stream in words of eight bytes: each little-endian word is xored into v3, mixed by
 * one round and xored into v0. Bytes that do not fill a word wait in tail_ for the next write, so
 * the way a text is cut into writes does not change its hash. The closing step works on copies of
 * the state, so more can be written after it.
 */
#include "base/siphash.h"

#include <bit>
#include <cstring>

namespace base {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

void SipHasher13::write_u8(uint8_t byte) {
  tail_ |= static_cast<uint64_t>(byte) << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    v3_ ^= tail_;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  std::size_t at = 0;
  // Finish a word the last write left open, then take whole words: a byte
  // at a time costs several times as much on the long texts hashed here.
  while (ntail_ != 0 && at < bytes.size()) write_u8(static_cast<uint8_t>(bytes[at++]));
  // Either the tail is empty here or the input is used up, so whole words can bypass tail_.
  for (; at + 8 <= bytes.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    v3_ ^= word;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= word;
    length_ += 8;
  }
  for (; at < bytes.size(); ++at) write_u8(static_cast<uint8_t>(bytes[at]));
}

void SipHasher13::write_i64_le(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) write_u8(static_cast<uint8_t>(u >> (8 * i)));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The low byte of the length fills the top of the last word, above the at most seven waiting
  // bytes: after "abc" it is 0x0300000000636261.
  const uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

}  // namespace base
