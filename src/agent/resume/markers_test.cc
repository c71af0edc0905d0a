/*
 * Pins how a call id is cut out of result text: where it ends, when a later marker is tried, and
 * when "paused:" serves as the fallback.
 */
#include "agent/resume/markers.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::resume {
namespace {

TEST(PausedCallIdTest, ReadsTheIdAfterTheMarkerOrAfterPausedColon) {
  struct Case {
    std::string text;
    std::string id;
  };
  const Case cases[] = {
      {"\x01nivra.paused:c42 waiting for the user", "c42"},
      {"\x01nivra.paused:c7\" and more", "c7"},
      {"\x01nivra.paused:c8'x", "c8"},
      {"first line\nToolCallError: \x01nivra.paused:c9", "c9"},
      // An empty id after the first marker: the next marker, then "paused:".
      {"\x01nivra.paused: later paused:x9", "x9"},
      {"\x01nivra.paused: \x01nivra.paused:c3", "c3"},
      {"paused:abc", "abc"},
      {"ToolCallError: paused", ""},
      {"", ""},
      {"\x01nivra.paused:\u00e9t\u00e9\u2003rest", "\u00e9t\u00e9"},  // ends at Unicode white space
  };
  for (const Case& c : cases) EXPECT_EQ(extract_paused_tool_call_id(c.text), c.id) << c.text;
}

TEST(PausedCallIdTest, IdAfterIsNoneWithoutANonEmptyId) {
  EXPECT_EQ(id_after("no marker", "m:"), std::nullopt);
  // Both occurrences yield an empty id, the first stopped at once by the space and the second by
  // the quote, so the search runs out. The next line gives the second one an id.
  EXPECT_EQ(id_after("m: m:\"", "m:"), std::nullopt);
  EXPECT_EQ(id_after("m: m:id", "m:"), "id");
}

}  // namespace
}  // namespace agent::resume
