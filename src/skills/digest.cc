/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest and spells each digest byte as two hex digits,
 * high half first: 0x3F becomes "3f".
 */
#include "skills/digest.h"

#include <openssl/evp.h>

namespace skills {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace skills
