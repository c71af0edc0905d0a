// Which steps become stored tool exchanges, under which ids, with which
// status and output.
#include "runner/tool_exchanges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

// Builds a tool-call step from borrowed text, copying each part so the step owns its strings.
run_steps::Step tool(std::string_view name, std::string_view arguments, std::string_view content) {
  run_steps::Step s;
  s.set_type(std::string(run_steps::kToolCall));
  s.set_name(std::string(name));
  s.set_arguments(std::string(arguments));
  s.set_content(std::string(content));
  return s;
}
// A step of another type, used to show that messages are passed over but still take up an index in
// the step list.
run_steps::Step message(std::string_view content) {
  run_steps::Step s;
  s.set_type(std::string(run_steps::kMessage));
  s.set_content(std::string(content));
  return s;
}

// Flattens each exchange to "index call result", so one string comparison covers the step index,
// both rows and the order of their JSON keys. The arguments_invalid and carries_output flags are
// not part of it and need checks of their own.
std::vector<std::string> rows(const std::vector<PlannedExchange>& planned) {
  std::vector<std::string> out;
  for (const auto& p : planned) out.push_back(std::to_string(p.step_index) + " " + p.rows.call + " " + p.rows.result);
  return out;
}

// Runs one step list through the combinations of paused index, paused id and first step, comparing
// whole rows so that a change in id, status, output or key order shows up.
TEST(ToolExchanges, IdsStatusAndOutputs) {
  // Steps 0, 3 and 4 are stored and get the numbers 0, 1 and 2. The message and the load_skill
  // call use up a step index but no number, which is why step 3 appears as rf1 or pf1 below. The
  // spaces around load_skill check that padding does not get a call past the filter.
  const run_steps::Steps steps = {
      tool("read", R"({"path":"a"})", "A"),  // 0
      message("between"),                    // 1
      tool(" load_skill ", "{}", "body"),    // 2: never stored
      tool("ask", R"({"q":1})", ""),         // 3
      tool("bash", "not json", ""),          // 4
  };
  struct Case {
    const char* name;
    std::optional<size_t> paused_index;
    std::optional<std::string> paused_id;
    size_t first_step;
    std::vector<std::string> want;
  };
  // Ids, statuses and outputs follow from the paused id: absent gives rf ids and empty outputs,
  // present gives pf ids and the not-run text for calls without content. The paused index matters
  // only when that id is not empty. A call that takes the real id still uses up its number, so
  // with step 3 paused the next call is pf2, not pf1.
  const std::vector<Case> cases = {
      {"no pause: rf ids, missing results stored empty",
       {},
       {},
       0,
       {R"(0 {"tool_call_id":"rf0-0a1b2c3d","tool_name":"read","arguments":{"path":"a"}} {"tool_call_id":"rf0-0a1b2c3d","status":"complete","output":"A"})",
        R"(3 {"tool_call_id":"rf1-0a1b2c3d","tool_name":"ask","arguments":{"q":1}} {"tool_call_id":"rf1-0a1b2c3d","status":"complete","output":""})",
        R"(4 {"tool_call_id":"rf2-0a1b2c3d","tool_name":"bash","arguments":{}} {"tool_call_id":"rf2-0a1b2c3d","status":"complete","output":""})"}},
      {"paused index known: that call keeps the real id, others pf and the refusal",
       3,
       "call_ask",
       0,
       {R"(0 {"tool_call_id":"pf0-0a1b2c3d","tool_name":"read","arguments":{"path":"a"}} {"tool_call_id":"pf0-0a1b2c3d","status":"complete","output":"A"})",
        R"(3 {"tool_call_id":"call_ask","tool_name":"ask","arguments":{"q":1}} {"tool_call_id":"call_ask","status":"paused","output":"awaiting approval"})",
        R"(4 {"tool_call_id":"pf2-0a1b2c3d","tool_name":"bash","arguments":{}} {"tool_call_id":"pf2-0a1b2c3d","status":"complete","output":")" +
            std::string(kNotRunText) + R"("})"}},
      {"paused index not a tool call: the last call is the paused one",
       1,
       "p1",
       0,
       {R"(0 {"tool_call_id":"pf0-0a1b2c3d","tool_name":"read","arguments":{"path":"a"}} {"tool_call_id":"pf0-0a1b2c3d","status":"complete","output":"A"})",
        R"(3 {"tool_call_id":"pf1-0a1b2c3d","tool_name":"ask","arguments":{"q":1}} {"tool_call_id":"pf1-0a1b2c3d","status":"complete","output":")" +
            std::string(kNotRunText) + R"("})",
        R"(4 {"tool_call_id":"p1","tool_name":"bash","arguments":{}} {"tool_call_id":"p1","status":"paused","output":"awaiting approval"})"}},
      {"empty paused id: nothing paused, pf ids, refusal for missing results",
       {},
       "",
       0,
       {R"(0 {"tool_call_id":"pf0-0a1b2c3d","tool_name":"read","arguments":{"path":"a"}} {"tool_call_id":"pf0-0a1b2c3d","status":"complete","output":"A"})",
        R"(3 {"tool_call_id":"pf1-0a1b2c3d","tool_name":"ask","arguments":{"q":1}} {"tool_call_id":"pf1-0a1b2c3d","status":"complete","output":")" +
            std::string(kNotRunText) + R"("})",
        R"(4 {"tool_call_id":"pf2-0a1b2c3d","tool_name":"bash","arguments":{}} {"tool_call_id":"pf2-0a1b2c3d","status":"complete","output":")" +
            std::string(kNotRunText) + R"("})"}},
      {"a resumed run stores only the calls after its seed, numbered as in the whole run",
       {},
       {},
       4,
       {R"(4 {"tool_call_id":"rf2-0a1b2c3d","tool_name":"bash","arguments":{}} {"tool_call_id":"rf2-0a1b2c3d","status":"complete","output":""})"}},
  };
  // The dash in the assistant id is there to be removed: every synthetic id above ends in
  // 0a1b2c3d.
  for (const Case& c : cases) {
    EXPECT_EQ(rows(plan_tool_exchanges(steps, "0a1b-2c3d", c.paused_index, c.paused_id, c.first_step)), c.want)
        << c.name;
  }
  // With no stored call there is no last call to fall back on, so the plan must return before it
  // looks for one.
  EXPECT_TRUE(plan_tool_exchanges({message("m"), tool("load_skill", "{}", "")}, "a", {}, {}).empty());
}

// Only text that fails to parse is replaced by {}. An array parses, so it is stored unchanged and
// not flagged as invalid.
TEST(ToolExchanges, ArgumentsThatAreJsonButNoObjectStayAsTheyAre) {
  auto planned = plan_tool_exchanges({tool("x", "[1,2]", "r")}, "a", {}, {});
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].rows.call, R"({"tool_call_id":"rf0-a","tool_name":"x","arguments":[1,2]})");
  EXPECT_FALSE(planned[0].arguments_invalid);
}

// A stored step's arguments (a resumed run's steps come back from the
// manager) nested deeper than a call may be are stored as {} like any other
// unreadable arguments, never built into a tree and written out again.
TEST(ToolExchanges, ArgumentsNestedTooDeepAreStoredAsAnEmptyObject) {
  // Balanced brackets make both texts well-formed JSON, so depth alone decides the outcome:
  // 100,000 levels are refused and 512 are accepted.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string at_limit = std::string(512, '[') + std::string(512, ']');
  // Both calls go through one plan, which also shows that refused arguments do not stop the calls
  // after them or disturb their numbering.
  auto planned = plan_tool_exchanges({tool("x", deep, "r"), tool("y", at_limit, "r")}, "a", {}, {});
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].rows.call, R"({"tool_call_id":"rf0-a","tool_name":"x","arguments":{}})");
  EXPECT_TRUE(planned[0].arguments_invalid);
  // The accepted text comes back byte for byte, so 512 levels survive both the parsing and the
  // writing out.
  EXPECT_EQ(planned[1].rows.call, R"({"tool_call_id":"rf1-a","tool_name":"y","arguments":)" + at_limit + "}");
  EXPECT_FALSE(planned[1].arguments_invalid);
}

// The limit applies to the text kept, not to the whole result: the note is added after the cut, so
// a truncated output can be longer than the limit.
TEST(ToolExchanges, LongOutputsAreCutWithTheRerunNote) {
  // An output of exactly the limit is kept whole and gets no note; 65536 is also the default
  // limit.
  EXPECT_EQ(truncate_tool_output(std::string(65536, 'a')), std::string(65536, 'a'));
  EXPECT_EQ(truncate_tool_output(std::string(70000, 'a')),
            std::string(65536, 'a') +
                "\n\u2026[tool result truncated 70000 \u2192 65536 chars; re-run the tool for the rest]");
  // The limit falls inside "é": the cut moves back; the note still names the limit.
  EXPECT_EQ(truncate_tool_output("ab\xC3\xA9", 3),
            "ab\n\u2026[tool result truncated 4 \u2192 3 chars; re-run the tool for the rest]");
  // A limit of zero keeps none of the text, but the note still reports the 3 bytes that were
  // there.
  EXPECT_EQ(truncate_tool_output("abc", 0),
            "\n\u2026[tool result truncated 3 \u2192 0 chars; re-run the tool for the rest]");
}

}  // namespace
}  // namespace runner
