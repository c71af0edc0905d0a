/*
 * Pins the exact JSON text of the records, including key order, as well as the merging of parent
 * keys and the cutting of long texts. Records are compared as compact strings and not as JSON
 * values, so a changed order fails even when the content is equal. A change to a builder's fields
 * therefore needs the matching string changed here.
 */
#include "agent/stream/records.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/stream/run_task.h"

namespace agent::stream {
namespace {

TEST(EventRecordsTest, EveryKindKeepsItsKeysInOrderByteForByte) {
  // The two links differ only in the title, which shows that the key is left out when empty and
  // comes last when set.
  const ParentLink parent{"ps", "pm", "researcher", ""};
  const ParentLink titled{"ps", "pm", "researcher", "Find docs"};
  struct Case {
    EventMap record;
    std::string json;
  };
  // Optional parts appear in both forms: with and without "in_reply_to", and with and without the
  // title. The delta cases show that "delta" belongs to messages alone, and a zero duration is
  // still written out.
  const Case cases[] = {
      {agent_start_record("s", "m", "u1"),
       R"({"type":"agent_start","data":{"session_id":"s","message_id":"m","in_reply_to":"u1"}})"},
      {agent_start_record("s", "m", ""), R"({"type":"agent_start","data":{"session_id":"s","message_id":"m"}})"},
      {delta_record("agent_message", "s", "m", "Hi"),
       R"({"type":"agent_message","data":{"session_id":"s","message_id":"m","content":"Hi","delta":true}})"},
      {delta_record("agent_thought", "s", "m", "hmm"),
       R"({"type":"agent_thought","data":{"session_id":"s","message_id":"m","content":"hmm"}})"},
      {turn_retried_record("s", "m", " draft "),
       R"({"type":"agent_turn_retried","data":{"session_id":"s","message_id":"m","content":" draft "}})"},
      {tool_call_running_record("s", "m", "c1", "read", "{}"),
       R"({"type":"agent_tool_call","data":{"session_id":"s","message_id":"m","tool_call_id":"c1","tool_name":"read","tool_arguments":"{}","tool_status":"running"}})"},
      {tool_call_ended_record("s", "m", "c1", "read", R"({"p":1})", "text", "completed", 12),
       R"({"type":"agent_tool_call","data":{"session_id":"s","message_id":"m","tool_call_id":"c1","tool_name":"read","tool_arguments":"{\"p\":1}","content":"text","tool_status":"completed","duration_ms":12}})"},
      {tool_call_ended_record("s", "m", "c2", "bash", "{}", "not here", "denied", 0),
       R"({"type":"agent_tool_call","data":{"session_id":"s","message_id":"m","tool_call_id":"c2","tool_name":"bash","tool_arguments":"{}","content":"not here","tool_status":"denied","duration_ms":0}})"},
      {agent_end_success_record("s", "m", "Done.", 120, 7),
       R"({"type":"agent_end","data":{"session_id":"s","message_id":"m","content":"Done.","success":true,"input_tokens":120,"output_tokens":7}})"},
      {agent_end_failure_record("s", "m", "Stream ended without final response"),
       R"({"type":"agent_end","data":{"session_id":"s","message_id":"m","success":false,"error":"Stream ended without final response"}})"},
      {subagent_started_record("cs", "cm", parent),
       R"({"type":"subagent_started","data":{"session_id":"cs","message_id":"cm","parent_session_id":"ps","parent_message_id":"pm","subagent_name":"researcher"}})"},
      {subagent_started_record("cs", "cm", titled),
       R"({"type":"subagent_started","data":{"session_id":"cs","message_id":"cm","parent_session_id":"ps","parent_message_id":"pm","subagent_name":"researcher","subagent_title":"Find docs"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::to_compact(c.record), c.json);
}

TEST(EventRecordsTest, ParentKeysGoLastOrKeepTheirPlace) {
  const ParentLink parent{"ps", "pm", "researcher", "T"};
  // This record has none of the parent keys, so all four are added after the ids, in the order the
  // function assigns them.
  EventMap start = agent_start_record("cs", "cm", "");
  add_parent_keys(start, parent);
  EXPECT_EQ(
      base::to_compact(start),
      R"({"type":"agent_start","data":{"session_id":"cs","message_id":"cm","parent_session_id":"ps","parent_message_id":"pm","subagent_name":"researcher","subagent_title":"T"}})");
  // "parent_session_id" is already there, before "k". Its value turns from "old" to "ps" without
  // moving, while the two missing keys are added after "k". The empty title adds nothing.
  EventMap existing = make_record("x", "cs", "cm", {{"parent_session_id", "old"}, {"k", 1}});
  add_parent_keys(existing, ParentLink{"ps", "pm", "n", ""});
  EXPECT_EQ(
      base::to_compact(existing),
      R"({"type":"x","data":{"session_id":"cs","message_id":"cm","parent_session_id":"ps","k":1,"parent_message_id":"pm","subagent_name":"n"}})");
  // "data" exists here but is a string, so this reaches the object check and not the missing-key
  // one.
  EventMap no_data = base::Json::object({{"type", "x"}, {"data", "text"}});
  add_parent_keys(no_data, parent);
  EXPECT_EQ(base::to_compact(no_data), R"({"type":"x","data":"text"})");
}

TEST(EventRecordsTest, LongTextsAreCutOnACharacterBoundary) {
  // Exactly at the limit nothing is cut and no suffix is added; the limit itself still fits.
  EXPECT_EQ(cut_event_text(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(cut_event_text(std::string(9000, 'a')), std::string(8192, 'a') + "\n...[truncated 808 chars]");
  // A two-byte character across the limit goes whole into the removed part.
  const std::string text = std::string(8191, 'a') + "\u00e9" + "b";
  // The text is 8191 + 2 + 1 = 8194 bytes. Byte 8192 is the first half of the two-byte character,
  // so only 8191 bytes are kept and 3 are counted as removed.
  EXPECT_EQ(cut_event_text(text), std::string(8191, 'a') + "\n...[truncated 3 chars]");
}

}  // namespace
}  // namespace agent::stream
