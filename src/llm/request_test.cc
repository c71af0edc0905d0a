#include "llm/request.h"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(ChatBody, WireFormOfAConversation) {
  CompletionRequest request;
  request.preamble = "You help.";
  request.messages = {
      SystemMessage{"extra system"},
      UserMessage{{TextPart{"hi"}}},
      UserMessage{{TextPart{"see"}, ImagePart{"image/png", "AAAA", ""}, ImagePart{"", "", "https://x/y.png"}}},
      AssistantMessage{{ReasoningPart{"hidden", 0, nullptr}, TextPart{"calling"},
                        make_tool_call("c1", "read", R"({"path":"a"})"), make_tool_call("c2", "bash", "{oops")}},
      UserMessage{{ToolResultPart{"c1", {TextPart{"line 1"}, JsonPart{base::Json{{"n", 1}}},
                                         ImagePart{"image/jpeg", "BBBB", ""}}},
                   ToolResultPart{"c2", {TextPart{"failed"}}}, TextPart{"and now?"}}},
      AssistantMessage{{make_tool_call("c3", "list", "")}},
  };
  request.tools = {ToolDefinition{"read", "Reads a file.", base::Json{{"type", "object"}}}};
  request.tool_choice = ToolChoice{ToolChoice::Kind::Required, ""};
  request.temperature = 0.5;
  request.max_tokens = 1000;
  request.additional_params = base::Json{{"reasoning_effort", "high"}, {"stream", false}};

  const std::string expected =
      R"({"model":"gpt-test","messages":[)"
      R"({"role":"system","content":"You help."},)"
      R"({"role":"system","content":"extra system"},)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"user","content":[{"type":"text","text":"see"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
      R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}]},)"
      R"({"role":"assistant","content":"calling","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"bash","arguments":"{oops"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"line 1\n{\"n\":1}"},)"
      R"({"role":"tool","tool_call_id":"c2","content":"failed"},)"
      R"({"role":"user","content":"and now?"},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB"}}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"c3","type":"function","function":{"name":"list","arguments":"{}"}}]}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Reads a file.","parameters":{"type":"object"}}}],)"
      R"("tool_choice":"required","temperature":0.5,"max_tokens":1000,"reasoning_effort":"high",)"
      R"("stream":true,"stream_options":{"include_usage":true}})";
  EXPECT_EQ(base::to_compact(chat_body_json(request, "gpt-test")), expected);
}

TEST(ChatBody, OptionalFieldsStayOutAndNonObjectParametersAreIgnored) {
  CompletionRequest request;
  request.messages = {user_text("x")};
  request.additional_params = base::Json::array({1, 2});
  EXPECT_EQ(base::to_compact(chat_body_json(request, "m")),
            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST(ChatBody, RequestModelAndNamedToolChoice) {
  CompletionRequest request;
  request.model = "other";
  request.messages = {assistant_text("")};
  request.tool_choice = ToolChoice{ToolChoice::Kind::Function, "read"};
  const base::Json body = chat_body_json(request, "m");
  EXPECT_EQ(body["model"], "other");
  EXPECT_EQ(base::to_compact(body["tool_choice"]), R"({"type":"function","function":{"name":"read"}})");
  EXPECT_EQ(base::to_compact(body["messages"]), R"([{"role":"assistant","content":""}])");
}

// The text writer gives the tree's bytes exactly, whatever the calls hold:
// every control character and escape, multi-byte text, text that is not
// JSON or not UTF-8, texts that themselves spell the writer's own slot, and
// additional parameters that move the model or take the messages' place.
TEST(ChatBodyText, IsTheCompactTreeByteForByte) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  const std::string slot = R"("arguments":"")";
  CompletionRequest request;
  request.preamble = "sys " + every_byte;
  request.messages = {
      user_text("hi " + slot),
      AssistantMessage{{TextPart{"text " + slot}, make_tool_call("c1", "read", R"({"path":"a é 
"})"),
                        make_tool_call("c2", "bash", "{oops " + every_byte),
                        make_tool_call("c3", slot, base::to_compact(base::Json{{"q", every_byte + "â¬"}})),
                        make_tool_call("c4", "x", std::string("{bad ÿ utf8")),
                        make_tool_call("c5", "x", std::string(600, '[') + std::string(600, ']'))}},
      UserMessage{{ToolResultPart{"c1", {TextPart{"r1"}, ImagePart{"image/png", "AAAA", ""}}},
                   ToolResultPart{"c2", {TextPart{"r2 " + slot}}}}},
      AssistantMessage{{make_tool_call("c6", "list", "")}},
      AssistantMessage{{TextPart{"plain"}}},
      SystemMessage{"late"},
  };
  request.tools = {ToolDefinition{"read", "Reads " + slot, base::Json{{"type", "object"}}}};
  request.tool_choice = ToolChoice{ToolChoice::Kind::Function, "read"};
  request.temperature = 0.25;
  request.max_tokens = 7;
  const std::vector<std::optional<base::Json>> params = {
      std::nullopt,
      base::Json{{"reasoning_effort", "high"}, {"stream", false}},
      base::Json{{"model", "moved"}, {"tools", nullptr}},
      base::Json{{"messages", base::Json::array()}},
      base::Json::array({1}),
  };
  for (const auto& p : params) {
    SCOPED_TRACE(p ? base::to_compact(*p) : "none");
    request.additional_params = p;
    EXPECT_EQ(chat_body_text(request, "m"), base::to_compact(chat_body_json(request, "m")));
  }
  CompletionRequest bare;
  EXPECT_EQ(chat_body_text(bare, "m"), base::to_compact(chat_body_json(bare, "m")));
}

}  // namespace
}  // namespace llm
