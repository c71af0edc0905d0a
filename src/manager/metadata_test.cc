/*
 * Checks which values may enter the metadata, where a replaced entry ends up, and that one refused
 * provenance id does not hold back the other.
 */
#include "manager/metadata.h"

#include <gtest/gtest.h>

namespace manager::client {
namespace {

TEST(Metadata, OnlyValuesGrpcCanSendAreAdded) {
  struct Case {
    const char* name;
    std::string value;
    bool sendable;
  };
  // The rows sit on the edges of the range: space is 0x20 and "~" is 0x7E, both accepted, while
  // DEL is 0x7F. The NUL row gives its length, since a plain literal would end at "a" and pass.
  const Case cases[] = {
      {"plain id", "sess-42", true},
      {"empty", "", true},
      {"spaces and punctuation", "a b~!", true},
      {"line feed", "a\nb", false},
      {"tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"NUL", std::string("a\0b", 3), false},
      {"non-ASCII", "s\xc3\xa9ssion", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata md;
    EXPECT_EQ(put_metadata(md, "x-session-id", c.value), c.sendable);
    EXPECT_EQ(md.size(), c.sendable ? 1u : 0u);
  }
}

TEST(Metadata, PutReplacesAnEarlierEntry) {
  Metadata md{{"authorization", "old"}, {"x-other", "1"}};
  ASSERT_TRUE(put_metadata(md, "authorization", "new"));
  ASSERT_EQ(md.size(), 2u);
  // Index 1, not 0: the old entry is erased and the new one appended after "x-other".
  EXPECT_EQ(md[1], (std::pair<std::string, std::string>("authorization", "new")));
}

TEST(Metadata, ProvenanceLeavesOutOnlyTheUnsendableId) {
  Metadata md;
  add_provenance(md, Provenance{"bad\nid", "am-1"});
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].first, "x-assistant-message-id");

  Metadata empty;
  add_provenance(empty, Provenance{"", ""});
  // Empty ids are sendable, so both entries are present with empty values.
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0], (std::pair<std::string, std::string>("x-session-id", "")));
  EXPECT_EQ(empty[1], (std::pair<std::string, std::string>("x-assistant-message-id", "")));
}

}  // namespace
}  // namespace manager::client
