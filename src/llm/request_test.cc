/*
 * Checks three ways of producing one chat request body against each other. The first tests pin
 * chat_body_json and chat_messages_json to literal JSON, and after that the compact tree serves as
 * the reference: chat_body_text must equal it byte for byte, and so must ChatBody, both as whole
 * text and when read in pieces. A change to the wire form therefore shows in the literals first,
 * while a writer that drifts from the tree shows in the comparisons. Each test builds its own
 * CompletionRequest, so none depends on another having run. The streaming tests use raw_call to
 * make argument texts and read_through to drain a reader at a chosen read size.
 */
#include "llm/request.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace llm {
namespace {

TEST(ChatBody, WireFormOfAConversation) {
  CompletionRequest request;
  request.preamble = "You help.";
  // Each message pins a different rule. A lone text is sent as a plain string, but text with
  // images becomes an array of parts. The reasoning part leaves no trace in the output. The broken
  // arguments "{oops" go out as they are, while the empty arguments of c3 become "{}". In the
  // result for c1, the text and the JSON part are joined by a newline, and its image moves to a
  // user message after "and now?".
  request.messages = {
      SystemMessage{"extra system"},
      UserMessage{{TextPart{"hi"}}},
      UserMessage{{TextPart{"see"}, ImagePart{"image/png", "AAAA", ""}, ImagePart{"", "", "https://x/y.png"}}},
      AssistantMessage{{ReasoningPart{"hidden", 0, nullptr}, TextPart{"calling"},
                        make_tool_call("c1", "read", R"({"path":"a"})"), make_tool_call("c2", "bash", "{oops")}},
      UserMessage{{ToolResultPart{
                       "c1", {TextPart{"line 1"}, JsonPart{base::Json{{"n", 1}}}, ImagePart{"image/jpeg", "BBBB", ""}}},
                   ToolResultPart{"c2", {TextPart{"failed"}}}, TextPart{"and now?"}}},
      AssistantMessage{{make_tool_call("c3", "list", "")}},
  };
  request.tools = {ToolDefinition{"read", "Reads a file.", base::Json{{"type", "object"}}}};
  // The function name stays empty because this kind is written as the bare string "required"; the
  // object form with a name belongs to Kind::Function.
  request.tool_choice = ToolChoice{ToolChoice::Kind::Required, ""};
  request.temperature = 0.5;
  request.max_tokens = 1000;
  // The "stream": false here must lose: the expected text ends with "stream":true, so a caller's
  // parameters cannot turn streaming off. The other key passes through and lands after max_tokens.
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

// A history that holds the calls of one reply as a message each sends them
// as one assistant message, so every call is answered before the next
// message; messages of text, or calls after text alone, stay apart.
TEST(ChatBody, CallsOfOneReplyGoOutAsOneMessage) {
  CompletionRequest request;
  // The calls c1 and c2 come from two messages but share one tool_calls array under the content
  // "both", and their results follow in order. "plain" holds no call, so c3 does not join it and
  // opens a message of its own with null content. "after" likewise stays apart from c3, although a
  // call message comes right before it.
  request.messages = {
      AssistantMessage{{TextPart{"both"}, make_tool_call("c1", "read", "{}")}},
      AssistantMessage{{make_tool_call("c2", "grep", R"({"q":"x"})")}},
      UserMessage{{ToolResultPart{"c1", {TextPart{"r1"}}}, ToolResultPart{"c2", {TextPart{"r2"}}}}},
      AssistantMessage{{TextPart{"plain"}}},
      AssistantMessage{{make_tool_call("c3", "read", "{}")}},
      AssistantMessage{{TextPart{"after"}}},
  };
  const std::string expected =
      R"([{"role":"assistant","content":"both","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"grep","arguments":"{\"q\":\"x\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"r1"},)"
      R"({"role":"tool","tool_call_id":"c2","content":"r2"},)"
      R"({"role":"assistant","content":"plain"},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"c3","type":"function","function":{"name":"read","arguments":"{}"}}]},)"
      R"({"role":"assistant","content":"after"}])";
  EXPECT_EQ(base::to_compact(chat_messages_json(request)), expected);
  // The joining has to happen in the text writer as well as in the tree, so the same history goes
  // through both.
  EXPECT_EQ(chat_body_text(request, "m"), base::to_compact(chat_body_json(request, "m")));
}

TEST(ChatBody, OptionalFieldsStayOutAndNonObjectParametersAreIgnored) {
  CompletionRequest request;
  request.messages = {user_text("x")};
  // An array has no keys to merge, so neither 1 nor 2 may appear in the body. The expected text
  // also shows that unset tools, tool_choice, temperature and max_tokens are left out altogether
  // and not written as null.
  request.additional_params = base::Json::array({1, 2});
  EXPECT_EQ(base::to_compact(chat_body_json(request, "m")),
            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST(ChatBody, RequestModelAndNamedToolChoice) {
  CompletionRequest request;
  // Competes with the "m" passed to chat_body_json below; the request's own name must win.
  request.model = "other";
  // An empty reply without calls keeps "" as its content. Null is what the earlier tests expect
  // for a message that has calls and no text.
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
  // Holds the bytes 0x01 to 0x7f, so it is valid UTF-8 and contains the quote, the backslash and
  // the control characters except NUL.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  // Spells an empty arguments field as compact JSON writes it. Put into message text, a tool name,
  // a result and a description, it must come out escaped as ordinary string content and never be
  // mistaken for the place where a call's arguments go.
  const std::string slot = R"("arguments":"")";
  CompletionRequest request;
  request.preamble = "sys " + every_byte;
  // The calls range from well-formed arguments to broken ones. Those of c5 are valid JSON but nest
  // 600 arrays, and c6 has none at all. Later plain and system messages make sure that writing
  // goes on correctly after the last call.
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
  // Each definition writes its own text once; the body joins them.
  request.tools = {ToolDefinition{"read", "Reads " + slot, base::Json{{"type", "object"}}},
                   ToolDefinition{"say " + every_byte, "not \xff UTF-8 é", base::Json{{"enum", {every_byte, 1.5}}}},
                   ToolDefinition{"bare", "", base::Json()}};
  request.tool_choice = ToolChoice{ToolChoice::Kind::Function, "read"};
  request.temperature = 0.25;
  request.max_tokens = 7;
  // Several of these objects name a key the body writes itself: model, tools or messages. The
  // "tools" inside "x" is the counterexample, since it is nested and must not be confused with the
  // top-level key. The final array is ignored, as in the earlier test.
  const std::vector<std::optional<base::Json>> params = {
      std::nullopt,
      base::Json{{"reasoning_effort", "high"}, {"stream", false}},
      base::Json{{"model", "moved"}, {"tools", nullptr}},
      base::Json{{"tools", base::Json::array({1})}},
      base::Json{{"x", {{"tools", nullptr}}}},
      base::Json{{"messages", base::Json::array()}},
      base::Json::array({1}),
  };
  for (const auto& p : params) {
    SCOPED_TRACE(p ? base::to_compact(*p) : "none");
    request.additional_params = p;
    EXPECT_EQ(chat_body_text(request, "m"), base::to_compact(chat_body_json(request, "m")));
  }
  // The request still carries the last parameters from the loop above, the ignored array, so only
  // the preamble varies here. Empty and absent are separate cases because the field is optional.
  for (const auto& preamble : std::vector<std::optional<std::string>>{"not \xff UTF-8 \n", "", std::nullopt}) {
    SCOPED_TRACE(preamble ? *preamble : "no preamble");
    request.preamble = preamble;
    EXPECT_EQ(chat_body_text(request, "m"), base::to_compact(chat_body_json(request, "m")));
  }
  // The smallest input: no messages, no tools and no optional field set.
  CompletionRequest bare;
  EXPECT_EQ(chat_body_text(bare, "m"), base::to_compact(chat_body_json(bare, "m")));
}

// Every pass a reader makes, however curl sizes its reads.
std::string read_through(const http::BodySource& body, size_t read_size) {
  // The 16 spare bytes let a reader that yields more than size() announced be noticed, since the
  // surplus lands in the buffer and makes the result too long. They also mean that a zero return
  // at the announced length is the reader's own end and not a full buffer.
  std::string out(body.size() + 16, '\0');
  auto reader = body.open();
  size_t at = 0;
  for (;;) {
    const size_t n = reader->read(out.data() + at, std::min(read_size, out.size() - at));
    if (n == 0) break;
    at += n;
  }
  // Cuts the buffer to what was really read, so a short body fails the caller's size check instead
  // of being hidden by zero bytes.
  out.resize(at);
  return out;
}

// Builds the part directly from ToolArguments::unparsed instead of through make_tool_call, so a
// test can choose the exact argument text, including NUL and bytes that are not UTF-8. The tool
// name is fixed because these cases are about the arguments.
ToolCallPart raw_call(std::string id, std::string text) {
  return ToolCallPart{std::move(id), "x", ToolArguments::unparsed(SharedText(std::move(text)))};
}

// The streamed body gives the compact tree's bytes exactly, and the length
// announced ahead is the length read, whatever the argument texts hold and
// wherever a read ends (inside a six-byte escape, between two pieces).
TEST(ChatBodyStream, ReadsTheCompactTreeByteForByteAtEveryReadSize) {
  // Unlike its namesake in the previous test, this runs from 0x00 to 0xff, so it includes NUL and
  // is not valid UTF-8.
  std::string every_byte;
  for (int c = 0; c < 0x100; ++c) every_byte.push_back(static_cast<char>(c));
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\"\\\x7f/";
  std::string huge;  // escapes of every length, at every offset mod 6
  while (huge.size() < (3u << 20)) huge += "plain text \x01\"\n\\\x1f é €😀 ";
  const std::string slot = R"("arguments":"")";

  struct Case {
    const char* name;
    std::vector<Message> messages;
  };
  // The "not UTF-8" case covers distinct kinds of damage: a two-byte and a three-byte sequence cut
  // short, an overlong form (c0 af) and an encoded surrogate (ed a0 80). The "tool results" case
  // adds a result with no parts and an id that looks like an empty content field.
  const std::vector<Case> cases = {
      {"no calls", {user_text("hi")}},
      {"every escape class", {AssistantMessage{{raw_call("c1", "{" + controls), raw_call("c2", controls)}}}},
      {"non-ASCII", {AssistantMessage{{raw_call("c1", "{é € 😀 ｱ")}}}},
      {"not UTF-8",
       {AssistantMessage{{raw_call("c1", "{" + every_byte), raw_call("c2", "{\xc3"), raw_call("c3", "{\xe2\x82"),
                          raw_call("c4", "{\xc0\xaf \xed\xa0\x80")}}}},
      {"empty texts", {AssistantMessage{{raw_call("c1", ""), make_tool_call("c2", "list", ""), raw_call("c3", "")}}}},
      {"the slot itself", {AssistantMessage{{raw_call(slot, slot), TextPart{slot}}}}},
      {"huge texts",
       {AssistantMessage{{TextPart{"big"}, raw_call("c1", "{" + huge)}},
        UserMessage{{ToolResultPart{"c1", {TextPart{"refused"}}}}},
        AssistantMessage{{raw_call("c2", "[" + huge), raw_call("c3", huge + "]")}}}},
      {"calls and results mixed",
       {user_text("go " + controls),
        AssistantMessage{
            {TextPart{"t"}, make_tool_call("c1", "read", R"({"path": "a é"})"), raw_call("c2", "{oops " + controls)}},
        UserMessage{{ToolResultPart{"c1", {TextPart{"r"}, ImagePart{"image/png", "AAAA", ""}}},
                     ToolResultPart{"c2", {JsonPart{base::Json{{"e", controls}}}}}}},
        SystemMessage{"late"}}},
      {"tool results",
       {AssistantMessage{{raw_call("c1", "{}"), raw_call(R"("content":"")", "{}"), raw_call("c3", "{}")}},
        UserMessage{{ToolResultPart{"c1", {TextPart{huge}}},
                     ToolResultPart{R"("content":"")", {TextPart{R"("content":"")"}}},
                     ToolResultPart{"c3", {TextPart{"{\xc3 " + every_byte}}}, ToolResultPart{"c4", {}},
                     ToolResultPart{"c5", {TextPart{"a"}, JsonPart{base::Json{{"e", controls}}}, TextPart{slot}}},
                     TextPart{"and " + slot}}}}},
  };
  // With the messages replaced by an empty array, nothing of a case's history may reach the body
  // or be counted in its size.
  const std::vector<std::optional<base::Json>> params = {
      std::nullopt, base::Json{{"messages", base::Json::array()}},  // the whole-tree path
  };
  for (const auto& c : cases) {
    for (const auto& p : params) {
      SCOPED_TRACE(std::string(c.name) + (p ? " / messages replaced" : ""));
      CompletionRequest request;
      request.preamble = "sys " + controls;
      request.messages = c.messages;
      request.tools = {ToolDefinition{"read", "Reads " + slot, base::Json{{"type", "object"}}}};
      request.additional_params = p;
      // The tree's text is the reference for both the announced size and the bytes, so it is built
      // afresh for each pair of history and parameters.
      const std::string expected = base::to_compact(chat_body_json(request, "m"));
      const ChatBody body = chat_body(request, "m");
      EXPECT_EQ(body.size(), expected.size());
      EXPECT_TRUE(body.text() == expected);
      for (const size_t read_size :
           {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{4093}, size_t{65536}, expected.size() + 1}) {
        SCOPED_TRACE(read_size);
        const std::string streamed = read_through(body, read_size);
        EXPECT_EQ(streamed.size(), expected.size());
        EXPECT_TRUE(streamed == expected);                     // not printed: megabytes
        if (read_size < 8 && expected.size() > 100000) break;  // the small sizes already cut every escape
      }
    }
  }
}

// Two passes over one body (two attempts, or a rewind while the first is
// still open) do not disturb each other, and a pass at its end stays there.
TEST(ChatBodyStream, PassesAreIndependent) {
  // 1,048,576 plain characters followed by a newline and a quote. The only escapes sit at the very
  // end, so a pass has to keep its position correctly through a long text to get them right.
  const SharedText text(std::string(1 << 20, 'a') + "\n\"");
  CompletionRequest request;
  request.messages = {AssistantMessage{{ToolCallPart{"c1", "x", ToolArguments::unparsed(text)}}}};
  const auto body = std::make_shared<const ChatBody>(chat_body(request, "m"));
  const std::string expected = chat_body_text(request, "m");

  // Both readers are opened before either reads, so state kept in the body instead of the reader
  // would mix the two passes.
  auto first = body->open();
  auto second = body->open();
  std::string a(expected.size(), '\0');
  std::string b(expected.size(), '\0');
  size_t at_a = 0;
  size_t at_b = 0;
  for (;;) {
    // The differing read sizes pull the passes apart. If reads are filled, the second needs about
    // 135 rounds and the first about 350. Once the second buffer is full, it asks for zero bytes
    // while the first carries on.
    const size_t n = first->read(a.data() + at_a, std::min<size_t>(3000, a.size() - at_a));
    const size_t m = second->read(b.data() + at_b, std::min<size_t>(7777, b.size() - at_b));
    // Both must return zero, because the faster pass gets there while the other is still in the
    // middle of the text.
    if (n == 0 && m == 0) break;
    at_a += n;
    at_b += m;
  }
  EXPECT_EQ(first->read(a.data(), 0), 0u);
  // The buffers above are exactly as long as the body, so the loop can stop just because they are
  // full. Only a read with room to spare shows that the reader has nothing left.
  char spare[4];
  EXPECT_EQ(first->read(spare, sizeof spare), 0u);
  EXPECT_TRUE(a == expected);
  EXPECT_TRUE(b == expected);
}

}  // namespace
}  // namespace llm
