// How the stages read JSON numbers and window ids, remove keys, quote and
// print, hash, and bound the nesting of what they parse.
#include "computer_use/json_readings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/siphash.h"

namespace computer_use {
namespace {

using base::Json;

// A whole value is not enough: 5.0 and 5e0 are parsed as floats and give nothing. The range rows
// sit on both int64 limits, and one above the maximum is refused instead of wrapping to a negative
// number.
TEST(JsonReadings, IntegersCountOnlyWhenWrittenAsIntegersWithinInt64) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"5", 5},
      {"-5", -5},
      {"5.0", std::nullopt},
      {"5e0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(json_i64(Json::parse(text)), expected) << text;
}

// The text form is the identity, so the number 12 and the number 12.0 give different keys, while a
// string is trimmed first and a blank one names no window.
TEST(JsonReadings, WindowIdTextsKeepTheNumbersForm) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"12", "12"},           {"12.0", "12.0"},          {"-3", "-3"},
      {"\" 12 \"", "12"},     {"\"   \"", std::nullopt}, {"null", std::nullopt},
      {"[12]", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const Json v = Json::parse(text);
    EXPECT_EQ(window_key(&v), expected) << text;
  }
  // A null pointer is accepted and reads as no window id.
  EXPECT_EQ(window_key(nullptr), std::nullopt);
  // The padded string " 7 " gives the id "7", and the pid has to be an integer: 42.0 below yields
  // no key at all, even with a usable window id.
  EXPECT_EQ(effect_target_key(Json::parse(R"({"pid":42,"window_id":" 7 "})")), (WindowKey{42, "7"}));
  EXPECT_EQ(effect_target_key(Json::parse(R"({"pid":42.0,"window_id":7})")), std::nullopt);
  EXPECT_EQ(effect_target_key(Json::parse(R"({"pid":42})")), std::nullopt);
}

// The lookup order is label, name, title. Only the first key found is read, then trimmed, so an
// unusable label gives an empty result even when a good name stands beside it. A value that is not
// an object also gives an empty label.
TEST(JsonReadings, TheFirstPresentLabelKeyDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"label":" Save ","name":"n"})", "Save"},
      {R"({"name":"Name","title":"t"})", "Name"},
      {R"({"title":"\tTitle"})", "Title"},
      {R"({"label":5,"name":"n"})", ""},  // a non-string does not fall through
      {R"({"label":null,"name":"n"})", ""},
      {R"({})", ""},
      {R"("label")", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(element_label(Json::parse(text)), expected) << text;
}

// With a, b, c, d, removing b puts d in the second slot, giving a, d, c. Removing the last key
// moves nothing, and an unknown key leaves the object as it was.
TEST(JsonReadings, RemovingAKeyMovesTheLastKeyIntoItsPlace) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "b", R"({"a":1,"d":4,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})"},
      {R"({"a":1})", "a", R"({})"},
      {R"({"a":1,"b":2})", "x", R"({"a":1,"b":2})"},
  };
  for (const auto& [text, key, expected] : cases) {
    Json object = Json::parse(text);
    swap_remove(object, key);
    // The dumped text is compared because the order of the keys is the point here.
    EXPECT_EQ(object.dump(), expected) << text << " - " << key;
  }
}

TEST(JsonReadings, DebugQuotingEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quote("l1\nl2\tx\r"), R"("l1\nl2\tx\r")");
  // The explicit length keeps the NUL in the input; built from the literal alone, the string would
  // end after "nul".
  EXPECT_EQ(debug_quote(std::string("nul\0", 4)), R"("nul\0")");
  EXPECT_EQ(debug_quote("\x1b[0m"), R"("\u{1b}[0m")");
  // Text outside ASCII passes through unescaped.
  EXPECT_EQ(debug_quote("é ✓"), "\"é ✓\"");
}

TEST(JsonReadings, NumbersPrintInTheirShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1568.0, "1568"}, {192.85714285714286, "192.85714285714286"}, {-0.5, "-0.5"},
      {0.1, "0.1"},     {1e21, "1000000000000000000000"},           {0, "0"},
  };
  // Whole values print without a fraction, and 1e21 is written out in full, without an exponent.
  for (const auto& [v, expected] : cases) EXPECT_EQ(shortest_decimal(v), expected);
  // The JSON form adds ".0" to a whole value, so it still reads back as a float.
  EXPECT_EQ(shortest_json_float(8), "8.0");
  EXPECT_EQ(shortest_json_float(0.05), "0.05");
  // Halves round away from zero on both sides. Values beyond int64 stop at its limit and NaN
  // becomes 0, where a plain cast would be undefined behaviour.
  EXPECT_EQ(round_saturating(10.5), 11);
  EXPECT_EQ(round_saturating(-10.5), -11);
  EXPECT_EQ(round_saturating(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(round_saturating(std::nan("")), 0);
  EXPECT_EQ(trunc_saturating(1567.9), 1567);
  EXPECT_EQ(trunc_saturating(-1e300), std::numeric_limits<int64_t>::min());
}

// The two depths only bracket the limit: 500 levels parse and 600 do not.
TEST(JsonReadings, DeeplyNestedTextsAreNotParsed) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_FALSE(parse_bounded_json(deep));
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse_bounded_json(ok));
  // Brackets inside strings do not count.
  const std::string quoted = "{\"a\":\"" + std::string(600, '[') + "\\\"" + "\"}";
  // The text is a single object deep, though its string holds 600 brackets and an escaped quote.
  EXPECT_TRUE(parse_bounded_json(quoted));
}

TEST(SipHash13, MatchesTheReferenceWithZeroKeys) {
  // Values of the reference implementation (SipHash-1-3, both keys zero).
  EXPECT_EQ(base::siphash13("abc"), 0xc03bc3a0042630f2ULL);
  // Seventeen bytes make two full 8-byte blocks and one left over, so both the block loop and the
  // tail are used.
  EXPECT_EQ(base::siphash13("0123456789abcdef0"), 0xf738bb4f30801228ULL);
  // A byte above 0x7f shows whether bytes are read as unsigned; sign extension would spill into
  // the rest of the word.
  EXPECT_EQ(base::siphash13("\xff"), 0x30406ea523c53defULL);
  // Streaming in pieces gives the same hash as one write.
  base::SipHasher13 h;
  // The first piece is 7 bytes, one short of a block, so the hasher must carry it over into the
  // next write.
  h.write("0123456");
  h.write("789abcdef0");
  EXPECT_EQ(h.finish(), base::siphash13("0123456789abcdef0"));
  base::SipHasher13 n;
  // In two's complement, little-endian, -2 is fe followed by seven ff bytes.
  n.write_i64_le(-2);
  EXPECT_EQ(n.finish(), base::siphash13(std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8)));
}

}  // namespace
}  // namespace computer_use
