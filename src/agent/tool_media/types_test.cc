/*
 * Checks the MIME mapping and the JSON helpers on literal texts, without files or a fixture.
 * Results are compared as compact text where key order matters, because the order left by a swap
 * removal is part of what is promised.
 */
#include "agent/tool_media/types.h"

#include <gtest/gtest.h>

namespace agent::tool_media {
namespace {

TEST(ToolMediaTypesTest, MimeTypesAreExact) {
  EXPECT_EQ(image_type_from_mime("image/jpeg"), ImageType::Jpeg);
  EXPECT_EQ(image_type_from_mime("image/svg+xml"), ImageType::Svg);
  EXPECT_FALSE(image_type_from_mime("image/jpg").has_value());
  EXPECT_FALSE(image_type_from_mime("image/PNG").has_value());
  EXPECT_EQ(mime_of(ImageType::Webp), "image/webp");
}

TEST(ToolMediaTypesTest, SwapRemovalMovesTheLastKeyIntoThePlace) {
  auto object = base::Json::parse(R"({"a":1,"base64":2,"b":3,"c":4})");
  EXPECT_TRUE(swap_remove(object, "base64"));
  // "base64" held the second place, so the last key "c" moves there and "b" becomes last; removing
  // "b" next moves nothing.
  EXPECT_EQ(compact_json(object), R"({"a":1,"c":4,"b":3})");
  EXPECT_TRUE(swap_remove(object, "b"));
  EXPECT_EQ(compact_json(object), R"({"a":1,"c":4})");
  EXPECT_FALSE(swap_remove(object, "zz"));
  EXPECT_EQ(compact_json(base::Json::parse(R"({"é":"ü"})")), R"({"é":"ü"})");
}

TEST(ToolMediaTypesTest, LeadingJsonObjectOrArray) {
  // `rest` is compared untrimmed: the space before the trailing prose belongs to it. Where `value`
  // is null, `rest` is not looked at.
  struct Case {
    const char* text;
    const char* value;  // nullptr: nothing
    const char* rest;
  };
  const Case cases[] = {
      {R"(   {"a":"x}y"} and prose )", R"({"a":"x}y"})", " and prose "},
      {R"([[1,2],3] tail)", "[[1,2],3]", " tail"},
      {R"({"a":[1,2)", nullptr, ""},
      {R"({"a": nope} x)", nullptr, ""},
      {R"(prose {"a":1})", nullptr, ""},
      {R"({"q":"\"}"} z)", R"({"q":"\"}"})", " z"},
  };
  for (const auto& c : cases) {
    const auto got = parse::parse_leading_json_object(c.text);
    if (c.value == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(compact_json(got->first), c.value);
    EXPECT_EQ(got->second, c.rest);
  }
}

// Tool output nested deeper than a call's arguments may be is no JSON value
// to the media code (whose walks recurse), whole or leading.
TEST(ToolMediaTypesTest, JsonNestedTooDeepIsText) {
  // 513 is the first depth refused, as the 512 arrays accepted below show. At 100000 levels the
  // refusal must also come without exhausting the stack.
  for (const std::size_t depth : {513u, 100'000u}) {
    std::string deep;
    for (std::size_t i = 0; i < depth; ++i) deep += R"({"a":)";
    deep += "1" + std::string(depth, '}');
    EXPECT_FALSE(parse_json(deep).has_value());
    // The bracket scan does find the matching end here, since it counts without recursing; the
    // refusal comes from parsing the slice it cut out.
    EXPECT_FALSE(parse::parse_leading_json_object(deep + " tail").has_value());
  }
  EXPECT_TRUE(parse_json(std::string(512, '[') + std::string(512, ']')).has_value());
}

}  // namespace
}  // namespace agent::tool_media
