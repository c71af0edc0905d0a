/*
 * Checks the stream assembler by feeding it hand-built chunk payloads and comparing the items it
 * appends. Small helpers build the payloads, run them through a fresh assembler into one shared
 * vector, and pick out items of one type. The first tests state expected items directly. The later
 * ones run the same payloads through the general reader and through the fast path, copied and in
 * place, and compare the runs as printed text. The order of payloads matters throughout, because
 * the assembler carries text, calls and reasoning from one chunk to the next and yields nothing
 * more after a final or error item.
 */
#include "llm/stream_assembler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/nested_json_test_support.h"

namespace llm {
namespace {

using ::testing::HasSubstr;

// Wraps `d` as the delta of a single choice with index 0. The finish reason is written as an
// explicit null unless one is given, so these chunks also exercise the null case. The model name
// is on each chunk built here, which lets a test check it without a separate payload.
std::string delta(const base::Json& d, const base::Json& finish = nullptr) {
  return base::to_compact(
      base::Json{{"model", "provider-model"},
                 {"choices", base::Json::array({base::Json{{"index", 0}, {"delta", d}, {"finish_reason", finish}}})}});
}

// An empty id or name leaves the key out altogether instead of sending an empty string, as in the
// later fragments of a call. The arguments key is always written, even when its text is empty.
std::string tool(int index, std::string id, std::string name, std::string args) {
  base::Json call{{"index", index}, {"function", {{"arguments", args}}}};
  if (!id.empty()) call["id"] = id;
  if (!name.empty()) call["function"]["name"] = name;
  return delta(base::Json{{"tool_calls", base::Json::array({call})}});
}

// Feeds the payloads in order to one assembler and then ends the body. finish() is called even
// after a "[DONE]" or an error, so a test that counts items also checks that finish() adds nothing
// to a stream that has already ended.
std::vector<StreamItem> run(const std::vector<std::string>& payloads, bool finish_body = true) {
  StreamAssembler a;
  std::vector<StreamItem> out;
  for (const auto& p : payloads) a.feed(p, out);
  if (finish_body) a.finish(out);
  return out;
}

// Copies out the items that hold a T, in stream order. T must be one of the alternatives of
// StreamItem, or std::get_if does not compile.
template <class T>
std::vector<T> items_of(const std::vector<StreamItem>& items) {
  std::vector<T> out;
  for (const auto& i : items) {
    // std::get_if gives null for an item of another type instead of throwing, so mixed items can
    // simply be passed over.
    if (const T* t = std::get_if<T>(&i)) out.push_back(*t);
  }
  return out;
}

TEST(StreamAssembler, TextAndTwoToolCallsInFragments) {
  // The arguments of call_a come as `{"pa`, `th":"a.t` and `xt"}`, with call_b opened before the
  // last one, so fragments must be joined by call and not by arrival: the result is
  // `{"path":"a.txt"}`. The usage chunk follows the finish reason and has neither choices nor a
  // model, so the finish reason must not close the reply early and the model must be kept from
  // earlier chunks.
  const auto items = run({
      delta(base::Json{{"role", "assistant"}, {"content", "Let me "}}),
      delta(base::Json{{"content", "look."}}),
      tool(0, "call_a", "read", R"({"pa)"),
      tool(0, "", "", R"(th":"a.t)"),
      tool(1, "call_b", "bash", ""),
      tool(0, "", "", R"(xt"})"),
      tool(1, "", "", R"({"cmd":"ls -la"})"),
      delta(base::Json::object(), "tool_calls"),
      base::to_compact(
          base::Json{{"choices", base::Json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}),
      "[DONE]",
  });

  const auto texts = items_of<TextChunk>(items);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text + texts[1].text, "Let me look.");

  const auto chunks = items_of<ToolCallChunk>(items);
  // One chunk item for each of the five tool payloads, including the one that opens call_b with
  // empty arguments.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].index, 0u);
  EXPECT_EQ(chunks[0].id, "call_a");
  EXPECT_EQ(chunks[0].name, "read");
  EXPECT_EQ(chunks[1].id, "");  // only where first seen
  EXPECT_EQ(chunks[2].index, 1u);
  EXPECT_EQ(chunks[2].name, "bash");

  // Completed calls come in the order the calls were opened, although call_a received its last
  // fragment after call_b had begun.
  const auto calls = items_of<ToolCallComplete>(items);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, make_tool_call("call_a", "read", R"({"path":"a.txt"})"));
  EXPECT_EQ(calls[1].call, make_tool_call("call_b", "bash", R"({"cmd":"ls -la"})"));

  ASSERT_TRUE(std::holds_alternative<FinalResponse>(items.back()));
  const auto& final_item = std::get<FinalResponse>(items.back());
  // The final message holds the text joined into one part, then the calls, equal to those already
  // yielded as complete items.
  EXPECT_EQ(final_item.message, (AssistantMessage{{TextPart{"Let me look."}, calls[0].call, calls[1].call}}));
  // Usage is filled by position: input, output, cached input, cache write, reasoning. Counts the
  // chunk does not give stay zero.
  EXPECT_EQ(final_item.usage, (Usage{120, 30, 0, 0, 0}));
  EXPECT_EQ(final_item.model, "provider-model");
  EXPECT_EQ(final_item.finish_reason, "tool_calls");
  // Both "[DONE]" and finish() could yield the final item, so this makes sure it comes once.
  EXPECT_EQ(items_of<FinalResponse>(items).size(), 1u);
}

TEST(StreamAssembler, CallsThatShareAnIndexAreToldApartById) {
  // Both calls arrive with wire index 0. The second has a new id, so it must open a call of its
  // own instead of adding its arguments to the first, which would give `{}{"x":1}`.
  const auto items = run({tool(0, "a", "one", "{}"), tool(0, "b", "two", R"({"x":1})"), "[DONE]"});
  const auto calls = items_of<ToolCallComplete>(items);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call.name, "one");
  EXPECT_EQ(calls[1].call.name, "two");
  // The index reported is the position of the call in the reply, here 1, and not the wire index,
  // which was 0 for both.
  EXPECT_EQ(calls[1].index, 1u);
}

TEST(StreamAssembler, ReasoningBlocksAndSignature) {
  // The second payload carries "thought" twice, as reasoning_content and inside a thinking block.
  // The text must count once, while the signature is still taken from the block. The last
  // reasoning text comes under the other key, `reasoning`, and after an answer has begun.
  const auto items = run({
      delta(base::Json{{"reasoning_content", "first "}}),
      delta(base::Json{
          {"reasoning_content", "thought"},
          {"thinking_blocks",
           base::Json::array({base::Json{{"type", "thinking"}, {"thinking", "thought"}, {"signature", "sig-1"}}})}}),
      delta(base::Json{{"content", "Answer."}}),
      delta(base::Json{{"reasoning", "second"}}),
      delta(base::Json::object(), "stop"),
      "[DONE]",
  });
  const auto chunks = items_of<ReasoningChunk>(items);
  // Three chunks, not four: the thinking block's copy of "thought" yields no chunk of its own.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].index, 0u);
  EXPECT_EQ(chunks[1].index, 0u);
  EXPECT_EQ(chunks[2].index, 1u);  // after text: a new block
  const auto blocks = items_of<ReasoningBlock>(items);
  ASSERT_EQ(blocks.size(), 2u);
  // The signature belongs to block 0, the one open when it arrived. Block 1 received none, so its
  // provider data stays null instead of becoming an empty object.
  EXPECT_EQ(blocks[0].reasoning, (ReasoningPart{"first thought", 0, base::Json{{"signature", "sig-1"}}}));
  EXPECT_EQ(blocks[1].reasoning, (ReasoningPart{"second", 1, nullptr}));
  const auto& message = std::get<FinalResponse>(items.back()).message;
  // The final message puts all the reasoning before the text, although "second" arrived after
  // "Answer.".
  EXPECT_EQ(message, (AssistantMessage{{blocks[0].reasoning, blocks[1].reasoning, TextPart{"Answer."}}}));
}

TEST(StreamAssembler, ThinkingBlocksAloneCarryTheText) {
  // With no reasoning_content beside it, the block's own text is the sole source and must be used.
  // The reply has no finish reason either, so "[DONE]" completes it.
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
  // The third and fourth numbers of each Usage are cache reads and cache writes. Reads may come
  // from prompt_tokens_details (64) or from cache_read_input_tokens (50); writes come from
  // cache_creation_input_tokens (30). A negative count reads as zero, so a prompt count of -1
  // gives 0, and null details count as absent.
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
  // The text before the error is still yielded. The later text, the "[DONE]" and the finish()
  // inside run() must add nothing, which leaves two items in all.
  const auto items = run({
      delta(base::Json{{"content", "par"}}),
      R"({"error":{"message":"litellm.RateLimitError: slow down","type":"rate_limit","code":"429"}})",
      delta(base::Json{{"content", "never"}}),
      "[DONE]",
  });
  ASSERT_EQ(items.size(), 2u);
  const auto* error = std::get_if<CompletionError>(&items[1]);
  ASSERT_NE(error, nullptr);
  // The status stays 0 even though the error object has the code "429"; that code shows up in the
  // message text instead, and the error's other members are kept in the body.
  EXPECT_EQ(error->status, 0);
  EXPECT_EQ(error->message, "model stream returned an error (code 429): litellm.RateLimitError: slow down");
  EXPECT_THAT(error->body, HasSubstr("rate_limit"));
}

TEST(StreamAssembler, ARepeatedKeyKeepsItsLastValueWhetherReadInPlaceOrCopied) {
  // In the second payload the choice with index 1 is skipped, while the one with
  // "index":2,"index":0 counts as 0 and its "!" is read. Taking the first index would lose that
  // text. The third payload has no index at all, and its finish reason still counts, so a missing
  // index means our choice.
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
      // Reserving after the copy matters, because a copied string need not keep spare capacity.
      // feed_in_place() relies on room past the end of the text, since simdjson may read beyond
      // the last byte while parsing.
      data.reserve(data.size() + 64);
      if (in_place) {
        a.feed_in_place(data, out);
      } else {
        a.feed(data, out);
      }
    }
    // None of the payloads is a "[DONE]", so the final item checked below comes from finish() and
    // rests on the finish reason "stop" having been seen.
    a.finish(out);
    std::vector<std::string> texts;
    for (const auto& chunk : items_of<TextChunk>(out)) texts.push_back(chunk.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"last", "!"}));
    ASSERT_TRUE(std::holds_alternative<FinalResponse>(out.back()));
    EXPECT_EQ(std::get<FinalResponse>(out.back()).model, "b");
    EXPECT_EQ(std::get<FinalResponse>(out.back()).finish_reason, "stop");
  }
}

// `items` is assigned anew for each way of ending, and each run() uses its own assembler, so
// nothing carries over between them.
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
  // The error has already ended the stream, so finish() must not add a second error about the
  // reply being cut short.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CompletionError>(items[0]));

  // Nothing after the final item, not even from finish().
  StreamAssembler a;
  std::vector<StreamItem> out;
  a.feed("[DONE]", out);
  a.feed(delta(base::Json{{"content", "late"}}), out);
  a.finish(out);
  // A "[DONE]" with nothing before it already makes a complete, if empty, reply. The later text is
  // dropped even though its chunk is well formed.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FinalResponse>(out[0]));
}

// Joins several lambdas into one overload set by inheriting from them and bringing in each call
// operator, so that std::visit picks a lambda by the type held. An alternative that none of the
// lambdas accepts does not compile, so a new item type has to be given its description here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas written in the braces, whose types have no names to
// spell out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Every field of every item, so that two runs compare one for one.
std::string describe(const AssistantPart& part) {
  // The raw text of a call's arguments is printed just when they are not held parsed. Two runs
  // that agree on the value but differ in whether it was parsed therefore still compare as
  // different.
  return std::visit(Overloaded{
                        [](const TextPart& p) { return "text " + p.text; },
                        [](const ToolCallPart& p) {
                          return "call " + p.id + " " + p.name + " " + p.arguments.value_text().str() + " raw " +
                                 (p.arguments.parsed() ? std::string("(none)") : p.arguments.text().str());
                        },
                        [](const ReasoningPart& p) {
                          // The provider data is written as JSON text, so a signature lost or
                          // altered by one reader shows up in the comparison.
                          return "reasoning " + std::to_string(p.index) + " " + p.text + " " +
                                 base::to_compact(p.provider_data);
                        },
                    },
                    part);
}

// A part inside an item is wrapped as an AssistantPart and printed by the overload above, so a
// completed call or reasoning block reads the same alone and within the final message.
std::string describe(const StreamItem& item) {
  return std::visit(
      Overloaded{
          [](const TextChunk& i) { return "TextChunk " + i.text; },
          [](const ReasoningChunk& i) { return "ReasoningChunk " + std::to_string(i.index) + " " + i.text; },
          [](const ReasoningBlock& i) { return "ReasoningBlock " + describe(AssistantPart{i.reasoning}); },
          [](const ToolCallChunk& i) {
            // The brackets mark where each string begins and ends: an empty id stays visible, and
            // text that moved from one field to the next changes the result.
            return "ToolCallChunk " + std::to_string(i.index) + " [" + i.id + "] [" + i.name + "] [" + i.arguments +
                   "]";
          },
          [](const ToolCallComplete& i) {
            return "ToolCallComplete " + std::to_string(i.index) + " " + describe(AssistantPart{i.call});
          },
          [](const FinalResponse& i) {
            std::string s = "FinalResponse model [" + i.model + "] finish [" + i.finish_reason + "] usage " +
                            std::to_string(i.usage.input_tokens) + "/" + std::to_string(i.usage.output_tokens) + "/" +
                            std::to_string(i.usage.cached_input_tokens) + "/" +
                            std::to_string(i.usage.cache_write_tokens) + "/" + std::to_string(i.usage.reasoning_tokens);
            for (const auto& part : i.message.content) s += " | " + describe(part);
            return s;
          },
          [](const CompletionError& i) {
            return "CompletionError " + std::to_string(i.status) + " [" + i.message + "] body " + i.body;
          },
      },
      item);
}

// The three ways a payload can be read. The two fast ones differ in whether feed() or
// feed_in_place() is called, and so in whether the caller's buffer must have spare room.
enum class Feeding { general, fast_copied, fast_in_place };

// Runs the payloads one way and gives one line of text per item. Strings let whole runs be
// compared with one EXPECT_EQ, and a failure prints readable items.
std::vector<std::string> run_with(Feeding feeding, const std::vector<std::string>& payloads) {
  StreamAssembler a = feeding == Feeding::general ? StreamAssembler::general_reader_only() : StreamAssembler();
  std::vector<StreamItem> out;
  for (const auto& p : payloads) {
    if (feeding == Feeding::fast_in_place) {
      std::string data = p;
      // The spare capacity must be made on this local copy, since the strings in `payloads`
      // promise none.
      data.reserve(data.size() + 64);
      a.feed_in_place(data, out);
    } else {
      a.feed(p, out);
    }
  }
  a.finish(out);
  std::vector<std::string> described;
  for (const auto& item : out) described.push_back(describe(item));
  return described;
}

// An index that does not fit in 64 signed bits is still a number: such a
// choice is not ours, and such a tool call index is not read as another one.
TEST(StreamAssembler, IndexesBeyondSignedSixtyFourBits) {
  // 18446744073709551615 is 2^64-1 and 9223372036854775808 is 2^63, one past the largest signed
  // value. Treating either as a missing index would make the choice ours and let "other" through.
  // In the third payload the oversized tool call index names no call of its own, so its `}` must
  // join call "a".
  const std::vector<std::string> payloads = {
      R"({"choices":[{"index":18446744073709551615,"delta":{"content":"other"}},{"index":9223372036854775808,"delta":{"content":"other"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"arguments":"}"}}]}}]})",
      "[DONE]",
  };
  for (bool general : {true, false}) {
    SCOPED_TRACE(general ? "general reader" : "fast path");
    StreamAssembler a = general ? StreamAssembler::general_reader_only() : StreamAssembler();
    std::vector<StreamItem> out;
    for (const auto& p : payloads) a.feed(p, out);
    EXPECT_TRUE(items_of<TextChunk>(out).empty());
    const auto calls = items_of<ToolCallComplete>(out);
    // The fragments `{` and `}` must end up in one call with the arguments `{}`. A second call
    // here would mean that the oversized index had opened a new one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, make_tool_call("a", "f", "{}"));
  }
}

// The fast path must give exactly what the general reader gives, and must
// leave to it whatever it refuses: every chunk below, between two plain
// ones, is read both ways and the items are compared one for one.
TEST(StreamAssembler, TheFastPathYieldsWhatTheGeneralReaderYields) {
  struct Case {
    const char* name;
    std::string chunk;
    // The general reader refuses the chunk: the stream fails on it.
    bool refused = false;
  };
  // The byte 0xff cannot occur in UTF-8. It is kept apart because a raw string literal does not
  // process `\x` escapes, so it has to be joined in by concatenation.
  const std::string bad_utf8 = "\xff";
  // A case gives no expected items: the general reader supplies them, and the case states just
  // whether that reader refuses the chunk. An error object sent by the server is not a refusal, so
  // those cases leave the flag false. Chunks with a NUL byte are joined from std::string pieces,
  // because building one from a plain C string would stop at the NUL.
  const std::vector<Case> cases = {
      // Duplicate keys at each level: the last one wins.
      {"duplicate model", R"({"model":"a","model":"b","choices":[]})"},
      {"duplicate choices", R"({"choices":[{"delta":{"content":"one"}}],"choices":[{"delta":{"content":"two"}}]})"},
      {"duplicate usage, last null", R"({"usage":{"prompt_tokens":9},"usage":null,"choices":[]})"},
      {"duplicate usage fields",
       R"({"usage":{"prompt_tokens":1,"prompt_tokens":2,"prompt_tokens_details":{"cached_tokens":5},)"
       R"("prompt_tokens_details":{"cached_tokens":6,"cached_tokens":7},"cache_read_input_tokens":3}})"},
      {"duplicate index in a choice", R"({"choices":[{"index":0,"index":1,"delta":{"content":"skipped"}}]})"},
      {"duplicate delta, last null", R"({"choices":[{"delta":{"content":"x"},"delta":null}]})"},
      {"duplicate delta, last wins whole",
       R"({"choices":[{"delta":{"content":"x","reasoning":"r"},"delta":{"content":"y"}}]})"},
      {"duplicate finish reason", R"({"choices":[{"delta":{},"finish_reason":"stop","finish_reason":null}]})"},
      {"duplicate content, last not a string", R"({"choices":[{"delta":{"content":"x","content":5}}]})"},
      {"duplicate reasoning keys",
       R"({"choices":[{"delta":{"reasoning_content":"a","reasoning_content":"","reasoning":"b"}}]})"},
      {"duplicate tool calls",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}],"tool_calls":[{"index":1,"id":"b"}]}}]})"},
      {"duplicate keys in a tool call",
       R"({"choices":[{"delta":{"tool_calls":[{"index":3,"index":0,"id":"a","id":"b","function":{"name":"x"},)"
       R"("function":{"name":"n","name":"m","arguments":"{\"a\"","arguments":"{}"}}]}}]})"},
      {"duplicate keys in a thinking block",
       R"({"choices":[{"delta":{"thinking_blocks":[{"thinking":"t","thinking":"u","signature":"s","signature":"z"}]}}]})"},
      // Keys and values with escapes.
      {"escaped keys", R"({"mod\u0065l":"m","\u0063hoices":[{"\u0069ndex":0,"d\u0065lta":{"\u0063ontent":"esc",)"
                       R"("tool\u005fcalls":[{"\u0069d":"c","function":{"n\u0061me":"f","\u0061rguments":"{}"}}]}}]})"},
      {"escaped values", R"({"choices":[{"delta":{"content":"a\nb\t\"q\" \\ \/ \u00fc \ud83d\ude00 \u0000 end"}}]})"},
      {"escaped key that only looks like ours", R"({"choices":[{"delta":{"content\u0020":"no"}}]})"},
      // Nulls and wrong types.
      {"null members",
       R"({"model":null,"usage":null,"error":null,"choices":[null,{"index":null,"delta":{"content":null,)"
       R"("tool_calls":null,"reasoning":null,"thinking_blocks":null},"finish_reason":null}]})"},
      {"choices not an array", R"({"choices":{"delta":{"content":"no"}}})"},
      {"delta not an object", R"({"choices":[{"delta":["content","no"]}]})"},
      {"choice elements not objects", R"({"choices":[1,"x",[],true,{"delta":{"content":"yes"}}]})"},
      {"choice index of other kinds",
       R"({"choices":[{"index":"0","delta":{"content":"a"}},{"index":0.0,"delta":{"content":"b"}},)"
       R"({"index":1.5,"delta":{"content":"c"}},{"index":-1,"delta":{"content":"d"}},)"
       R"({"index":18446744073709551615,"delta":{"content":"e"}},{"index":1e2,"delta":{"content":"f"}},)"
       R"({"index":-0,"delta":{"content":"g"}},{"index":true,"delta":{"content":"h"}}]})"},
      {"tool call fields of other kinds",
       R"({"choices":[{"delta":{"tool_calls":[{"index":"1","id":7,"function":{"name":[],"arguments":{}}},)"
       R"({"index":2.5,"id":"x"},{"index":-0,"id":"y"},{"index":-3,"function":"f"},1,null]}}]})"},
      {"content and reasoning of other kinds",
       R"({"choices":[{"delta":{"content":["x"],"reasoning_content":{},"reasoning":1,)"
       R"("thinking_blocks":[1,{"thinking":2,"signature":false}]}}],"model":7})"},
      {"finish reason of another kind", R"({"choices":[{"delta":{},"finish_reason":1}]})"},
      {"usage of other kinds",
       R"({"usage":{"prompt_tokens":"9","completion_tokens":1.0,"cache_creation_input_tokens":-4,)"
       R"("cache_read_input_tokens":18446744073709551615,"prompt_tokens_details":[],)"
       R"("completion_tokens_details":{"reasoning_tokens":-0}}})"},
      {"usage not an object", R"({"usage":[1],"choices":[]})"},
      // Errors in the stream.
      {"error object", R"({"error":{"message":"slow down","code":429,"type":"rate_limit"}})"},
      {"error text", R"({"error":"boom"})"},
      {"error of another kind", R"({"error":5})"},
      {"error, then a null error", R"({"error":{"message":"m"},"error":null,"choices":[{"delta":{"content":"ok"}}]})"},
      {"null error, then an error", R"({"error":null,"error":{"message":"late"},"choices":[]})"},
      // Usage, reasoning, thinking blocks and tool-call fragments.
      {"usage with details",
       R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":64},)"
       R"("completion_tokens_details":{"reasoning_tokens":7},"cache_creation_input_tokens":3}})"},
      {"reasoning with a thinking block",
       R"({"choices":[{"delta":{"reasoning_content":"r","thinking_blocks":[{"type":"thinking","thinking":"r","signature":"s"}]}}]})"},
      {"thinking block alone", R"({"choices":[{"delta":{"thinking_blocks":[{"thinking":"t"},{"signature":"s2"}]}}]})"},
      {"tool call fragments and a finish",
       R"({"choices":[{"delta":{"content":"c","tool_calls":[{"index":0,"id":"a","function":{"name":"read",)"
       R"("arguments":"{\"pa"}},{"index":0,"function":{"arguments":"th\":1}"}},{"id":"b","function":{"name":"w"}}]},)"
       R"("finish_reason":"tool_calls"}]})"},
      {"other choices",
       R"({"choices":[{"index":1,"delta":{"content":"no"},"finish_reason":"stop"},{"index":0,"delta":{"content":"yes"}}]})"},
      // Valid JSON that only the general reader takes.
      {"integer beyond 64 bits", R"({"x":123456789012345678901234567890,"choices":[]})"},
      {"nesting beyond the fast path's own limit (1024), within ours (512)",
       R"({"x":)" + std::string(511, '[') + std::string(511, ']') + R"(,"choices":[]})"},
      // Not JSON: refused by the general reader, wherever the fault lies.
      {"bad literal in a skipped member", R"({"x":tru,"choices":[]})", true},
      {"bad null", R"({"choices":[{"delta":{"content":nul}}]})", true},
      {"literal with a tail", R"({"x":falsey,"choices":[]})", true},
      {"leading zero", R"({"x":01,"choices":[]})", true},
      {"bare dot", R"({"x":1.,"choices":[]})", true},
      {"lone minus", R"({"x":-,"choices":[]})", true},
      {"plus sign", R"({"x":+1,"choices":[]})", true},
      {"empty exponent", R"({"x":1e,"choices":[]})", true},
      {"hex number", R"({"x":0x10,"choices":[]})", true},
      {"NaN", R"({"x":NaN,"choices":[]})", true},
      {"number beyond a double", R"({"x":1e400,"choices":[{"delta":{"content":"big"}}]})", true},
      {"text after the object", R"({"choices":[]} x)", true},
      {"brace after the object", R"({"choices":[]}})", true},
      {"two objects", R"({"choices":[]}{"choices":[]})", true},
      {"comma after the object", R"({"choices":[]},)", true},
      {"NUL after the object", std::string(R"({"choices":[]})") + '\0' + "x", true},
      {"array closed by a brace", R"({"choices":[}})", true},
      {"object closed by a bracket", R"({"choices":[{"delta":{}]]})", true},
      {"unclosed object", R"({"choices":[{"delta":{"content":"x"}}])", true},
      {"unclosed string", R"({"choices":[{"delta":{"content":"x}}]})", true},
      {"missing colon", R"({"model" "m","choices":[]})", true},
      {"missing comma", R"({"model":"m" "choices":[]})", true},
      {"trailing comma", R"({"choices":[],})", true},
      {"trailing comma in an array", R"({"choices":[{"delta":{}},]})", true},
      {"unquoted key", R"({model:"m","choices":[]})", true},
      {"single quotes", R"({'model':'m','choices':[]})", true},
      {"bad escape", R"({"x":"\q","choices":[]})", true},
      {"short unicode escape", R"({"x":"\u12","choices":[]})", true},
      {"bad hex digit", R"({"x":"\u12g4","choices":[]})", true},
      {"lone high surrogate", R"({"x":"\ud800","choices":[]})", true},
      {"lone low surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", true},
      {"high surrogate before a letter", R"({"x":"\ud800\u0041","choices":[]})", true},
      {"bad escape in a key", R"({"\x":1,"choices":[]})", true},
      {"bad escape in a wanted value", R"({"choices":[{"delta":{"content":"a\z"}}]})", true},
      {"invalid byte in a string", R"({"x":")" + bad_utf8 + R"(","choices":[]})", true},
      {"overlong encoding", "{\"x\":\"\xc0\xaf\",\"choices\":[]}", true},
      {"truncated sequence", "{\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\"}}]}", true},
      {"encoded surrogate", "{\"x\":\"\xed\xa0\x80\",\"choices\":[]}", true},
      {"beyond U+10FFFF", "{\"x\":\"\xf4\x90\x80\x80\",\"choices\":[]}", true},
      {"invalid byte outside strings", "{\"choices\":[]\xff}", true},
      {"raw control character in a string", "{\"x\":\"a\tb\",\"choices\":[]}", true},
      {"raw NUL in a string", std::string("{\"x\":\"a") + '\0' + "b\",\"choices\":[]}", true},
      {"empty", "", true},
      {"white space", " \n", true},
      {"an array", R"([{"choices":[]}])", true},
      {"a string", R"("choices")", true},
      {"a number", "1", true},
      {"null", "null", true},
  };
  // The plain chunks on either side show what the tested chunk leaves behind. If the fast path had
  // changed any state before handing the chunk over, its text would appear twice or the items
  // after it would differ.
  const std::string before = delta(base::Json{{"content", "before "}});
  const std::string after = delta(base::Json{{"content", " after"}}, "stop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> payloads = {before, c.chunk, after, "[DONE]"};
    const auto reference = run_with(Feeding::general, payloads);
    // The first item is the text "before ". The second is the first thing the tested chunk yields
    // or, if it yields nothing, the text " after". It must exist before it is indexed below.
    ASSERT_GE(reference.size(), 2u);
    // The message has to be checked as well as the type, because a chunk that carries an `error`
    // member also ends in a CompletionError though its JSON was accepted.
    const bool refused =
        reference[1].starts_with("CompletionError") && reference[1].find("not a JSON object") != std::string::npos;
    // Keeps the table honest: without this, readers that agreed on a wrong verdict would still
    // pass the two comparisons below.
    EXPECT_EQ(refused, c.refused) << reference[1];
    EXPECT_EQ(run_with(Feeding::fast_copied, payloads), reference);
    EXPECT_EQ(run_with(Feeding::fast_in_place, payloads), reference);
  }
}

// Argument text nested too deep is kept as the text it is and never parsed:
// the call is complete, its form says why it cannot run, and the reply goes
// on. 512 levels are still arguments.
TEST(StreamAssembler, ToolCallArgumentsNestedTooDeepStayText) {
  struct Case {
    std::size_t depth;
    bool objects;
    ToolArguments::Form form;
  };
  // 512 is the last depth that is parsed and 513 the first that is kept as text, for arrays and
  // objects alike. The far larger depths could exhaust the stack of anything that walked the
  // arguments recursively.
  const Case cases[] = {
      {512, false, ToolArguments::Form::Json},          {512, true, ToolArguments::Form::Json},
      {513, false, ToolArguments::Form::TooDeep},       {513, true, ToolArguments::Form::TooDeep},
      {100'000, false, ToolArguments::Form::TooDeep},   {100'000, true, ToolArguments::Form::TooDeep},
      {1'000'000, false, ToolArguments::Form::TooDeep}, {1'000'000, true, ToolArguments::Form::TooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.objects ? " objects" : " arrays"));
    const std::string text = testing::nested_json(c.depth, c.objects);
    for (bool general : {true, false}) {
      StreamAssembler a = general ? StreamAssembler::general_reader_only() : StreamAssembler();
      std::vector<StreamItem> out;
      // Split in two fragments, as a stream sends long arguments.
      a.feed(tool(0, "c1", "write", text.substr(0, text.size() / 2)), out);
      a.feed(tool(0, "", "", text.substr(text.size() / 2)), out);
      // Text sent after the deep call, followed by a normal finish, shows that the call did not
      // fail the stream.
      a.feed(delta(base::Json{{"content", "after"}}, "tool_calls"), out);
      a.feed("[DONE]", out);
      const auto calls = items_of<ToolCallComplete>(out);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].call.arguments.form(), c.form);
      // The whole text must survive the joining of the two halves, even when it is too deep to
      // parse.
      EXPECT_EQ(calls[0].call.arguments_text().size(), text.size());
      const auto finals = items_of<FinalResponse>(out);
      ASSERT_EQ(finals.size(), 1u);
      ASSERT_EQ(finals[0].message.tool_calls().size(), 1u);
      // The final reply shares the one text with the complete item.
      EXPECT_TRUE(finals[0].message.tool_calls()[0].arguments_text().same_buffer(calls[0].call.arguments_text()));
    }
  }
}

// A chunk whose own structure nests deeper than the fast path takes (1024
// levels, the chunk itself counted) fails the stream before the general
// reader builds it: an error member that deep would otherwise be written
// out recursively. Both readers agree on either side of the limit.
TEST(StreamAssembler, RefusesChunksNestedTooDeep) {
  // The chunk's outer object adds one level to each depth, so 1023 makes 1024 levels and is still
  // taken, while 1024 makes 1025 and is refused.
  for (const std::size_t depth : {1022u, 1023u, 1024u, 3000u, 100'000u, 1'000'000u}) {
    for (const bool in_error : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (in_error ? " in the error" : " in a skipped member"));
      const std::string chunk =
          std::string(in_error ? R"({"error":)" : R"({"x":)") + testing::nested_json(depth, true) + R"(,"choices":[]})";
      const std::vector<std::string> payloads = {delta(base::Json{{"content", "before"}}), chunk, "[DONE]"};
      const auto reference = run_with(Feeding::general, payloads);
      // Two items whatever the outcome: the text "before", then the depth error, the error sent in
      // the chunk, or, when the deep member is just skipped, the final reply brought on by
      // "[DONE]".
      ASSERT_EQ(reference.size(), 2u);
      const bool refused = depth + 1 > 1024;
      EXPECT_EQ(reference[1].find("model stream sent a chunk nested deeper than 1024 levels") != std::string::npos,
                refused)
          << reference[1];
      // Below the limit the second item depends on where the nesting sits: inside `error` it is
      // still a CompletionError, though not the one about depth, and under `x` it is the final
      // reply.
      if (!refused) {
        EXPECT_EQ(reference[1].starts_with("CompletionError"), in_error);
      }
      EXPECT_EQ(run_with(Feeding::fast_copied, payloads), reference);
      EXPECT_EQ(run_with(Feeding::fast_in_place, payloads), reference);
    }
  }
}

}  // namespace
}  // namespace llm
