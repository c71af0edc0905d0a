// Standard base64 (RFC 4648 alphabet, "=" padding): the encoding of image
// payloads in tool outputs and model messages. Decoding is strict: canonical
// padding, no white space, no stray symbols, zero trailing bits.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or a description of the first fault ("invalid symbol
// 0x0a at offset 76", "invalid padding", "invalid length", "invalid last
// symbol").
Result<std::string> base64_decode(std::string_view text);

}  // namespace base
