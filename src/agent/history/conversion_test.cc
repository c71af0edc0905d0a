/*
 * Checks the history conversion by building sessions from hand-written rows and comparing the
 * resulting messages with expected lists. Small builders make the stored rows and the expected
 * messages, so most tests are tables of named cases run through one loop. The full conversion is
 * covered first: roles, call and result pairing, senders, images, skills and clearing. The warm
 * path follows, with the rule for reusing a transcript and the clearings it records in the
 * session. The token estimate and the compaction line close the file.
 */
#include "agent/history/conversion.h"

#include <gtest/gtest.h>

#include "agent/history/budget.h"
#include "agent/history/persisted.h"
#include "agent/history/truncate.h"
#include "base/base64.h"
#include "tests/support/temp_dir.h"

#include <fstream>

namespace agent::history {
namespace {

using session::MessageRole;

// The sender fields stay unset, so a user row built here gets no prefix unless the test fills them
// in. The id matters only to the transcript tests, which compare it with the recorded last row.
session::SessionMessage row(MessageRole role, std::string content, std::string id = "") {
  session::SessionMessage m;
  m.role = role;
  m.content = std::move(content);
  m.id = std::move(id);
  return m;
}

// The arguments are pasted in as raw JSON text, unescaped, so a case can store nesting that would
// be awkward to build as a value. The id and name are pasted too and must not need escaping.
std::string call_row(const std::string& id, const std::string& name, const std::string& args = R"({"path":"a"})") {
  return R"({"tool_call_id":")" + id + R"(","tool_name":")" + name + R"(","arguments":)" + args + "}";
}

// Uses the real serializer, so these rows have the stored format that the conversion parses back.
std::string result_row(const std::string& id, const std::string& output, const std::string& status = "completed") {
  return PersistedToolResult{id, status, output}.serialize();
}

// Lives for the whole program, which matters because HistoryInputs keeps only a reference to it.
// The skill tests expect the body "Read PDFs." inside a skill element.
const std::vector<skills::Skill> kSkills = {{"pdf", "d", "Read PDFs.", "internal://pdf"}};

// Full conversion with no cache root, no project directory and no vision, so it yields text
// without images.
std::vector<llm::Message> convert(const session::Session& s) { return to_model_messages(s, HistoryInputs{kSkills}); }

session::Session with_rows(std::vector<session::SessionMessage> rows) {
  session::Session s;
  s.messages = std::move(rows);
  return s;
}

// Mirrors the order the conversion uses: the text part, if there is any, comes before the call
// part. The arguments are dereferenced unchecked, so callers must pass values that ToolArguments
// accepts.
llm::Message tool_call_message(std::string text, std::string id, std::string name, base::Json args) {
  llm::AssistantMessage m;
  if (!text.empty()) m.content.push_back(llm::TextPart{std::move(text)});
  m.content.push_back(llm::ToolCallPart{std::move(id), std::move(name), *llm::ToolArguments::of_value(args)});
  return m;
}

// The conversion's own helper of this name has internal linkage, so the tests build the expected
// shape themselves.
llm::Message tool_result_message(std::string id, std::string text) {
  return llm::UserMessage{{llm::ToolResultPart{std::move(id), {llm::TextPart{std::move(text)}}}}};
}

// Varies three things independently: whether there is a user, whether that user has a placeholder,
// and whether a time is known. Only u1 is in the map, so u2 shows the form without parentheses. A
// time alone ends in a space instead of a colon, and nothing at all gives an empty prefix.
TEST(SenderPrefix, Table) {
  const std::map<std::string, std::string, std::less<>> people = {{"u1", "<<person::p1>>"}};
  struct Case {
    std::string user, sent, want;
  };
  const std::vector<Case> cases = {
      {"u1", "2026-01-02 10:00", "@u1 (<<person::p1>>) [2026-01-02 10:00]: "},
      {"u1", "", "@u1 (<<person::p1>>): "},
      {"u2", "t", "@u2 [t]: "},
      {"u2", "", "@u2: "},
      {"", "t", "[t] "},
      {"", "", ""},
  };
  // The cases have no names, so the inputs are printed on failure.
  for (const Case& c : cases) EXPECT_EQ(sender_prefix(people, c.user, c.sent), c.want) << c.user << "|" << c.sent;
}

// One list of rows in, one exact list of messages out, so an extra, missing or misplaced message
// fails the case.
TEST(ToModelMessages, RolesAndToolRows) {
  struct Case {
    const char* name;
    std::vector<session::SessionMessage> rows;
    std::vector<llm::Message> want;
  };
  // Equal to the default arguments of call_row, so cases that do not set their own can share it.
  const base::Json args = {{"path", "a"}};
  // In the first case "looking" is held because a call row follows it, and it becomes the text
  // part of c1's message; "done" has no call after it and stands alone, so five rows give four
  // messages. In the broken-call case the same holding costs the text: the call fails to parse,
  // "lost" is cleared with it, and only the user row is left. Empty system and assistant rows are
  // kept as empty messages.
  const std::vector<Case> cases = {
      {"exchange",
       {row(MessageRole::User, "hi"), row(MessageRole::Assistant, "looking"),
        row(MessageRole::ToolCall, call_row("c1", "read")), row(MessageRole::ToolResult, result_row("c1", "file")),
        row(MessageRole::Assistant, "done")},
       {llm::user_text("hi"), tool_call_message("looking", "c1", "read", args), tool_result_message("c1", "file"),
        llm::assistant_text("done")}},
      {"two calls after one assistant row: only the first carries the text",
       {row(MessageRole::Assistant, "both"), row(MessageRole::ToolCall, call_row("c1", "read")),
        row(MessageRole::ToolResult, result_row("c1", "r1")), row(MessageRole::ToolCall, call_row("c2", "grep")),
        row(MessageRole::ToolResult, result_row("c2", "r2"))},
       {tool_call_message("both", "c1", "read", args), tool_result_message("c1", "r1"),
        tool_call_message("", "c2", "grep", args), tool_result_message("c2", "r2")}},
      {"broken call loses the held text",
       {row(MessageRole::Assistant, "lost"), row(MessageRole::ToolCall, "{broken"), row(MessageRole::User, "next")},
       {llm::user_text("next")}},
      {"empty tool name loses the held text",
       {row(MessageRole::Assistant, "lost"), row(MessageRole::ToolCall, call_row("c1", "")),
        row(MessageRole::Assistant, "kept")},
       {llm::assistant_text("kept")}},
      {"system rows go first in order",
       {row(MessageRole::User, "a"), row(MessageRole::System, "s1"), row(MessageRole::Assistant, ""),
        row(MessageRole::System, "")},
       {llm::SystemMessage{"s1"}, llm::SystemMessage{""}, llm::user_text("a"), llm::assistant_text("")}},
      {"missing or null arguments become {}",
       {row(MessageRole::ToolCall, R"({"tool_call_id":"c1","tool_name":"read"})"),
        row(MessageRole::ToolResult, result_row("c1", "x")),
        row(MessageRole::ToolCall, R"({"tool_call_id":"c2","tool_name":"read","arguments":null})"),
        row(MessageRole::ToolResult, result_row("c2", "y"))},
       {tool_call_message("", "c1", "read", base::Json::object()), tool_result_message("c1", "x"),
        tool_call_message("", "c2", "read", base::Json::object()), tool_result_message("c2", "y")}},
      {"a paused result shows its stored output",
       {row(MessageRole::ToolCall, call_row("c1", "ask")),
        row(MessageRole::ToolResult, result_row("c1", "awaiting approval", "paused"))},
       {tool_call_message("", "c1", "ask", args), tool_result_message("c1", "awaiting approval")}},
      {"skill references are stripped from user text",
       {row(MessageRole::User, "use <<skill:marketing/seo>> now")},
       {llm::user_text("use  now")}},
      {"unreadable result row is dropped",
       {row(MessageRole::User, "a"), row(MessageRole::ToolResult, R"({"output":"x"})")},
       {llm::user_text("a")}},
      // A stored call nested deeper than a call may be is a bad row: it is
      // never built, and its result, answering nothing, goes with it.
      {"arguments nested 100,000 deep drop the call and its result",
       {row(MessageRole::Assistant, "lost"),
        row(MessageRole::ToolCall, call_row("c1", "write", std::string(100'000, '[') + std::string(100'000, ']'))),
        row(MessageRole::ToolResult, result_row("c1", "x")), row(MessageRole::User, "next")},
       {llm::user_text("next")}},
      {"arguments nested 512 deep are a call",
       {row(MessageRole::ToolCall, call_row("c1", "write", std::string(512, '[') + std::string(512, ']'))),
        row(MessageRole::ToolResult, result_row("c1", "x"))},
       {tool_call_message("", "c1", "write", *base::parse_strict(std::string(512, '[') + std::string(512, ']'))),
        tool_result_message("c1", "x")}},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(with_rows(c.rows)), c.want) << c.name;
}

// Each case leaves a call or a result without its partner, or mixes their order, and checks that
// the output still pairs them.
TEST(ToModelMessages, OrphanCallsAndResultsAreRepaired) {
  const base::Json args = {{"path", "a"}};
  // The expected answers use the constant itself, so rewording it does not break these cases.
  const std::string none(kNoResultRecorded);
  struct Case {
    const char* name;
    std::vector<session::SessionMessage> rows;
    std::vector<llm::Message> want;
  };
  // The longest case has c1 and c2 waiting when c2's result arrives. The result ends the run of
  // calls, so c3 starts a new reply and c1 is given the no-result answer before it. The late
  // result for c1 then finds nothing waiting under that id and is dropped. In the plain call,
  // call, result, result case nothing is inserted, because the second call directly follows the
  // first.
  const std::vector<Case> cases = {
      {"result without its call is dropped",
       {row(MessageRole::User, "a"), row(MessageRole::ToolResult, result_row("ghost", "x")),
        row(MessageRole::Assistant, "b")},
       {llm::user_text("a"), llm::assistant_text("b")}},
      {"call without result gets the no-result answer before the next message",
       {row(MessageRole::ToolCall, call_row("c1", "bash")), row(MessageRole::User, "again")},
       {tool_call_message("", "c1", "bash", args), tool_result_message("c1", none), llm::user_text("again")}},
      {"call without result at the end",
       {row(MessageRole::User, "a"), row(MessageRole::ToolCall, call_row("c1", "bash"))},
       {llm::user_text("a"), tool_call_message("", "c1", "bash", args), tool_result_message("c1", none)}},
      {"a second result for one call is dropped",
       {row(MessageRole::ToolCall, call_row("c1", "read")), row(MessageRole::ToolResult, result_row("c1", "x")),
        row(MessageRole::ToolResult, result_row("c1", "y"))},
       {tool_call_message("", "c1", "read", args), tool_result_message("c1", "x")}},
      {"call, call, result, result: each result answers its call",
       {row(MessageRole::Assistant, "both"), row(MessageRole::ToolCall, call_row("c1", "read")),
        row(MessageRole::ToolCall, call_row("c2", "grep")), row(MessageRole::ToolResult, result_row("c1", "r1")),
        row(MessageRole::ToolResult, result_row("c2", "r2"))},
       {tool_call_message("both", "c1", "read", args), tool_call_message("", "c2", "grep", args),
        tool_result_message("c1", "r1"), tool_result_message("c2", "r2")}},
      {"call, call, one result: the other gets the no-result answer before the next message",
       {row(MessageRole::ToolCall, call_row("c1", "read")), row(MessageRole::ToolCall, call_row("c2", "grep")),
        row(MessageRole::ToolResult, result_row("c2", "r2")), row(MessageRole::User, "next")},
       {tool_call_message("", "c1", "read", args), tool_call_message("", "c2", "grep", args),
        tool_result_message("c2", "r2"), tool_result_message("c1", none), llm::user_text("next")}},
      {"a call after a result starts a new reply: the unanswered one is answered first",
       {row(MessageRole::ToolCall, call_row("c1", "read")), row(MessageRole::ToolCall, call_row("c2", "grep")),
        row(MessageRole::ToolResult, result_row("c2", "r2")), row(MessageRole::ToolCall, call_row("c3", "read")),
        row(MessageRole::ToolResult, result_row("c3", "r3")), row(MessageRole::ToolResult, result_row("c1", "late"))},
       {tool_call_message("", "c1", "read", args), tool_call_message("", "c2", "grep", args),
        tool_result_message("c2", "r2"), tool_result_message("c1", none), tool_call_message("", "c3", "read", args),
        tool_result_message("c3", "r3")}},
      {"a result with an empty id never matches",
       {row(MessageRole::User, "a"), row(MessageRole::ToolResult, result_row("", "x"))},
       {llm::user_text("a")}},
  };
  // This table covers calls with known ids; a generated id differs on each run and needs the
  // separate check below.
  for (const Case& c : cases) EXPECT_EQ(convert(with_rows(c.rows)), c.want) << c.name;

  // A call with an empty id gets a fresh local id and its no-result answer.
  auto out = convert(
      with_rows({row(MessageRole::ToolCall, call_row("", "read")), row(MessageRole::ToolResult, result_row("", "x"))}));
  // Stops here on a wrong size, since the lines below index into the list.
  ASSERT_EQ(out.size(), 2u);
  const auto& local = std::get<llm::ToolCallPart>(std::get<llm::AssistantMessage>(out[0]).content.at(0));
  // A version 4 UUID in text form is 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(local.id.size(), 36u);
  // The answer must carry the generated id. The stored result with an empty id does not answer the
  // call, so its "x" is absent.
  EXPECT_EQ(out[1], tool_result_message(local.id, none));
}

// Joins two per-row steps in one session: the sender prefix on a user row and the cut of a long
// result.
TEST(ToModelMessages, SendersAndLongResults) {
  session::Session s = with_rows({row(MessageRole::User, "hello"), row(MessageRole::ToolCall, call_row("c1", "read")),
                                  row(MessageRole::ToolResult, result_row("c1", std::string(70000, 'x')))});
  // Set on the user row only. The placeholder comes from the session's person map, keyed by the
  // same user id.
  s.messages[0].user_id = "u1";
  s.messages[0].sent_at = "t";
  s.person_tokens["u1"] = "<<person::1>>";
  const auto out = convert(s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], llm::user_text("@u1 (<<person::1>>) [t]: hello"));
  // 70,000 bytes exceed the 65,536 limit. The expected text is built with the same truncation
  // function, so this checks that the limit is applied, not how the cut looks.
  EXPECT_EQ(out[2], tool_result_message("c1", truncate_tool_result(std::string(70000, 'x'), 65536)));
}

// The file is looked up under the project directory, so the test needs a real one holding a real
// image.
TEST(ToModelMessages, UserRowsAttachTheImagesTheyNameForVisionModels) {
  test_support::TempDir project;
  const auto png = base::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png.has_value());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the conversion reads the file.
  std::ofstream(project.path() / "shot.png", std::ios::binary) << *png;
  const session::Session s = with_rows({row(MessageRole::User, "look at <<file:shot.png>>")});
  const auto with_vision = to_model_messages(s, HistoryInputs{kSkills, std::nullopt, project.path(), true});
  ASSERT_EQ(with_vision.size(), 1u);
  const auto& parts = std::get<llm::UserMessage>(with_vision[0]).content;
  // One part for the text and one for the image. The text keeps its file marker even when the
  // image is attached.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], llm::UserPart(llm::TextPart{"look at <<file:shot.png>>"}));
  EXPECT_EQ(std::get<llm::ImagePart>(parts[1]).mime_type, "image/png");
  // Without vision, or without a project directory, the text alone.
  for (const HistoryInputs& inputs : {HistoryInputs{kSkills, std::nullopt, project.path(), false},
                                      HistoryInputs{kSkills, std::nullopt, std::nullopt, true}}) {
    // Comparing whole messages also proves that no image part was added.
    EXPECT_EQ(to_model_messages(s, inputs), std::vector<llm::Message>{llm::user_text("look at <<file:shot.png>>")});
  }
}

// Three rows name the same skill, one of them padded with spaces, and the last row is blank. Only
// the first yields a message, at its own place between the two user rows, which shows that later
// repeats are dropped and do not move it.
TEST(ToModelMessages, SkillRowsOncePerName) {
  const auto out =
      convert(with_rows({row(MessageRole::User, "a"), row(MessageRole::Skill, "pdf"), row(MessageRole::Skill, " pdf "),
                         row(MessageRole::User, "b"), row(MessageRole::Skill, "pdf"), row(MessageRole::Skill, "  ")}));
  EXPECT_EQ(
      out, (std::vector<llm::Message>{llm::user_text("a"), llm::user_text("<skill name=\"pdf\">\nRead PDFs.\n</skill>"),
                                      llm::user_text("b")}));
}

TEST(ToModelMessages, ClearsWithAFreshSetAndRecordsNothing) {
  session::Session s;
  // Small against the twelve results below, each 300 repeats of a five-byte word or 1,500 bytes,
  // so the clear pass has to clear something.
  s.clear_budget = 1000;
  std::string big(4000, 'y');
  // Each round stores a call and its matching result, so none is dropped as an orphan and the
  // output alternates between the two.
  for (int i = 0; i < 12; ++i) {
    s.messages.push_back(row(MessageRole::ToolCall, call_row("c" + std::to_string(i), "read")));
    std::string words;
    for (int w = 0; w < 300; ++w) words += " word";
    s.messages.push_back(row(MessageRole::ToolResult, result_row("c" + std::to_string(i), words)));
  }
  const auto out = convert(s);
  // Index 0 is the first call and index 1 its result, the oldest one in the history.
  const auto& first = std::get<llm::ToolResultPart>(std::get<llm::UserMessage>(out[1]).content.at(0));
  EXPECT_TRUE(std::get<llm::TextPart>(first.content.at(0)).text.starts_with(kClearedPrefix));
  // The full conversion clears through a set of its own, so the session's set must still be empty
  // even though results were cleared.
  EXPECT_TRUE(s.cleared_tool_calls.with([](const ClearedSet& set) { return set.empty(); }));
}

// Each case alters one thing in a session whose transcript fits, then checks which route was
// taken.
TEST(ModelHistoryForRun, TranscriptReuseRule) {
  // These texts differ on purpose from the rows "q" and "a" below: only a reused transcript can
  // produce them.
  const std::vector<llm::Message> transcript = {llm::user_text("as sent"), llm::assistant_text("reply as sent")};
  auto base_session = [&] {
    session::Session s = with_rows({row(MessageRole::User, "q", "m1"), row(MessageRole::Assistant, "a", "m2")});
    // The transcript covers two rows and ends at row m2, which matches the rows above, so the
    // unchanged session is a fit.
    s.model_transcript = session::ModelTranscript{transcript, "m2", 2};
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(session::Session&)> change;
    bool reused;
  };
  // Added user and skill rows keep the transcript usable, while an added assistant or result row
  // does not. With two rows, a count of 3 points past the end and a count of 0 names no last row,
  // so both fall back, as does a last row whose id has changed.
  const std::vector<Case> cases = {
      {"no new rows", [](session::Session&) {}, true},
      {"a new user row naming an image",
       [](session::Session& s) { s.messages.push_back(row(MessageRole::User, "see <<file:a.png>>", "m3")); }, true},
      {"a new skill row", [](session::Session& s) { s.messages.push_back(row(MessageRole::Skill, "pdf", "m3")); },
       true},
      {"rewritten rows", [](session::Session& s) { s.messages[1].id = "other"; }, false},
      {"a new assistant row", [](session::Session& s) { s.messages.push_back(row(MessageRole::Assistant, "x", "m3")); },
       false},
      {"a new tool result row",
       [](session::Session& s) { s.messages.push_back(row(MessageRole::ToolResult, result_row("c", "x"), "m3")); },
       false},
      {"count past the rows", [](session::Session& s) { s.model_transcript->message_count = 3; }, false},
      {"count zero", [](session::Session& s) { s.model_transcript->message_count = 0; }, false},
      {"no transcript", [](session::Session& s) { s.model_transcript.reset(); }, false},
  };
  // The session is rebuilt for each case, so neither a change nor a recorded clearing carries over
  // to the next one.
  for (const Case& c : cases) {
    session::Session s = base_session();
    c.change(s);
    const auto out = model_history_for_run(s, HistoryInputs{kSkills, std::nullopt, std::filesystem::path("/p"), true});
    if (c.reused) {
      // Only the reused start is compared; the content of appended rows is checked after the loop.
      ASSERT_GE(out.size(), 2u) << c.name;
      EXPECT_EQ(out[0], transcript[0]) << c.name;
      EXPECT_EQ(out[1], transcript[1]) << c.name;
    } else {
      // The run's inputs allow images and convert's do not, yet the results agree because no row
      // in the fallback cases names an image.
      EXPECT_EQ(out, convert(s)) << c.name;
    }
  }
  // Checks the appended rows in full. User u9 has no placeholder, so the prefix is "@u9: ", and
  // the second "pdf" row is dropped as a repeat, leaving four messages from five rows.
  session::Session s = base_session();
  s.messages.push_back(row(MessageRole::User, "more", "m3"));
  s.messages.back().user_id = "u9";
  s.messages.push_back(row(MessageRole::Skill, "pdf", "m4"));
  s.messages.push_back(row(MessageRole::Skill, "pdf", "m5"));
  EXPECT_EQ(model_history_for_run(s, HistoryInputs{kSkills}),
            (std::vector<llm::Message>{transcript[0], transcript[1], llm::user_text("@u9: more"),
                                       llm::user_text("<skill name=\"pdf\">\nRead PDFs.\n</skill>")}));
}

// The transcript is handed over uncleared, so any clearing seen in the output comes from the warm
// path.
TEST(ModelHistoryForRun, WarmPathReappliesAndRecordsClearings) {
  std::vector<llm::Message> transcript;
  std::string words;
  for (int w = 0; w < 300; ++w) words += " word";
  for (int i = 0; i < 12; ++i) {
    transcript.push_back(tool_call_message("", "c" + std::to_string(i), "read", {{"path", "a"}}));
    transcript.push_back(tool_result_message("c" + std::to_string(i), words));
  }
  session::Session s = with_rows({row(MessageRole::User, "q", "m1")});
  // The count is in stored rows, not messages: one row stands for the whole 24-message transcript
  // here, which is enough for it to fit.
  s.model_transcript = session::ModelTranscript{transcript, "m1", 1};
  s.clear_budget = 1000;
  const auto out = model_history_for_run(s, HistoryInputs{kSkills});
  // Copies the set out, so it can be examined after the lock is released.
  const ClearedSet recorded = s.cleared_tool_calls.with([](const ClearedSet& set) { return set; });
  // c0 is the oldest result; its id in the set is what lets a later run clear it again.
  EXPECT_TRUE(recorded.contains("c0"));
  // A later history with a huge budget still clears what was recorded.
  s.clear_budget = 10'000'000;
  // The second run starts again from the uncleared transcript, and its budget alone would not call
  // for clearing. Equal output therefore shows that the recorded clearings were applied again.
  EXPECT_EQ(model_history_for_run(s, HistoryInputs{kSkills}), out);
}

// Measures once without a summary and once with it, so the difference is the summary's share
// alone.
TEST(EstimateModelFacingTokens, SummaryPlusMessages) {
  session::Session s = with_rows({row(MessageRole::User, "hello there")});
  const uint64_t plain = estimate_model_facing_tokens(s, kSkills, std::nullopt);
  // One text message is estimated as the tokens of its text plus 4. No sender is set, so the text
  // is exactly the row's content.
  EXPECT_EQ(plain, 4u + text_tokens("hello there"));
  s.set_loaded_summary("the summary text");
  // The summary adds its own token count and nothing more; it is not converted into a message that
  // would bring a further 4.
  EXPECT_EQ(estimate_model_facing_tokens(s, kSkills, std::nullopt), plain + text_tokens("the summary text"));
}

// A short text passes through whole, with only the speaker and the separator put before it.
TEST(CompactionTranscriptLine, CutsWithoutMarker) {
  EXPECT_EQ(compaction_transcript_line("user", "hi"), "user: hi");
  // Single-byte characters make the cut land exactly on 65,536. The speaker is not counted against
  // the limit, and nothing is appended where the text ends.
  EXPECT_EQ(compaction_transcript_line("assistant", std::string(70000, 'z')), "assistant: " + std::string(65536, 'z'));
}

}  // namespace
}  // namespace agent::history
