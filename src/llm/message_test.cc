/*
 * Pins down how messages convert to and from JSON, and how the argument text of a tool call is
 * classified when the call is made. One fixture of sample messages feeds both the exact-text test
 * and the round trip through to_json and messages_from_json, so a part added to it is exercised in
 * both directions. The remaining tests give message_from_json input it must refuse, and try
 * make_tool_call on blank, truncated and extremely deep text. The tests share no mutable state, so
 * their order does not matter.
 */
#include "llm/message.h"

#include <gtest/gtest.h>

#include "llm/nested_json_test_support.h"

namespace llm {
namespace {

// Covers images given as inline data and as a url, a tool result with mixed content, reasoning
// with and without provider data, and a call whose arguments do not parse. Any edit here also
// changes the text that CompactFormIsStable expects.
std::vector<Message> every_kind_of_part() {
  return {
      SystemMessage{"be brief"},
      UserMessage{{TextPart{"look \xE2\x82\xAC"}, ImagePart{"image/png", "iVBORw0KGgo=", ""},
                   ImagePart{"", "", "https://example.com/a.png"},
                   ToolResultPart{"call_1",
                                  {TextPart{"done"}, ImagePart{"image/jpeg", "/9j/AA==", ""},
                                   JsonPart{base::Json{{"ok", true}, {"n", 2}}}}}}},
      AssistantMessage{{ReasoningPart{"think", 0, base::Json{{"signature", "sig"}}}, ReasoningPart{"more", 1, nullptr},
                        TextPart{"answer"}, make_tool_call("call_2", "read", R"({"path":"a.txt"})"),
                        make_tool_call("call_3", "bash", "{not json")}},
  };
}

TEST(MessageJson, CompactFormIsStable) {
  // Key order matters because the comparison is on text. Empty image fields and null provider data
  // are left out, yet a reasoning index of 0 is written. The call that does not parse gets null
  // `arguments` plus its text in `raw_arguments`, and the euro sign stays plain UTF-8 instead of
  // becoming an escape.
  const std::string expected =
      R"([{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"look €"},)"
      R"({"type":"image","mime_type":"image/png","data":"iVBORw0KGgo="},)"
      R"({"type":"image","url":"https://example.com/a.png"},)"
      R"({"type":"tool_result","call_id":"call_1","content":[{"type":"text","text":"done"},)"
      R"({"type":"image","mime_type":"image/jpeg","data":"/9j/AA=="},{"type":"json","value":{"ok":true,"n":2}}]}]},)"
      R"({"role":"assistant","content":[{"type":"reasoning","text":"think","index":0,"provider_data":{"signature":"sig"}},)"
      R"({"type":"reasoning","text":"more","index":1},{"type":"text","text":"answer"},)"
      R"({"type":"tool_call","id":"call_2","name":"read","arguments":{"path":"a.txt"}},)"
      R"({"type":"tool_call","id":"call_3","name":"bash","arguments":null,"raw_arguments":"{not json"}]}])";
  EXPECT_EQ(base::to_compact(to_json(every_kind_of_part())), expected);
}

TEST(MessageJson, RoundTripsEveryPart) {
  const auto messages = every_kind_of_part();
  auto back = messages_from_json(to_json(messages));
  // Must stop the test on failure, since the next line dereferences `back`.
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, messages);
}

TEST(MessageJson, RefusesMalformedMessages) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not an object", R"(["user"])"},
      {"unknown role", R"({"role":"tool","content":[]})"},
      {"content not a list", R"({"role":"user","content":"hi"})"},
      {"unknown part", R"({"role":"user","content":[{"type":"audio"}]})"},
      {"text of another kind", R"({"role":"assistant","content":[{"type":"text","text":3}]})"},
      {"tool call without arguments", R"({"role":"assistant","content":[{"type":"tool_call","id":"a","name":"b"}]})"},
      {"reasoning without index", R"({"role":"assistant","content":[{"type":"reasoning","text":"x"}]})"},
      {"image without data or url", R"({"role":"user","content":[{"type":"image","mime_type":"image/png"}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto json = base::parse_strict(text);
    // Each case has to be well-formed JSON, so that the refusal below comes from the message
    // reader and not from the parser.
    ASSERT_TRUE(json.has_value());
    EXPECT_FALSE(message_from_json(*json).has_value());
  }
}

TEST(ToolCallArguments, EmptyIsAnObjectAndUnparsableIsKeptRaw) {
  // Blank text counts as a call without arguments: it parses to an empty object, and its text
  // reads back as {} and not as the two spaces.
  auto empty = make_tool_call("a", "t", "  ");
  EXPECT_EQ(empty.arguments.value(), base::Json::object());
  EXPECT_TRUE(empty.arguments.parsed());
  EXPECT_EQ(empty.arguments_text(), "{}");

  // Cut off inside a string, so there is no value to offer, but the exact text stays available.
  auto broken = make_tool_call("a", "t", R"({"path": "a)");
  EXPECT_TRUE(broken.arguments.value().is_null());
  EXPECT_EQ(broken.arguments.form(), ToolArguments::Form::Unparsable);
  EXPECT_EQ(broken.arguments_text(), R"({"path": "a)");

  auto fine = make_tool_call("a", "t", R"({ "b": 1, "a": [2] })");
  EXPECT_EQ(fine.arguments_text(), R"({ "b": 1, "a": [2] })");  // the model's own text
}

// A call nested far too deep keeps its text as a string in the compact form
// and comes back from it still unparsed: nothing on the way builds, writes or
// copies a deep tree (each of which would recurse once per level).
TEST(ToolCallArguments, TooDeepCallsRoundTripAsText) {
  for (const std::size_t depth : {100'000u, 1'000'000u}) {
    for (const bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " arrays"));
      // Inside namespace llm, `testing` means llm::testing and not gtest's ::testing. At 100,000
      // levels the arrays take 200,001 characters and the objects 600,001.
      const std::string text = testing::nested_json(depth, objects);
      const std::vector<Message> messages = {AssistantMessage{{make_tool_call("c", "write", text)}}};
      const auto& call = std::get<ToolCallPart>(std::get<AssistantMessage>(messages[0]).content[0]);
      EXPECT_EQ(call.arguments.form(), ToolArguments::Form::TooDeep);

      const base::Json json = to_json(messages);
      const base::Json& part = json[0]["content"][0];
      EXPECT_TRUE(part["arguments"].is_null());
      EXPECT_EQ(part["raw_arguments"].get<std::string>().size(), text.size());
      auto back = messages_from_json(json);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_EQ(*back, messages);
    }
  }
}

TEST(MessageJson, RefusesArgumentValuesNestedTooDeep) {
  base::Json deep = 0;
  // Wraps the value once per pass, giving [0], then [[0]], up to 513 arrays. Moving it each time
  // avoids copying the whole tree at every level.
  for (int i = 0; i < 513; ++i) {
    base::Json outer = base::Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  base::Json part{{"type", "tool_call"}, {"id", "c"}, {"name", "t"}};
  part["arguments"] = std::move(deep);
  base::Json message{{"role", "assistant"}};
  message["content"] = base::Json::array();
  message["content"].push_back(std::move(part));
  EXPECT_FALSE(message_from_json(message).has_value());
}

TEST(AssistantMessage, TextAndToolCalls) {
  AssistantMessage m{{TextPart{"a"}, make_tool_call("1", "x", "{}"), TextPart{"b"}}};
  // Text on either side of a call is joined with nothing in between.
  EXPECT_EQ(m.text(), "ab");
  ASSERT_EQ(m.tool_calls().size(), 1u);
  EXPECT_EQ(m.tool_calls()[0].name, "x");
}

}  // namespace
}  // namespace llm
