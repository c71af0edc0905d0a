/*
 * Checks that encoding and decoding undo each other for full and partial groups, and that each
 * kind of malformed text is refused with its exact message.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  for (size_t n = 0; n <= 7; ++n) {
    // Takes the n bytes that end at value 249, so the high bit is set in the data: n = 3 gives
    // 247, 248, 249.
    const std::string bytes = all.substr(250 - n, n);
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  // Bytes fb fc fd split into the values 62, 63, 51, 61, which covers both symbols that are not
  // letters or digits.
  EXPECT_EQ(base64_encode(all.substr(0xfb, 3)), "+/z9");
}

TEST(Base64Test, RefusesWhatIsNotCanonical) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"aGVsbG8", "invalid length"},    // padding missing
      {"aGVsbG8==", "invalid length"},  // one "=" too many
      {"aGVs\nbG8=", "invalid symbol 0x0a at offset 4"},
      {"aGV*bG8=", "invalid symbol 0x2a at offset 3"},
      {"aG=sbG8=", "invalid padding"},
      {"aGVsbG9=", "invalid last symbol"},  // trailing bits not zero
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().to_string(), c.fault) << c.text;
  }
  EXPECT_EQ(base64_decode("").value(), "");
}

}  // namespace
}  // namespace base
