// SHA-256 of bytes as lower-case hexadecimal (OpenSSL). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace skills {

std::string sha256_hex(std::string_view bytes);

}  // namespace skills
