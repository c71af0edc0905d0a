// The step-list rules, each as a table of small lists written as
// "type[name]:content" lines.
#include "runner/run_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace runner::run_steps {
namespace {

// Name comes last with a default, because message and thought steps have none.
Step step(std::string_view type, std::string_view content, std::string_view name = "") {
  Step s;
  s.set_type(std::string(type));
  s.set_name(std::string(name));
  s.set_content(std::string(content));
  return s;
}
Step tool(std::string_view name, std::string_view content) { return step(kToolCall, content, name); }

// The bracket is left out for an empty name, as in "message:Hello" against "tool_call[read]:x".
// Arguments are not rendered, so tests that care about them read the field directly.
std::vector<std::string> render(const Steps& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) {
    std::string line = s.type();
    if (!s.name().empty()) line += "[" + s.name() + "]";
    out.push_back(line + ":" + s.content());
  }
  return out;
}

// One edit rule: the list before, the edit, and the rendered list after it.
struct Case {
  const char* name;
  Steps start;
  // A function rather than a single call, because some rules show only over several edits in a
  // row.
  std::function<void(Steps&)> apply;
  std::vector<std::string> want;
};

TEST(RunSteps, EditRules) {
  const std::vector<Case> cases = {
      {"message trimmed into an empty list",
       {},
       [](Steps& s) { push_message_step(s, "  Hello \n"); },
       {"message:Hello"}},
      {"message extends the last message with a line feed",
       {step(kMessage, "Hello")},
       [](Steps& s) { push_message_step(s, "World"); },
       {"message:Hello\nWorld"}},
      {"blank message changes nothing",
       {step(kMessage, "Hello")},
       [](Steps& s) { push_message_step(s, " \t"); },
       {"message:Hello"}},
      {"message after a tool call starts a new step",
       {tool("read", "x")},
       [](Steps& s) { push_message_step(s, "next"); },
       {"tool_call[read]:x", "message:next"}},
      {"reasoning pieces join with no separator",
       {},
       [](Steps& s) {
         // Two separate calls are needed: the first creates the thought step and the second must
         // extend it.
         push_reasoning_step(s, "a");
         push_reasoning_step(s, "b");
       },
       {"thought:ab"}},
      {"a blank reasoning piece still counts",
       {step(kMessage, "m")},
       [](Steps& s) { push_reasoning_step(s, " "); },
       {"message:m", "thought: "}},
      {"an empty reasoning piece does not",
       {step(kMessage, "m")},
       [](Steps& s) { push_reasoning_step(s, ""); },
       {"message:m"}},
      {"a thought between two flushes splits the text",
       {},
       [](Steps& s) {
         std::string seg = "one";
         // The first flush creates the message; the check after it proves that the caller can
         // reuse the buffer without clearing it.
         flush_text_segment(s, seg);
         EXPECT_TRUE(seg.empty());
         // This step is what keeps "one" and "two" apart. Without it the second flush would extend
         // the first message to "one\ntwo".
         push_reasoning_step(s, "think");
         seg = "two";
         flush_text_segment(s, seg);
       },
       {"message:one", "thought:think", "message:two"}},
      {"final text the last message ends with adds nothing",
       {step(kMessage, "line one\nline two")},
       [](Steps& s) { push_final_message_step(s, " line two "); },
       {"message:line one\nline two"}},
      {"final text after a tool call adds a message",
       {tool("read", "x")},
       [](Steps& s) { push_final_message_step(s, "line two"); },
       {"tool_call[read]:x", "message:line two"}},
      {"final text that differs is a new step, never merged",
       {step(kMessage, "streamed")},
       [](Steps& s) { push_final_message_step(s, "other"); },
       {"message:streamed", "message:other"}},
      {"result by index of a message step changes nothing",
       {tool("a", ""), step(kMessage, "m")},
       [](Steps& s) { set_tool_step_content(s, 1, "r"); },
       {"tool_call[a]:", "message:m"}},
      {"result by index past the end changes nothing",
       {tool("a", "")},
       [](Steps& s) { set_tool_step_content(s, 5, "r"); },
       {"tool_call[a]:"}},
      {"result without index fills the last tool call even when it has content",
       {tool("a", ""), tool("b", "old"), step(kMessage, "m")},
       [](Steps& s) { set_tool_step_content(s, {}, " r "); },
       {"tool_call[a]:", "tool_call[b]: r ", "message:m"}},
      {"result without any tool call is dropped",
       {step(kMessage, "m")},
       [](Steps& s) { set_tool_step_content(s, {}, "r"); },
       {"message:m"}},
      {"fill gives a trailing blank tool call the text",
       {tool("ask", " ")},
       [](Steps& s) { fill_last_empty_tool_content(s, " yes "); },
       {"tool_call[ask]: yes "}},
      {"fill ignores a blank text and a filled call",
       {tool("ask", "done")},
       [](Steps& s) {
         // Two reasons to do nothing, one per call: here the text is blank, while in the next call
         // the text is fine but the step already has content. Because the call is filled, the
         // first one would also stop at that check.
         fill_last_empty_tool_content(s, "  ");
         fill_last_empty_tool_content(s, "x");
       },
       {"tool_call[ask]:done"}},
      {"interrupted marks only empty tool calls within the list",
       {tool("a", ""), tool("b", " "), step(kMessage, "")},
       [](Steps& s) {
         // One id for each outcome: index 0 is an empty call and gets the text, 1 holds a blank
         // and is left alone, 2 is a message step, and 9 lies past the end of the three-step list
         // and must be skipped without being read.
         mark_interrupted_tools(s, {{"1", 0}, {"2", 1}, {"3", 2}, {"4", 9}});
       },
       {"tool_call[a]:" + std::string(kInterruptedText), "tool_call[b]: ", "message:"}},
  };
  for (const Case& c : cases) {
    // The table is const, so each case edits its own copy of the starting list.
    Steps steps = c.start;
    c.apply(steps);
    // The case name is printed on failure, since every case shares this one line.
    EXPECT_EQ(render(steps), c.want) << c.name;
  }
}

TEST(RunSteps, StoredFormLeavesOutSkillsAndTrailingPendingCall) {
  // Separate from Case because steps_for_persist returns a new list instead of editing the one it
  // is given.
  struct PersistCase {
    const char* name;
    Steps steps;
    bool keep_pending;
    std::vector<std::string> want;
  };
  // The load_skill case lists the steps in a telling order: once both skill steps are filtered
  // out, the empty bash call becomes the last one and is dropped too, which leaves nothing.
  // Checking for the trailing call before filtering would have kept it.
  const std::vector<PersistCase> cases = {
      {"trailing blank call dropped", {step(kMessage, "m"), tool("bash", " ")}, false, {"message:m"}},
      {"trailing blank call kept when pending kept",
       {step(kMessage, "m"), tool("bash", "")},
       true,
       {"message:m", "tool_call[bash]:"}},
      {"blank call in the middle kept",
       {tool("bash", ""), step(kMessage, "m")},
       false,
       {"tool_call[bash]:", "message:m"}},
      {"load_skill steps (blanks around) never stored nor trailing",
       {tool("bash", ""), tool(" load_skill ", "body"), tool("load_skill", "")},
       false,
       {}},
      {"only load_skill steps leave nothing", {tool("load_skill", "")}, true, {}},
  };
  for (const PersistCase& c : cases) {
    // Copied before the call, so the second expectation can show that the live list is untouched
    // by storing it; a run may go on editing its list afterwards.
    const Steps before = c.steps;
    EXPECT_EQ(render(steps_for_persist(c.steps, c.keep_pending)), c.want) << c.name;
    EXPECT_EQ(render(c.steps), render(before)) << c.name << ": input changed";
  }
}

// Arguments and content are cut separately, so one step carries an oversized text in each field.
TEST(RunSteps, StoredTextsAreCutOnACharacterBoundary) {
  Step big = tool("write", "");
  // One byte over the limit, all ASCII: the cut lands exactly on the limit and one byte is
  // reported.
  big.set_arguments(std::string(kStoredTextLimit + 1, 'a'));
  // "é" is two bytes; with one byte of padding the limit falls inside it.
  std::string content = std::string(kStoredTextLimit - 1, 'b') + "\xC3\xA9" + "tail";
  // The size is 65535 + 2 + 4 = 65541 bytes. Byte 65536 is the first half of the two-byte
  // character, so the cut steps back to 65535 and 6 bytes are reported, not 5.
  big.set_content(content);
  Steps stored = steps_for_persist({big}, true);
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].arguments(), std::string(kStoredTextLimit, 'a') + "\n...[truncated 1 chars]");
  EXPECT_EQ(stored[0].content(), std::string(kStoredTextLimit - 1, 'b') + "\n...[truncated 6 chars]");

  // Exactly at the limit still fits. Any marker would make the text longer, so comparing the size
  // is enough.
  Step exact = tool("write", std::string(kStoredTextLimit, 'c'));
  EXPECT_EQ(steps_for_persist({exact}, true)[0].content().size(), kStoredTextLimit);
}

}  // namespace
}  // namespace runner::run_steps
