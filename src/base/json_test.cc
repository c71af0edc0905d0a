#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Json, StrictParseRefusesDuplicatesAtAnyDepth) {
  EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_strict(R"({"x":[{"k":1,"k":1}]})").has_value());
  // Lenient keeps the last value.
  EXPECT_EQ((*parse_lenient(R"({"a":1,"a":2})"))["a"], 2);
}

TEST(Json, ParseErrorNamesOffsetNotInput) {
  auto r = parse_strict(R"({"token":"secret-value")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("byte"), std::string::npos);
  auto lenient = parse_lenient(R"({"a":1,"a":2,"token":"secret-value")");
  ASSERT_FALSE(lenient);
  EXPECT_EQ(lenient.error().to_string().find("secret"), std::string::npos);
  EXPECT_NE(lenient.error().to_string().find("byte"), std::string::npos);
}

// A NUL byte is a fault wherever it stands: the whole text is read.
TEST(Json, NulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::size_t byte;
  } cases[] = {
      {"{\"type\":\"ping\"}\0trailing"s, 16},
      {"{\"type\":\"ping\"}\0"s, 16},
      {"\0{\"type\":\"ping\"}"s, 1},
      {"{\"type\":\"pi\0ng\"}"s, 12},
      {"[1,\0 2]"s, 4},
  };
  for (const auto& c : cases) {
    for (auto* parse : {&parse_strict, &parse_lenient}) {
      auto r = parse(c.text);
      ASSERT_FALSE(r) << c.byte;
      EXPECT_EQ(r.error().to_string(), "invalid JSON at byte " + std::to_string(c.byte));
    }
  }
}

TEST(Json, WriterKeepsInsertionOrderAndRepairsText) {
  Json j;
  j["type"] = "z";
  j["a"] = 1;
  j["text"] = std::string("bad\xFF");
  EXPECT_EQ(to_compact(j), "{\"type\":\"z\",\"a\":1,\"text\":\"bad\xEF\xBF\xBD\"}");
}

TEST(Json, FieldReadersWantExactKinds) {
  auto j = *parse_strict(
      R"({"s":"x","n":5,"neg":-1,"b":true,"o":{},"a":[],"max":9223372036854775807,"past":9223372036854775808,)"
      R"("huge":18446744073709551615,"min":-9223372036854775808})");
  EXPECT_EQ(get_string(j, "s"), "x");
  EXPECT_EQ(get_string(j, "n"), std::nullopt);
  EXPECT_EQ(get_uint(j, "n"), 5u);
  EXPECT_EQ(get_uint(j, "neg"), std::nullopt);
  EXPECT_EQ(get_int(j, "neg"), -1);
  // Signed readings stop at the type's bounds; nothing wraps.
  EXPECT_EQ(get_int(j, "max"), INT64_MAX);
  EXPECT_EQ(get_int(j, "min"), INT64_MIN);
  EXPECT_EQ(get_int(j, "past"), std::nullopt);
  EXPECT_EQ(get_int(j, "huge"), std::nullopt);
  EXPECT_EQ(get_uint(j, "huge"), UINT64_MAX);
  EXPECT_EQ(get_int(j, "n"), 5);
  EXPECT_EQ(get_bool(j, "b"), true);
  EXPECT_NE(get_object(j, "o"), nullptr);
  EXPECT_EQ(get_object(j, "a"), nullptr);
  EXPECT_NE(get_array(j, "a"), nullptr);
}

}  // namespace
}  // namespace base
