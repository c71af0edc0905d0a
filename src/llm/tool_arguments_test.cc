/*
 * Pins the nesting limit and the rule that argument text is kept as sent. The depth counters are
 * checked first, on text and on built values, then parse_bounded, which relies on the text
 * counter. The ToolArguments tests follow, covering which form each entry point picks and whether
 * the caller's buffer is the one kept. Inputs go up to a million levels, so code that recursed
 * once per level would risk the stack here.
 */
#include "llm/tool_arguments.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/nested_json_test_support.h"

namespace llm {
namespace {

TEST(JsonNestingDepth, StopsPastTheLimit) {
  const std::string deep(1'000'000, '[');
  // Counting stops at 513, so this answer means "past the limit" and not the real depth of a
  // million.
  EXPECT_EQ(json_nesting_depth(deep), kMaxArgumentNesting + 1);
  EXPECT_EQ(json_nesting_depth(testing::nested_json(512, true, "1")), 512u);
  EXPECT_EQ(json_nesting_depth(testing::nested_json(513, false, "1")), 513u);
}

TEST(ParseBounded, AcceptsTheLimitAndRefusesDeeperBeforeParsing) {
  struct Case {
    std::size_t depth;
    bool objects;
    bool accepted;
  };
  // 512 and 513 fix the boundary as inclusive; the far deeper rows must be refused by the count
  // alone, before a parser sees them.
  const Case cases[] = {
      {512, false, true},      {512, true, true},      {513, false, false},       {513, true, false},
      {100'000, false, false}, {100'000, true, false}, {1'000'000, false, false}, {1'000'000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.objects ? " objects" : " arrays"));
    for (JsonReading reading : {JsonReading::Lenient, JsonReading::Strict}) {
      auto parsed = parse_bounded(testing::nested_json(c.depth, c.objects, "1"), reading);
      ASSERT_EQ(parsed.has_value(), c.accepted);
      if (!c.accepted) {
        // parse_bounded builds its message from the limit it was given, while kNestingRefusal is a
        // literal; this keeps the two in step for the default limit.
        EXPECT_EQ(parsed.error().to_string(), kNestingRefusal);
      }
    }
  }
  // Only nesting is checked here; the reading's own rules still hold.
  EXPECT_TRUE(parse_bounded(R"({"a":1,"a":2})", JsonReading::Lenient).has_value());
  // One level deep, so the count lets it through and the strict reader itself refuses the repeated
  // key.
  EXPECT_FALSE(parse_bounded(R"({"a":1,"a":2})", JsonReading::Strict).has_value());
  EXPECT_FALSE(parse_bounded("{not json").has_value());
}

TEST(JsonValueDepth, WalksWithoutRecursion) {
  base::Json value = 1;
  for (int i = 0; i < 600; ++i) {
    base::Json outer = base::Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  // 600 arrays around a scalar: the default limit cuts the walk off at 513, while a limit of 1000
  // lets it reach the true 600.
  EXPECT_EQ(json_value_depth(value), kMaxArgumentNesting + 1);
  EXPECT_EQ(json_value_depth(value, 1000), 600u);
  EXPECT_EQ(json_value_depth(base::Json("text")), 0u);
  // The levels are the outer object, the array under "a", the object holding "b", and the empty
  // array, which counts although it has no children.
  EXPECT_EQ(json_value_depth(base::Json{{"a", {1, {{"b", base::Json::array()}}}}, {"c", 2}}), 4u);
}

TEST(ToolArgumentsRead, KeepsOneTextInEveryForm) {
  struct Case {
    const char* name;
    std::string text;
    ToolArguments::Form form;
    std::string expected_text;  // what goes back to the model
    bool shares_input;          // the model's buffer is the one kept
  };
  const std::string deep = testing::nested_json(100'000, false, "1");
  // Only the blank row loses the input buffer, since read() swaps in the shared "{}". The NUL row
  // passes its length, 7 characters plus the NUL, because a plain literal would end before that
  // byte.
  const Case cases[] = {
      {"blank", " \n ", ToolArguments::Form::Json, "{}", false},
      {"compact", R"({"path":"a","n":[1,2]})", ToolArguments::Form::Json, R"({"path":"a","n":[1,2]})", true},
      {"spaced, as written", R"({ "b": 1, "a": [2] })", ToolArguments::Form::Json, R"({ "b": 1, "a": [2] })", true},
      {"escapes as written", R"({"s":"\u00e9\n"})", ToolArguments::Form::Json, R"({"s":"\u00e9\n"})", true},
      // The tool's strict reader refuses it; here it is only kept.
      {"a key given twice", R"({"url":"a","url":"b"})", ToolArguments::Form::Json, R"({"url":"a","url":"b"})", true},
      {"a NUL byte", std::string("{\"a\":1}\0", 8), ToolArguments::Form::Unparsable, std::string("{\"a\":1}\0", 8),
       true},
      {"not JSON", R"({"path": "a)", ToolArguments::Form::Unparsable, R"({"path": "a)", true},
      {"at the limit", testing::nested_json(512, true, "1"), ToolArguments::Form::Json,
       testing::nested_json(512, true, "1"), true},
      {"past the limit", testing::nested_json(513, true, "1"), ToolArguments::Form::TooDeep,
       testing::nested_json(513, true, "1"), true},
      {"far past the limit", deep, ToolArguments::Form::TooDeep, deep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedText input(c.text);
    const ToolArguments arguments = ToolArguments::read(input);
    EXPECT_EQ(arguments.form(), c.form);
    EXPECT_EQ(arguments.text(), c.expected_text);
    // Equal text would not prove sharing, so the buffers themselves are compared.
    EXPECT_EQ(arguments.text().same_buffer(input), c.shares_input);
    EXPECT_EQ(arguments.value_text(), arguments.parsed() ? arguments.text().str() : std::string("null"));
    // Works as a test of parsed() because no row holds the JSON text null, which would be parsed
    // and null at once.
    EXPECT_EQ(arguments.value().is_null(), !arguments.parsed());
  }
}

TEST(ToolArgumentsRead, CopiesShareTheText) {
  const ToolArguments arguments =
      ToolArguments::read(std::string(R"({"content":")") + std::string(1 << 20, 'x') + "\"}");
  const ToolArguments copy = arguments;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.text().same_buffer(arguments.text()));
  EXPECT_EQ(copy, arguments);
  // value() builds a fresh tree from the text on each call, so the full megabyte must come back
  // out of the shared buffer.
  EXPECT_EQ(arguments.value()["content"].get<std::string>().size(), 1u << 20);
}

TEST(ToolArgumentsOfValue, WritesCompactlyAndRefusesDeepValues) {
  const auto shallow = ToolArguments::of_value(base::Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(shallow.has_value());
  // "b" stays ahead of "a": the keys are written in the order they were given, not sorted.
  EXPECT_EQ(shallow->text(), R"({"b":1,"a":"x"})");
  EXPECT_TRUE(shallow->parsed());

  base::Json deep = 1;
  // 513 objects, one more than the limit, so of_value returns nullopt before writing any text.
  for (int i = 0; i < 513; ++i) {
    base::Json outer = base::Json::object();
    outer["a"] = std::move(deep);
    deep = std::move(outer);
  }
  EXPECT_FALSE(ToolArguments::of_value(deep).has_value());
}

TEST(ToolArgumentsUnparsed, TellsTheFormsApartWithoutParsing) {
  EXPECT_EQ(ToolArguments::unparsed(std::string("{oops")).form(), ToolArguments::Form::Unparsable);
  // Not JSON at all, yet its brackets are still counted, which is what separates TooDeep from
  // Unparsable here.
  EXPECT_EQ(ToolArguments::unparsed(std::string(1'000'000, '{')).form(), ToolArguments::Form::TooDeep);
  // A kept text stays kept even when it would parse now.
  EXPECT_EQ(ToolArguments::unparsed(std::string("{}")).form(), ToolArguments::Form::Unparsable);
}

TEST(NestingRefusal, NamesTheToolAndTheLimit) {
  EXPECT_EQ(nesting_refusal_for("write"), "the arguments of tool write are nested deeper than 512 levels");
}

}  // namespace
}  // namespace llm
