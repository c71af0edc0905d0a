// SipHash-1-3 with both keys zero: the stable content hash of window
// fingerprints, screenshots and the model prefix probe's requests (equal
// inputs hash alike across runs).
//
// A value type; one instance per hash, not shared between threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

class SipHasher13 {
 public:
  void write(std::string_view bytes);
  void write_u8(uint8_t byte);
  void write_i64_le(int64_t v);
  uint64_t finish() const;

 private:
  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

uint64_t siphash13(std::string_view bytes);

}  // namespace base
