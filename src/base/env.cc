#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace base {

std::optional<std::string> utf8_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace base
