/*
 * Pins down how the file-conflicts marker is removed from a message and how one conflict looks as
 * JSON. A table of messages checks the remaining text and the number of conflicts, and a second
 * test compares the values themselves and the rules on keys.
 */
#include "project_fs/file_conflicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace project_fs {
namespace {

const std::string kOneConflict = R"([{"path":"src/app.py","conflict_path":"src/app.conflict.s1.py","reason":"merge"}])";

// Spells the marker out instead of sharing the constants of the .cc file, so a change of the
// stored format there makes these tests fail.
std::string marker(const std::string& json) { return "<!-- nivra:file_conflicts:" + json + " -->"; }

TEST(FileConflictsTest, StripsTheMarkerAndReadsItsList) {
  struct Case {
    std::string text;
    std::string expected_text;
    size_t expected_conflicts;
  };
  const std::vector<Case> cases = {
      {"plain text  \n", "plain text  \n", 0},  // no marker: unchanged, trailing blanks kept
      {"Done.\n\n" + marker(kOneConflict) + "\n", "Done.", 1},
      {"before " + marker(kOneConflict) + "after", "before after", 1},
      {"a" + marker(kOneConflict) + "b" + marker(kOneConflict), "ab" + marker(kOneConflict), 1},  // first only
      {"x <!-- nivra:file_conflicts:[] no close", "x <!-- nivra:file_conflicts:[] no close", 0},
      {"x " + marker("not json") + "  ", "x", 0},                     // unreadable list: marker still removed
      {"x " + marker(R"([{"path":"a","reason":"merge"}])"), "x", 0},  // element without a key
      {marker(kOneConflict), "", 1},
  };
  for (const Case& c : cases) {
    auto [text, conflicts] = strip_file_conflicts_marker(c.text);
    // The input is streamed into the failure message because the cases carry no names.
    EXPECT_EQ(text, c.expected_text) << c.text;
    EXPECT_EQ(conflicts.size(), c.expected_conflicts) << c.text;
  }
}

TEST(FileConflictsTest, JsonFormKeepsKeyOrderAndNeedsAllKeys) {
  const FileConflictInfo conflict{"src/app.py", "src/app.conflict.s1.py", "merge"};
  // Compares text rather than parsed values, since only text shows the order of the keys.
  EXPECT_EQ(base::to_compact(to_json(conflict)),
            R"({"path":"src/app.py","conflict_path":"src/app.conflict.s1.py","reason":"merge"})");

  auto [text, conflicts] = strip_file_conflicts_marker("t" + marker(kOneConflict));
  // Asserted, not expected: the next line indexes element 0 and must not run on an empty list.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0], conflict);

  auto extra = base::parse_strict(R"({"reason":"binary","path":"p","conflict_path":"c","extra":1})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(file_conflict_from_json(*extra).has_value());
  // All three keys are present here, but path is a number, so the refusal comes from the type and
  // not from a missing key.
  auto wrong_kind = base::parse_strict(R"({"reason":"binary","path":1,"conflict_path":"c"})");
  ASSERT_TRUE(wrong_kind.has_value());
  EXPECT_FALSE(file_conflict_from_json(*wrong_kind).has_value());
}

}  // namespace
}  // namespace project_fs
