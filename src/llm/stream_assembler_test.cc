#include "llm/stream_assembler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace llm {
namespace {

using ::testing::HasSubstr;

std::string delta(const base::Json& d, const base::Json& finish = nullptr) {
  return base::to_compact(base::Json{
      {"model", "provider-model"},
      {"choices", base::Json::array({base::Json{{"index", 0}, {"delta", d}, {"finish_reason", finish}}})}});
}

std::string tool(int index, std::string id, std::string name, std::string args) {
  base::Json call{{"index", index}, {"function", {{"arguments", args}}}};
  if (!id.empty()) call["id"] = id;
  if (!name.empty()) call["function"]["name"] = name;
  return delta(base::Json{{"tool_calls", base::Json::array({call})}});
}

std::vector<StreamItem> run(const std::vector<std::string>& payloads, bool finish_body = true) {
  StreamAssembler a;
  std::vector<StreamItem> out;
  for (const auto& p : payloads) a.feed(p, out);
  if (finish_body) a.finish(out);
  return out;
}

template <class T>
std::vector<T> items_of(const std::vector<StreamItem>& items) {
  std::vector<T> out;
  for (const auto& i : items) {
    if (const T* t = std::get_if<T>(&i)) out.push_back(*t);
  }
  return out;
}

TEST(StreamAssembler, TextAndTwoToolCallsInFragments) {
  const auto items = run({
      delta(base::Json{{"role", "assistant"}, {"content", "Let me "}}),
      delta(base::Json{{"content", "look."}}),
      tool(0, "call_a", "read", R"({"pa)"),
      tool(0, "", "", R"(th":"a.t)"),
      tool(1, "call_b", "bash", ""),
      tool(0, "", "", R"(xt"})"),
      tool(1, "", "", R"({"cmd":"ls -la"})"),
      delta(base::Json::object(), "tool_calls"),
      base::to_compact(base::Json{{"choices", base::Json::array()},
                                  {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}),
      "[DONE]",
  });

  const auto texts = items_of<TextChunk>(items);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text + texts[1].text, "Let me look.");

  const auto chunks = items_of<ToolCallChunk>(items);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].index, 0u);
  EXPECT_EQ(chunks[0].id, "call_a");
  EXPECT_EQ(chunks[0].name, "read");
  EXPECT_EQ(chunks[1].id, "");  // only where first seen
  EXPECT_EQ(chunks[2].index, 1u);
  EXPECT_EQ(chunks[2].name, "bash");

  const auto calls = items_of<ToolCallComplete>(items);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, make_tool_call("call_a", "read", R"({"path":"a.txt"})"));
  EXPECT_EQ(calls[1].call, make_tool_call("call_b", "bash", R"({"cmd":"ls -la"})"));

  ASSERT_TRUE(std::holds_alternative<FinalResponse>(items.back()));
  const auto& final_item = std::get<FinalResponse>(items.back());
  EXPECT_EQ(final_item.message, (AssistantMessage{{TextPart{"Let me look."}, calls[0].call, calls[1].call}}));
  EXPECT_EQ(final_item.usage, (Usage{120, 30, 0, 0, 0}));
  EXPECT_EQ(final_item.model, "provider-model");
  EXPECT_EQ(final_item.finish_reason, "tool_calls");
  EXPECT_EQ(items_of<FinalResponse>(items).size(), 1u);
}

TEST(StreamAssembler, CallsThatShareAnIndexAreToldApartById) {
  const auto items = run({tool(0, "a", "one", "{}"), tool(0, "b", "two", R"({"x":1})"), "[DONE]"});
  const auto calls = items_of<ToolCallComplete>(items);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call.name, "one");
  EXPECT_EQ(calls[1].call.name, "two");
  EXPECT_EQ(calls[1].index, 1u);
}

TEST(StreamAssembler, ReasoningBlocksAndSignature) {
  const auto items = run({
      delta(base::Json{{"reasoning_content", "first "}}),
      delta(base::Json{{"reasoning_content", "thought"},
                       {"thinking_blocks", base::Json::array({base::Json{{"type", "thinking"},
                                                                         {"thinking", "thought"},
                                                                         {"signature", "sig-1"}}})}}),
      delta(base::Json{{"content", "Answer."}}),
      delta(base::Json{{"reasoning", "second"}}),
      delta(base::Json::object(), "stop"),
      "[DONE]",
  });
  const auto chunks = items_of<ReasoningChunk>(items);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].index, 0u);
  EXPECT_EQ(chunks[1].index, 0u);
  EXPECT_EQ(chunks[2].index, 1u);  // after text: a new block
  const auto blocks = items_of<ReasoningBlock>(items);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].reasoning, (ReasoningPart{"first thought", 0, base::Json{{"signature", "sig-1"}}}));
  EXPECT_EQ(blocks[1].reasoning, (ReasoningPart{"second", 1, nullptr}));
  const auto& message = std::get<FinalResponse>(items.back()).message;
  EXPECT_EQ(message, (AssistantMessage{{blocks[0].reasoning, blocks[1].reasoning, TextPart{"Answer."}}}));
}

TEST(StreamAssembler, ThinkingBlocksAloneCarryTheText) {
  const auto items = run({
      delta(base::Json{{"thinking_blocks", base::Json::array({base::Json{{"type", "thinking"}, {"thinking", "t"}}})}}),
      "[DONE]",
  });
  ASSERT_EQ(items_of<ReasoningChunk>(items).size(), 1u);
  EXPECT_EQ(items_of<ReasoningBlock>(items)[0].reasoning.text, "t");
}

TEST(StreamAssembler, UsageFields) {
  struct Case {
    const char* name;
    base::Json usage;
    Usage want;
  };
  const std::vector<Case> cases = {
      {"absent counts are zero", base::Json::object(), Usage{}},
      {"openai details",
       base::Json{{"prompt_tokens", 100},
                  {"completion_tokens", 20},
                  {"prompt_tokens_details", {{"cached_tokens", 64}}},
                  {"completion_tokens_details", {{"reasoning_tokens", 7}}}},
       Usage{100, 20, 64, 0, 7}},
      {"anthropic through litellm",
       base::Json{{"prompt_tokens", 100},
                  {"completion_tokens", 20},
                  {"cache_creation_input_tokens", 30},
                  {"cache_read_input_tokens", 50}},
       Usage{100, 20, 50, 30, 0}},
      {"null details and negative counts",
       base::Json{{"prompt_tokens", -1}, {"completion_tokens", 3}, {"prompt_tokens_details", nullptr}},
       Usage{0, 3, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage_from_json(c.usage), c.want);
  }
}

TEST(StreamAssembler, InStreamErrorEndsTheStream) {
  const auto items = run({
      delta(base::Json{{"content", "par"}}),
      R"({"error":{"message":"litellm.RateLimitError: slow down","type":"rate_limit","code":"429"}})",
      delta(base::Json{{"content", "never"}}),
      "[DONE]",
  });
  ASSERT_EQ(items.size(), 2u);
  const auto* error = std::get_if<CompletionError>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 0);
  EXPECT_EQ(error->message, "model stream returned an error (code 429): litellm.RateLimitError: slow down");
  EXPECT_THAT(error->body, HasSubstr("rate_limit"));
}

TEST(StreamAssembler, ARepeatedKeyKeepsItsLastValueWhetherReadInPlaceOrCopied) {
  const std::vector<std::string> payloads = {
      R"({"choices":[{"index":0,"delta":{"content":"first","content":"last"}}]})",
      R"({"choices":[{"index":1,"delta":{"content":"other choice"}},{"index":2,"index":0,"delta":{"content":"!"}}]})",
      R"({"model":"a","model":"b","choices":[{"delta":{},"finish_reason":"length","finish_reason":"stop"}]})",
  };
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "copied");
    StreamAssembler a;
    std::vector<StreamItem> out;
    for (const auto& p : payloads) {
      std::string data = p;
      data.reserve(data.size() + 64);
      if (in_place) {
        a.feed_in_place(data, out);
      } else {
        a.feed(data, out);
      }
    }
    a.finish(out);
    std::vector<std::string> texts;
    for (const auto& chunk : items_of<TextChunk>(out)) texts.push_back(chunk.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"last", "!"}));
    ASSERT_TRUE(std::holds_alternative<FinalResponse>(out.back()));
    EXPECT_EQ(std::get<FinalResponse>(out.back()).model, "b");
    EXPECT_EQ(std::get<FinalResponse>(out.back()).finish_reason, "stop");
  }
}

TEST(StreamAssembler, HowTheBodyEnds) {
  // A finish reason without "[DONE]" is a whole reply.
  auto items = run({delta(base::Json{{"content", "x"}}), delta(base::Json::object(), "stop")});
  EXPECT_TRUE(std::holds_alternative<FinalResponse>(items.back()));

  // Neither: the reply was cut short.
  items = run({delta(base::Json{{"content", "x"}})});
  ASSERT_TRUE(std::holds_alternative<CompletionError>(items.back()));
  EXPECT_THAT(std::get<CompletionError>(items.back()).message, HasSubstr("ended before the reply was complete"));

  // A chunk that is not JSON.
  items = run({"{oops"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CompletionError>(items[0]));

  // Nothing after the final item, not even from finish().
  StreamAssembler a;
  std::vector<StreamItem> out;
  a.feed("[DONE]", out);
  a.feed(delta(base::Json{{"content", "late"}}), out);
  a.finish(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FinalResponse>(out[0]));
}

}  // namespace
}  // namespace llm
