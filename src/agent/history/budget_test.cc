/*
 * Checks the token estimates, the byte counts and the clear pass on synthetic histories whose
 * token totals are known exactly. The helpers build on each other: filler makes text of a chosen
 * token count, call and result wrap it into messages, and read_history strings those together and
 * pads them to a total. The clear tests then run a pass over such a history and compare it with a
 * copy taken before, or with a second run. Expected numbers are worked out by hand from a window
 * of 100,000 tokens, where the trigger lies at 60,000 and the target at 40,000. The tokenizer and
 * the compact JSON writer serve as references for the counts.
 */
#include "agent/history/budget.h"

#include <gtest/gtest.h>

#include "llm/prefix_probe.h"
#include "session/session.h"
#include "tokenizer/o200k.h"

namespace agent::history {
namespace {

using llm::AssistantMessage;
using llm::Message;
using llm::UserMessage;

// n tokens of o200k_base: " the" is one token and words never merge.
std::string filler(size_t n) {
  // Without this case a request for zero tokens would still return one word, and pad_to could not
  // hit a target that leaves no room for text.
  if (n == 0) return "";
  std::string out = "the";
  for (size_t i = 1; i < n; ++i) out += " the";
  return out;
}

Message call(const std::string& id, const std::string& name, base::Json args = {{"path", "f"}}) {
  return AssistantMessage{{llm::ToolCallPart{id, name, *llm::ToolArguments::of_value(args)}}};
}

Message result(const std::string& id, size_t tokens) {
  return UserMessage{{llm::ToolResultPart{id, {llm::TextPart{filler(tokens)}}}}};
}

// Appends a user message that brings the estimate to exactly `target`.
void pad_to(std::vector<Message>& messages, uint64_t target, uint64_t overhead = 0) {
  // The padding message costs kMessageTokens itself, so that is counted before the filler is
  // sized. With 100 tokens present and a target of 200, the filler gets 96.
  const uint64_t now = estimate_messages_tokens(messages) + overhead + kMessageTokens;
  // The subtraction below is unsigned and would wrap to a huge filler size if the history were
  // already past the target.
  ASSERT_LE(now, target);
  messages.push_back(llm::user_text(filler(target - now)));
  ASSERT_EQ(estimate_messages_tokens(messages) + overhead, target);
}

// Expects a user message whose first part is a tool result with at least one content part;
// std::get and at() throw on anything else.
bool is_cleared(const Message& m) {
  const auto& part = std::get<llm::ToolResultPart>(std::get<UserMessage>(m).content.at(0));
  const auto* text = std::get_if<llm::TextPart>(&part.content.at(0));
  return text != nullptr && text->text.starts_with(kClearedPrefix);
}

// `count` read calls with results of `tokens` each, then padding to `total`.
std::vector<Message> read_history(size_t count, size_t tokens, uint64_t total, const std::string& tool = "read") {
  // Fixes the layout the tests index by: the start text is message 0, call i is at 1 + 2 * i, its
  // result at 2 + 2 * i, and the padding comes last.
  std::vector<Message> messages{llm::user_text("start")};
  for (size_t i = 0; i < count; ++i) {
    messages.push_back(call("c" + std::to_string(i), tool));
    messages.push_back(result("c" + std::to_string(i), tokens));
  }
  pad_to(messages, total);
  return messages;
}

// The exact totals in the tests below hold only while this does.
TEST(Filler, IsOneTokenPerWord) { EXPECT_EQ(tokenizer::count_tokens(filler(1234)), 1234u); }

TEST(TextTokens, MemoisedCountsMatchTheTokenizer) {
  const std::string a = filler(1000);  // 3,999 bytes
  std::string b = a;
  b.replace(0, 3, "xyz");  // same length, other text
  const std::string c = std::string(3999, 'q');
  // The first round ends by emptying the memo, so the second has to count everything afresh and
  // reach the same numbers.
  for (int round = 0; round < 2; ++round) {
    // The first text is asked for again after one of equal length, so a count remembered by length
    // alone would show up here.
    for (const std::string* t : std::vector<const std::string*>{&a, &b, &c, &a})
      EXPECT_EQ(text_tokens(*t), tokenizer::count_tokens(*t)) << round;
    clear_token_memo();
  }
  EXPECT_EQ(text_tokens(""), 0u);
}

TEST(SerializedLen, MatchesTheCompactWriter) {
  // The cases cover what makes the written length differ from the raw text: escapes and control
  // characters, multi-byte characters, empty strings and lists, images given as data or by URL,
  // nested JSON, arguments that do not parse, and bytes that are not UTF-8.
  const std::vector<std::vector<Message>> cases = {
      {},
      {llm::SystemMessage{"sys \"quoted\" \\ tab\t nl\n ctl\x01 end"}},
      {llm::user_text("caf\xC3\xA9 \xF0\x9F\x98\x80"), llm::assistant_text("")},
      {UserMessage{{llm::TextPart{"a"}, llm::ImagePart{"image/png", "AAAA", ""},
                    llm::ImagePart{"", "", "https://x/y.png"}, llm::ImagePart{"image/jpeg", "", "https://x/z"},
                    llm::ToolResultPart{"c1",
                                        {llm::TextPart{"t"}, llm::JsonPart{{{"k", {1, 2.5, nullptr, "v\n"}}}},
                                         llm::ImagePart{"image/png", "QQ==", ""}}},
                    llm::ToolResultPart{"c2", {}}}}},
      {AssistantMessage{{llm::TextPart{"x"},
                         llm::ToolCallPart{"id", "read", *llm::ToolArguments::of_value({{"path", "\xE2\x82\xAC"}})},
                         llm::make_tool_call("id2", "bash", "{not json"),
                         llm::ReasoningPart{"why", 12, {{"sig", "abc"}}}, llm::ReasoningPart{"r", 0, nullptr}}},
       AssistantMessage{}},
      {llm::user_text("bad utf8 \xFF\xFE here")},
  };
  for (const auto& messages : cases) {
    auto len = serialized_len(messages);
    ASSERT_TRUE(len.has_value());
    // The writer is the reference, so a change to its escaping or its fields has to be matched in
    // the counter.
    EXPECT_EQ(*len, base::to_compact(llm::to_json(messages)).size()) << base::to_compact(llm::to_json(messages));
  }
}

TEST(TokenEstimate, PerPartRules) {
  const std::string ten = filler(10);
  EXPECT_EQ(estimate_message_tokens(UserMessage{{llm::ImagePart{"image/png", "AAAA", ""}, llm::TextPart{ten}}}),
            4u + 1500u + 10u);
  EXPECT_EQ(estimate_message_tokens(UserMessage{}), 4u);
  EXPECT_EQ(estimate_message_tokens(llm::SystemMessage{ten}), 14u);
  // The four message tokens are charged once, with nothing extra for the tool result around its
  // parts. The empty JSON array counts as its compact text, one token.
  EXPECT_EQ(estimate_message_tokens(UserMessage{{llm::ToolResultPart{
                "c", {llm::TextPart{ten}, llm::ImagePart{"image/png", "A", ""}, llm::JsonPart{base::Json::array()}}}}}),
            4u + 10u + 1500u + 1u);
  // The name and the compact arguments are counted separately and then added; the call id adds
  // nothing.
  const auto tool_call = call("c", "read", {{"path", "a"}});
  EXPECT_EQ(estimate_message_tokens(tool_call),
            4u + tokenizer::count_tokens("read") + tokenizer::count_tokens(R"({"path":"a"})"));
}

TEST(ByteChecks, EmptyListAndPreCheck) {
  EXPECT_EQ(serialized_len({}).value(), 2u);
  // An empty list is written as two bytes. 60 % of a window of 4 is 2.4, which two bytes do not
  // pass, while 60 % of 3 is 1.8, which they do.
  for (uint64_t window : {4u, 5u, 100u, 100000u}) EXPECT_FALSE(may_reach_clear_trigger({}, "", window)) << window;
  EXPECT_TRUE(may_reach_clear_trigger({}, "", 3));
  const std::vector<Message> history{llm::user_text(filler(100))};
  const uint64_t bytes = serialized_len(history).value();
  // Bytes alone within the limit: false, whatever the tokens.
  EXPECT_FALSE(request_exceeds(history, "", bytes));
  // Bytes over, tokens under: tokens decide.
  EXPECT_FALSE(request_exceeds(history, "", 104));
  // The history holds 100 text tokens plus 4 for the message. The limit itself is still allowed,
  // so 104 passes and 103 does not; five tokens of overhead move that edge to 109.
  EXPECT_TRUE(request_exceeds(history, "", 103));
  EXPECT_TRUE(request_exceeds(history, filler(5), 108));
  EXPECT_FALSE(request_exceeds(history, filler(5), 109));
}

TEST(ClearPass, TriggerTargetAndLeastSaving) {
  struct Case {
    const char* name;
    size_t results;
    size_t tokens_each;
    uint64_t total;
    bool clears;
  };
  // The trigger is strict, so exactly 60,000 leaves the history alone. In the last case twelve
  // results lie outside the newest eight and could free at most 1,200 tokens, far less than a
  // tenth.
  const std::vector<Case> cases = {
      {"under 60 %", 20, 2500, 59000, false},
      {"at 60 %", 20, 2500, 60000, false},
      {"over 60 %", 20, 2500, 61000, true},
      {"saving under 10 %", 20, 100, 61000, false},
  };
  for (const Case& c : cases) {
    auto messages = read_history(c.results, c.tokens_each, c.total);
    const auto before = messages;
    ClearedSet cleared;
    clear_pass(messages, cleared, ClearBudget{100000, 0});
    if (!c.clears) {
      EXPECT_EQ(messages, before) << c.name;
      EXPECT_TRUE(cleared.empty()) << c.name;
      continue;
    }
    // The oldest results go first, until the estimate is at 40 % or below;
    // one fewer would not have reached it.
    size_t n = 0;
    while (n < c.results && cleared.contains("c" + std::to_string(n))) ++n;
    // The loop above counts an unbroken run from c0, so an equal size proves that no later result
    // was cleared out of turn.
    EXPECT_EQ(cleared.size(), n) << c.name;
    ASSERT_GT(n, 0u) << c.name;
    const uint64_t after = estimate_messages_tokens(messages);
    EXPECT_LE(after, 40000u) << c.name;
    // Message 2 * n is the result of call n - 1, the last one cleared. Putting its saving back
    // must lift the estimate above the target again.
    const uint64_t last_saving = estimate_message_tokens(before[2 * n]) - estimate_message_tokens(messages[2 * n]);
    EXPECT_GT(after + last_saving, 40000u) << c.name;
    for (size_t i = 0; i < c.results; ++i) EXPECT_EQ(is_cleared(messages[2 + 2 * i]), i < n) << c.name << " " << i;
  }
}

TEST(ClearPass, KeepsTheNewestAndTheToolsThatDoNotOnlyRead) {
  // Nine huge results: only the oldest is outside the 8 newest.
  auto messages = read_history(9, 10500, 99000);
  ClearedSet cleared;
  clear_pass(messages, cleared, ClearBudget{100000, 0});
  // Clearing c0 alone leaves the history far above 40,000, so the newest eight stay even when the
  // target cannot be reached.
  EXPECT_EQ(cleared, (ClearedSet{"c0"}));

  // Sizes match the "over 60 %" case above, so the tool name alone decides that nothing is
  // cleared.
  for (const char* tool : {"edit", "write", "todo"}) {
    auto edits = read_history(20, 2500, 61000, tool);
    const auto before = edits;
    ClearedSet none;
    clear_pass(edits, none, ClearBudget{100000, 0});
    EXPECT_EQ(edits, before) << tool;
  }

  // A result whose call is not among the assistant messages stays.
  std::vector<Message> orphan{result("lost", 30000)};
  for (int i = 0; i < 9; ++i) orphan.push_back(llm::user_text("x"));
  // The total is over the trigger and the result holds 30,000 tokens, so neither the 60 % nor the
  // 10 % rule accounts for it staying.
  pad_to(orphan, 70000);
  const auto orphan_before = orphan;
  ClearedSet none;
  clear_pass(orphan, none, ClearBudget{100000, 0});
  EXPECT_EQ(orphan, orphan_before);
}

TEST(ClearPass, ReappliesRecordedClearingsAndIsIdempotent) {
  auto messages = read_history(12, 100, 2000);
  // c11 is among the 8 newest and the history is far under budget, yet a
  // recorded clearing is applied again, also without a budget.
  ClearedSet cleared{"c11"};
  auto without_budget = messages;
  clear_pass(without_budget, cleared, std::nullopt);
  EXPECT_TRUE(is_cleared(without_budget[2 + 2 * 11]));
  EXPECT_FALSE(is_cleared(without_budget[2]));
  clear_pass(messages, cleared, ClearBudget{100000, 0});
  EXPECT_EQ(messages, without_budget);

  auto big = read_history(20, 2500, 61000);
  ClearedSet set;
  clear_pass(big, set, ClearBudget{100000, 0});
  const auto once = big;
  const auto set_once = set;
  // The first pass brought the history to 40 % or below, so this one only re-applies recorded ids
  // and must leave existing placeholders as they are.
  clear_pass(big, set, ClearBudget{100000, 0});
  EXPECT_EQ(big, once);
  EXPECT_EQ(set, set_once);
}

TEST(ClearPass, PlaceholderNamesTheCall) {
  const std::string quote = "\"";
  // The JSON around the value takes 8 bytes, so 200 bytes means 192 letters. A size below 8 would
  // wrap.
  auto args_of = [](size_t bytes) {
    // {"q":"xxx..."} of exactly `bytes` bytes.
    return base::Json{{"q", std::string(bytes - 8, 'x')}};
  };
  struct Case {
    size_t arg_bytes;
    bool cut;
  };
  for (const Case c : {Case{200, false}, Case{300, true}}) {
    const base::Json args = args_of(c.arg_bytes);
    ASSERT_EQ(base::to_compact(args).size(), c.arg_bytes);
    std::vector<Message> messages{call("c0", "grep", args), result("c0", 50)};
    // Recording the id beforehand forces the clearing of a small, recent result that no budget
    // would touch.
    ClearedSet cleared{"c0"};
    clear_pass(messages, cleared, std::nullopt);
    const auto& part = std::get<llm::ToolResultPart>(std::get<UserMessage>(messages[1]).content.at(0));
    EXPECT_EQ(part.call_id, "c0");
    // Arguments of exactly 200 bytes are shown whole; longer ones keep their first 200 bytes,
    // followed by an ellipsis.
    const std::string shown = c.cut ? base::to_compact(args).substr(0, 200) + "\xE2\x80\xA6" : base::to_compact(args);
    EXPECT_EQ(std::get<llm::TextPart>(part.content.at(0)).text,
              "[tool result cleared to save context \xE2\x80\x94 grep " + shown +
                  ". If you still need it and the call only reads data, call it again.]");
  }
}

TEST(ClearPass, TheRequestWideSetClearsAlike) {
  auto plain = read_history(20, 2500, 61000);
  auto shared = plain;
  ClearedSet set;
  // Declared const, yet the pass adds ids to it through a const reference.
  const llm::ClearedToolCalls request_wide;
  clear_request_tool_results(plain, "", 100000, set);
  clear_request_tool_results(shared, "", 100000, request_wide);
  EXPECT_EQ(shared, plain);
  ASSERT_FALSE(set.empty());
  // Equal sizes together with the membership checks below prove that both sets hold the same ids.
  EXPECT_EQ(request_wide.size(), set.size());
  for (const auto& id : set) EXPECT_TRUE(request_wide.contains(id)) << id;
  // A fresh history under budget still gets the recorded clearings.
  auto again = read_history(20, 1000, 30000);
  auto again_plain = again;
  clear_pass(again, request_wide, std::nullopt);
  clear_pass(again_plain, set, std::nullopt);
  EXPECT_EQ(again, again_plain);
}

TEST(LiveRequest, ByteCheckSkipsUntilSomethingWasCleared) {
  auto messages = read_history(20, 2500, 61000);
  const auto before = messages;
  ClearedSet cleared;
  // A window so large that the bytes stay under 60 %: nothing is tokenised or changed.
  clear_request_tool_results(messages, "", 10'000'000, cleared);
  EXPECT_EQ(messages, before);
  clear_request_tool_results(messages, filler(1000), 100000, cleared);
  EXPECT_FALSE(cleared.empty());
  // The overhead text counts towards the target, so the messages themselves have to come down to
  // 39,000.
  EXPECT_LE(estimate_messages_tokens(messages) + 1000, 40000u);
}

TEST(MeasuredOverhead, FromTheProviderCount) {
  std::vector<Message> run{llm::user_text(filler(100)), llm::assistant_text(filler(50))};
  // A count of zero means nothing was measured, which is kept apart from a measured overhead of
  // zero.
  EXPECT_EQ(measured_overhead_tokens(0, run, {}), std::nullopt);
  // The count is below the 104 tokens estimated for the first message, so the result stops at zero
  // instead of wrapping.
  EXPECT_EQ(measured_overhead_tokens(50, run, {}), 0u);
  // The final reply is not part of the last request.
  EXPECT_EQ(measured_overhead_tokens(1104, run, {}), 1000u);
}

TEST(TranscriptEstimate, CountsSummaryAndLeavesTheSessionSetAlone) {
  session::Session s;
  // Serves as the context window here. Uncleared, the estimate would be 61,500, so the bound of
  // 40,500 shows that a clear pass ran on the copy.
  s.clear_budget = 100000;
  s.set_loaded_summary(filler(500));
  auto messages = read_history(20, 2500, 61000);
  const uint64_t estimate = estimate_transcript_tokens(s, messages);
  EXPECT_LE(estimate, 500u + 40000u);
  // More than the summary's own 500 tokens shows that the messages were counted too.
  EXPECT_GT(estimate, 500u);
  EXPECT_TRUE(s.cleared_tool_calls.with([](const ClearedSet& set) { return set.empty(); }));
}

}  // namespace
}  // namespace agent::history
