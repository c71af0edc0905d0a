/*
 * Checks the JSON edits through tables of inputs and exact expected texts. Results are compared in
 * serialized form, so a wrong key order fails as surely as a wrong value. The cases need no shared
 * state and can run in any order.
 */
#include "base/tool_output.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Brackets only: nested(2) is "[[]]". Inside an object the depth is one more, so nested(511) lands
// exactly on the limit of 512 and nested(512) just past it.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ToolOutput, SwapRemovalMovesTheLastKeyIntoThePlace) {
  struct Case {
    Json value;
    std::string key;
    bool removed;
    std::string after;
  };
  // In the first case "d" moves from the end into the place of "b"; the last two return false and
  // must leave the value unchanged.
  const Case cases[] = {
      {Json::parse(R"({"a":1,"b":2,"c":3,"d":4})"), "b", true, R"({"a":1,"d":4,"c":3})"},
      {Json::parse(R"({"a":1,"b":2,"c":3})"), "c", true, R"({"a":1,"b":2})"},
      {Json::parse(R"({"a":1})"), "a", true, "{}"},
      {Json::parse(R"({"a":1,"b":2})"), "x", false, R"({"a":1,"b":2})"},
      {Json::parse(R"(["a"])"), "a", false, R"(["a"])"},
  };
  // Taken by copy, because swap_remove edits its argument and the table is const.
  for (Case c : cases) {
    EXPECT_EQ(swap_remove(c.value, c.key), c.removed) << c.key;
    EXPECT_EQ(to_compact(c.value), c.after) << c.key;
  }
}

TEST(ToolNotes, NotesGoWhereTheResultShapeKeepsThem) {
  struct Case {
    const char* what;
    std::string text;
    std::string notes;
    std::string out;
  };
  // Without notes the text comes back with its outer spaces; once there are notes it is trimmed
  // first, so "plain " loses its trailing space before the blank line.
  const Case cases[] = {
      {"no notes leave the text untouched", "  x ", "  ", "  x "},
      {"an empty text becomes the notes", " ", " n ", "n"},
      {"plain text gets them after a blank line", "plain ", "n", "plain\n\nn"},
      {"a JSON array is not an object", "[1]", "n", "[1]\n\nn"},
      {"broken JSON is text", R"({"a":)", "n", "{\"a\":\n\nn"},
      {"an object gets nivra_notes", R"({"a":1})", "n", R"({"a":1,"nivra_notes":"n"})"},
      {"earlier notes come first", R"({"nivra_notes":"old"})", "new", R"({"nivra_notes":"old\n\nnew"})"},
      {"a non-string note is kept compact", R"({"nivra_notes":{"k":[1, 2]}})", "n",
       R"({"nivra_notes":"{\"k\":[1,2]}\n\nn"})"},
      {"a hybrid output's response takes them, moved last", R"({"response":{"a":1},"parts":[1]})", "n",
       R"({"parts":[1],"response":{"a":1,"nivra_notes":"n"}})"},
      {"a string response is wrapped", R"({"response":"r","parts":[1]})", "n",
       R"({"parts":[1],"response":{"text":"r","nivra_notes":"n"}})"},
      {"a number response is wrapped", R"({"response":5,"parts":[]})", "n",
       R"({"parts":[],"response":{"value":5,"nivra_notes":"n"}})"},
      {"parts without a response get one", R"({"parts":[1]})", "n", R"({"parts":[1],"response":{"nivra_notes":"n"}})"},
      {"512 levels still parse", "{\"a\":" + nested(511) + "}", "n",
       "{\"a\":" + nested(511) + ",\"nivra_notes\":\"n\"}"},
      {"deeper stays text", "{\"a\":" + nested(512) + "}", "n", "{\"a\":" + nested(512) + "}\n\nn"},
  };
  for (const Case& c : cases) EXPECT_EQ(append_tool_notes(c.text, c.notes), c.out) << c.what;
}

}  // namespace
}  // namespace base
