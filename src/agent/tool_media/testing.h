// Test support for the tool-media tests: a fresh home directory (HOME) per
// test, so the store's directory is the test's own, and image payloads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/support/temp_dir.h"

namespace agent::tool_media::testing {

class WithHome : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  std::filesystem::path media_dir() const { return home_.path() / ".nivra" / "tool-media"; }
  size_t files() const {
    if (!std::filesystem::exists(media_dir())) return 0;
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(media_dir())) ++n;
    return n;
  }
  test_support::TempDir home_;
};

// Base64 of bytes that open like a PNG (or JPEG) file; long enough to count.
inline std::string png_b64(char fill = 'p') {
  return base::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(60, fill));
}
inline std::string jpeg_b64(char fill = 'j') {
  return base::base64_encode(std::string("\xff\xd8\xff", 3) + std::string(60, fill));
}

}  // namespace agent::tool_media::testing
