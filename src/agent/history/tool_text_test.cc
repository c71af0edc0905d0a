/*
 * Checks tool-text compaction, mostly byte for byte: a test builds a JSON object, writes it
 * compactly, and compares the result with a hand-made object or a prefix plus marker. Together the
 * cases cover shortened notes, a cut text tree, a shortened array, the window-state summary and
 * the plain cut. Because written text is compared, the order of keys matters as much as their
 * values. The limits are picked close to the sizes of the inputs, so changing a string length or a
 * key name can move a case to another path.
 */
#include "agent/history/tool_text.h"

#include <gtest/gtest.h>

namespace agent::history {
namespace {

// Builds the expected marker apart from the code under test. The escapes are the UTF-8 bytes of
// the ellipsis and the arrow, three bytes each, so marker(150, 100) is 45 bytes long and fits the
// 80-byte reserve.
std::string marker(size_t total, size_t limit) {
  return "\n\xE2\x80\xA6[tool output truncated " + std::to_string(total) + " \xE2\x86\x92 " + std::to_string(limit) +
         " chars]";
}

std::string compact(const base::Json& j) { return base::to_compact(j); }

TEST(CompactToolText, TextsAndMarkers) {
  const std::string prose(150, 'p');
  // This is 98 bytes: 90 for the value and 8 for the braces, quotes, key and colon. Used as its
  // own limit, it shows that a text of exactly the limit is returned as it is.
  const std::string exact = compact(base::Json{{"a", std::string(90, 'x')}});
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // The two-byte character takes bytes 19 and 20 counting from zero. A limit of 100 leaves 100 −
  // 80 = 20 bytes, which would split it, so only the 19 letters before it stay.
  const std::string two_byte = std::string(19, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::vector<Case> cases = {
      {"as long as the limit, even JSON", exact, exact.size(), exact},
      {"prose keeps limit − 80 bytes", prose, 100, std::string(20, 'p') + marker(150, 100)},
      {"the cut steps back to a character boundary", two_byte, 100, std::string(19, 'a') + marker(121, 100)},
      {"a tiny limit gives the marker alone", prose, 50, marker(150, 50)},
      {"a JSON array is not restructured", compact(base::Json::array({std::string(200, 'q')})), 100,
       compact(base::Json::array({std::string(200, 'q')})).substr(0, 20) + marker(204, 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_tool_text(c.text, c.limit), c.want) << c.name;
}

TEST(CompactToolText, LongTextTree) {
  const std::string tree_marker = "\n\xE2\x80\xA6[tree truncated; use structured elements / screenshot]";
  // The object is 3,021 bytes against a limit of 2,000. Cutting the tree to 1,500 bytes plus its
  // own marker is enough, so the general marker is not added.
  const base::Json long_tree{{"ok", true}, {"text", std::string(3000, 't')}};
  EXPECT_EQ(compact_tool_text(compact(long_tree), 2000),
            compact(base::Json{{"ok", true}, {"text", std::string(1500, 't') + tree_marker}}));
  // 1,501 bytes are cut too, 1,500 are left alone (the object then takes the marker cut).
  const base::Json just_over{{"ok", true}, {"text", std::string(1501, 't')}, {"pad", std::string(600, 'p')}};
  // The tree loses one byte but gains a longer marker, so this object is still over 2,100 and is
  // cut again at 2100 − 80 = 2020 bytes. The total in that marker is the length of the input, not
  // of this intermediate object.
  const base::Json just_over_cut{
      {"ok", true}, {"text", std::string(1500, 't') + tree_marker}, {"pad", std::string(600, 'p')}};
  const std::string over_text = compact(just_over);
  EXPECT_EQ(compact_tool_text(over_text, 2100),
            compact(just_over_cut).substr(0, 2020) + marker(over_text.size(), 2100));
  const base::Json ok_tree{{"ok", true}, {"text", std::string(1500, 't')}};
  const std::string ok_text = compact(ok_tree);
  EXPECT_EQ(compact_tool_text(ok_text, 1000), ok_text.substr(0, 920) + marker(ok_text.size(), 1000));
}

TEST(CompactToolText, Notes) {
  const std::string replaced = "--- structured elements --- [omitted from history; re-snapshot if needed]";
  struct Case {
    const char* name;
    std::string notes;
    std::string want;
  };
  // A header line is replaced whole, including a suffix such as "(3)". Just the line right after
  // it can be dropped, so a blank line in between saves "[1]". With two headers in a row the
  // second is replaced in its turn, and the JSON line after it goes.
  const std::vector<Case> cases = {
      {"header, JSON line, prose", "before\n--- structured elements ---\n  {\"a\":1}\nafter",
       "before\n" + replaced + "\nafter"},
      {"header last", "x\n--- structured elements (3)", "x\n" + replaced},
      {"header then blank line", "--- structured elements\n\n[1]", replaced + "\n\n[1]"},
      {"two headers", "--- structured elements\n--- structured elements\n[1]", replaced + "\n" + replaced},
      {"carriage returns", "a\r\nb\r\nc\r\n", "a\nb\nc"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_notes(c.notes, 1000), c.want) << c.name;
  // Half of the odd limit 201 is rounded down to 100.
  EXPECT_EQ(compact_notes(std::string(300, 'n'), 201), std::string(100, 'n'));

  // Shorter notes are stored with "notes_compacted"; the object then fits.
  const std::string appendix = "[" + std::string(400, '1') + "]";
  // The 402-byte appendix puts the object over 300. Without it the notes are 77 bytes, under their
  // own cap of 300 / 2 = 150, so they are not cut a second time.
  const base::Json object{{"ok", true}, {"nivra_notes", "see\n--- structured elements\n" + appendix}};
  const base::Json want{{"ok", true}, {"nivra_notes", "see\n" + replaced}, {"notes_compacted", true}};
  EXPECT_EQ(compact_tool_text(compact(object), 300), compact(want));
}

TEST(CompactToolText, LargestArray) {
  // Two arrays of the same length: the later one in key order is cut.
  base::Json object{{"first", base::Json::array()}, {"second", base::Json::array()}, {"tail", "t"}};
  for (int i = 0; i < 20; ++i) {
    object["first"].push_back("f" + std::to_string(i));
    object["second"].push_back("s" + std::to_string(i));
  }
  const std::string text = compact(object);
  // The text is 253 bytes, so the limit is 213. The three added keys cost 41 bytes, and five
  // elements make an array of 26 bytes instead of 111: 253 − 111 + 26 + 41 = 209. A sixth element
  // would give 214.
  const size_t limit = text.size() - 40;
  const base::Json got = base::Json::parse(compact_tool_text(text, limit));
  EXPECT_EQ(got["first"], object["first"]);
  ASSERT_TRUE(got["second"].is_array());
  const size_t kept = got["second"].size();
  EXPECT_LT(kept, 20u);
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["returned"], kept);
  EXPECT_EQ(got["total"], 20);
  // The most elements that fit: one more would not.
  base::Json more = got;
  // The elements come from `object`, as `got` holds just the kept ones. The three extra keys are
  // already in `more`, so it grows by one element and nothing else.
  apply_truncated_array(more, "second", object["second"], kept + 1, 20);
  EXPECT_GT(compact(more).size(), limit);
  EXPECT_LE(compact(got).size(), limit);
  std::vector<std::string> keys;
  // The added keys must follow the existing ones, and the shortened array must keep its place
  // among them.
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "second", "tail", "truncated", "returned", "total"}));
}

TEST(CompactToolText, ArrayThatCannotBeCutFarEnough) {
  // The 300 bytes of "big" alone exceed the limit of 200, so no number of kept items can help and
  // the plain cut at 120 bytes is the result.
  const base::Json object{{"big", std::string(300, 'b')}, {"items", {1, 2, 3}}};
  const std::string text = compact(object);
  // Even zero items do not fit: the array comes back whole, without the three keys.
  EXPECT_EQ(compact_tool_text(text, 200), text.substr(0, 120) + marker(text.size(), 200));
}

TEST(CompactToolText, WindowStateSummary) {
  const base::Json object{{"extra", std::string(500, 'e')},
                          {"window_id", 7},
                          {"success", true},
                          {"text", std::string(600, 't')},
                          {"element_count", 3}};
  const std::string note =
      "Prior window-state detail dropped to save context. Re-call get_window_state if you need the tree again.";
  // The summary has its own key order, whatever the order of the input, and leaves out keys such
  // as "extra". Its text limit is 400 bytes, so the 600-byte text is cut although it is below the
  // 1,500-byte tree limit.
  const base::Json want{{"success", true},   {"window_id", 7}, {"element_count", 3}, {"text", std::string(400, 't')},
                        {"compacted", true}, {"note", note}};
  EXPECT_EQ(compact_tool_text(compact(object), 1000), compact(want));
  // Too long even as a summary: cut at the limit, no marker.
  EXPECT_EQ(compact_tool_text(compact(object), 300), compact(want).substr(0, 300));
  // A copied "note" keeps its place.
  const base::Json with_note{{"note", "old"}, {"snapshot_id", "s"}, {"junk", std::string(500, 'j')}};
  // The old note is copied before "compacted" is added and then overwritten where it stands, so it
  // comes first of the two here and last in the case above. The object has no "window_id", so the
  // summary does not depend on that key.
  EXPECT_EQ(compact_tool_text(compact(with_note), 400),
            compact(base::Json{{"snapshot_id", "s"}, {"note", note}, {"compacted", true}}));
}

TEST(CompactToolText, NoMediaKeysReportsTheInputLength) {
  // The spaces make this 312 bytes, while its compact form is 308. The prefix is taken from the
  // compact form, but the marker reports 312.
  const std::string spaced = "{ \"a\" : \"" + std::string(300, 'a') + "\" }";
  const std::string compacted = compact(base::Json{{"a", std::string(300, 'a')}});
  EXPECT_EQ(compact_tool_text(spaced, 200), compacted.substr(0, 120) + marker(spaced.size(), 200));
}

// Tool output (a command may print anything) nested deeper than a call's
// arguments may be is cut as text, never parsed and written out again.
TEST(CompactToolText, JsonNestedTooDeepIsCutAsText) {
  // The text is valid JSON of 600,001 bytes, so its depth is the reason it must not be
  // restructured. A recursive parser or writer would need 100,000 nested calls for it. The 20
  // bytes kept are four repeats of the opening.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100'000, '}');
  EXPECT_EQ(compact_tool_text(deep, 100), deep.substr(0, 20) + marker(deep.size(), 100));
}

}  // namespace
}  // namespace agent::history
