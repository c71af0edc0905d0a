/*
 * Runs tables of literal row texts through the tool call and tool result readers and compares what
 * comes back, then pins the exact text the two writers produce. Call rows go straight to
 * PersistedToolCall::parse. Result rows go through parse_persisted_tool_result, so the simdjson
 * path and the strict fallback behind it are both exercised, depending on the text.
 */
#include "agent/history/persisted.h"

#include <gtest/gtest.h>

namespace agent::history {
namespace {

TEST(PersistedToolCall, StrictReader) {
  struct Case {
    std::string text;
    bool ok;
    base::Json arguments;
  };
  // A refused row has nullptr as arguments only to fill the field; the loop compares arguments for
  // accepted rows alone. In the third row nullptr is a real expectation: a call without arguments
  // is accepted and reads as JSON null.
  const std::vector<Case> cases = {
      {R"({"tool_call_id":"c1","tool_name":"read","arguments":{"path":"a"}})", true, {{"path", "a"}}},
      {R"({"arguments":[1],"tool_name":"read","tool_call_id":"c1","extra":true})", true, {1}},
      {R"({"tool_call_id":"c1","tool_name":"read"})", true, nullptr},
      {R"({"tool_call_id":"c1","tool_name":"read","tool_name":"grep"})", false, nullptr},
      {R"({"tool_name":"read"})", false, nullptr},
      {R"({"tool_call_id":"c1"})", false, nullptr},
      {R"({"tool_call_id":1,"tool_name":"read"})", false, nullptr},
      {R"(not json)", false, nullptr},
      {R"(["tool_call_id"])", false, nullptr},
      // Arguments may nest as deep as a call's (512), not one level more; a
      // deeper row is refused before it is built.
      {R"({"tool_call_id":"c1","tool_name":"w","arguments":)" + std::string(512, '[') + std::string(512, ']') + "}",
       true, *base::parse_strict(std::string(512, '[') + std::string(512, ']'))},
      {R"({"tool_call_id":"c1","tool_name":"w","arguments":)" + std::string(513, '[') + std::string(513, ']') + "}",
       false, nullptr},
      {R"({"tool_call_id":"c1","tool_name":"w","arguments":)" + std::string(1'000'000, '[') +
           std::string(1'000'000, ']') + "}",
       false, nullptr},
  };
  for (const Case& c : cases) {
    auto call = PersistedToolCall::parse(c.text);
    // A mismatch ends the test here. Only the first 80 bytes of the row are printed, as the
    // longest case holds two million brackets.
    ASSERT_EQ(call.has_value(), c.ok) << c.text.substr(0, 80);
    if (call) {
      EXPECT_EQ(call->arguments, c.arguments) << c.text.substr(0, 80);
      EXPECT_EQ(call->tool_call_id, "c1");
    }
  }
}

TEST(PersistedToolResult, StrictReaderAndWriter) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // id, output
  };
  // No status is listed because parse_persisted_tool_result drops it. 18446744073709551616 is
  // 2^64, one past the largest unsigned 64-bit value, and its row must still be accepted with the
  // unknown key ignored. The row before it repeats a key across two sibling objects, which is not
  // a duplicate.
  const std::vector<Case> cases = {
      {R"({"tool_call_id":"c1","status":"completed","output":"done"})", std::pair{"c1", "done"}},
      {R"({"output":"awaiting approval","status":"paused","tool_call_id":"c2"})", std::pair{"c2", "awaiting approval"}},
      {R"({"tool_call_id":"c3"})", std::pair{"c3", ""}},
      {R"({"tool_call_id":"c1","output":"a","output":"b"})", std::nullopt},
      {R"({"status":"completed","output":"x"})", std::nullopt},
      {R"({"tool_call_id":"c1","output":7})", std::nullopt},
      {"{", std::nullopt},
      // Duplicates deep inside an unknown key are refused too.
      {R"({"tool_call_id":"c1","x":{"a":1,"a":2}})", std::nullopt},
      {R"({"tool_call_id":"c1","x":[{"a":1},{"b":1,"b":2}]})", std::nullopt},
      {R"({"tool_call_id":"c1","x":{"a":1},"y":{"a":1}})", std::pair{"c1", ""}},
      // Numbers beyond 64 bits and escapes read as the strict reader reads them.
      {R"({"tool_call_id":"c4","n":18446744073709551616,"output":"big"})", std::pair{"c4", "big"}},
      {R"({"tool_call_id":"c\u0035","output":"line\nnext \u20ac"})", std::pair{"c5", "line\nnext \xE2\x82\xAC"}},
      {"{\"tool_call_id\":\"c1\",\"output\":\"\xFF\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_persisted_tool_result(c.text);
    ASSERT_EQ(parsed.has_value(), c.want.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->tool_call_id, c.want->first);
      EXPECT_EQ(parsed->output, c.want->second);
    }
  }
  // The keys must come out in the order the writer lists them, not sorted, and the quote inside
  // the output must be escaped.
  EXPECT_EQ((PersistedToolResult{"c1", "completed", "a\"b"}.serialize()),
            R"({"tool_call_id":"c1","status":"completed","output":"a\"b"})");
  EXPECT_EQ((PersistedToolCall{"c1", "read", {{"path", "x"}}}.serialize()),
            R"({"tool_call_id":"c1","tool_name":"read","arguments":{"path":"x"}})");
}

}  // namespace
}  // namespace agent::history
