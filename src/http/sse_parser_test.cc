/*
 * Checks that the events coming out of SseParser depend only on the bytes of the stream, not on
 * how those bytes are split between feed calls. One helper cuts a stream at given offsets, feeds
 * the pieces in order to a fresh parser and returns the events gathered, which a matcher then
 * compares field by field with the expected list. The split tests run this over a broad sample or
 * over short streams aimed at one boundary. The remaining tests drive a parser directly, for field
 * names, unfinished input and the size limit.
 */
#include "http/sse_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

// A stream that uses every line-end style, multi-line data, comments, the
// other fields, an event without data (never dispatched), a leading
// byte-order mark and multi-byte UTF-8.
const std::string kSample =
    "\xEF\xBB\xBF"
    "data: {\"a\":1}\r\n\r\n"
    ": keep-alive comment\n"
    "event: delta\r"
    "id: 7\r"
    "data: line one\r"
    "data:line two\r\r"
    "retry: 1500\n"
    "data: gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\n\n"
    "event: ignored-without-data\n\n"
    "data\n"
    "\n"
    "id: 8\r\n"
    "retry: soon\r\n"
    "unknown: field\r\n"
    "data:  two spaces\r\n"
    "data: after crlf\r\n"
    "\r\n"
    "data: [DONE]\n\n";

// Ids carry over, so "7" stays until `id: 8`. The type does not: the fourth event, from the bare
// `data` line, has an empty type although the dataless event before it set one. `retry: soon` is
// not a number and leaves retry unset.
std::vector<SseEvent> expected_sample() {
  return {
      {"", "{\"a\":1}", "", std::nullopt},
      {"delta", "line one\nline two", "7", std::nullopt},
      {"", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "7", 1500},
      {"", "", "7", std::nullopt},
      {"", " two spaces\nafter crlf", "8", std::nullopt},
      {"", "[DONE]", "8", std::nullopt},
  };
}

MATCHER_P(SameEvents, expected, "") {
  // Comparing sizes first keeps `expected[i]` in range in the loop below.
  if (arg.size() != expected.size()) {
    *result_listener << "got " << arg.size() << " events";
    return false;
  }
  for (size_t i = 0; i < arg.size(); ++i) {
    const SseEvent& a = arg[i];
    const SseEvent& e = expected[i];
    if (a.event != e.event || a.data != e.data || a.id != e.id || a.retry != e.retry) {
      *result_listener << "event " << i << " differs: data '" << a.data << "' event '" << a.event << "' id '" << a.id
                       << "'";
      return false;
    }
  }
  return true;
}

// Offsets in `cuts` are absolute, must not decrease and must not pass the end, since `cut - from`
// is unsigned. N cuts make N + 1 feeds; {3, 3} feeds bytes 0 to 2, an empty piece, then the rest.
std::vector<SseEvent> parse_in_pieces(const std::string& stream, const std::vector<size_t>& cuts) {
  SseParser parser;
  std::vector<SseEvent> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    // EXPECT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(parser.feed(std::string_view(stream).substr(from, cut - from), out).has_value());
    from = cut;
  }
  EXPECT_TRUE(parser.feed(std::string_view(stream).substr(from), out).has_value());
  return out;
}

TEST(SseParser, WholeSampleInOneChunk) { EXPECT_THAT(parse_in_pieces(kSample, {}), SameEvents(expected_sample())); }

TEST(SseParser, EverySplitPointGivesTheSameEvents) {
  // Both ends are included, so an empty first piece and an empty last piece are tried too.
  for (size_t cut = 0; cut <= kSample.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    EXPECT_THAT(parse_in_pieces(kSample, {cut}), SameEvents(expected_sample()));
  }
}

TEST(SseParser, EveryPairOfSplitPointsGivesTheSameEvents) {
  for (size_t a = 0; a <= kSample.size(); ++a) {
    // Starting `b` at `a` adds the case of an empty piece in the middle of the stream.
    for (size_t b = a; b <= kSample.size(); ++b) {
      const auto got = parse_in_pieces(kSample, {a, b});
      ASSERT_THAT(got, SameEvents(expected_sample())) << "splits at " << a << " and " << b;
    }
  }
}

TEST(SseParser, OneByteAtATime) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < kSample.size(); ++i) cuts.push_back(i);
  EXPECT_THAT(parse_in_pieces(kSample, cuts), SameEvents(expected_sample()));
}

TEST(SseParser, CrAtChunkEndAndLfAtNextStartAreOneLineEnd) {
  // Were the split CRLF two line ends, the empty line between them would end
  // the event early and the second data line would become an event of its own.
  const std::string stream = "data: a\r\ndata: b\r\n\r\n";
  // The CRs sit at offsets 7, 16 and 18, so these cuts fall right after each; the last one splits
  // the empty line that ends the event.
  for (size_t cut : {size_t{8}, size_t{17}, size_t{19}}) {
    SCOPED_TRACE(cut);
    // Stops the test if an edit to the stream moves the CRs away from the cuts.
    ASSERT_TRUE(stream[cut - 1] == '\r' && stream[cut] == '\n');
    EXPECT_THAT(parse_in_pieces(stream, {cut}), SameEvents(std::vector<SseEvent>{{"", "a\nb", "", std::nullopt}}));
  }
}

TEST(SseParser, LoneCrsAreLineEndsEvenAcrossChunks) {
  const std::string stream = "data: a\r\rdata: b\r\r";
  // Cut 8 separates the two CRs after `a`; cut 9 starts the next piece with `d`, which must not be
  // skipped as an LF would be. The stream ends in a CR, so the last event must come out without
  // waiting for a further byte.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THAT(parse_in_pieces(stream, {cut}),
                SameEvents(std::vector<SseEvent>{{"", "a", "", std::nullopt}, {"", "b", "", std::nullopt}}));
  }
}

TEST(SseParser, SplitInsideUtf8SequenceKeepsTheCharacter) {
  const std::string stream = "data: \xF0\x9F\x98\x80\xE2\x82\xAC\n\n";
  // The emoji fills bytes 6 to 9 and the euro sign 10 to 12, so the cuts run from just before the
  // first character to just after the second.
  for (size_t cut = 6; cut <= 13; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THAT(parse_in_pieces(stream, {cut}),
                SameEvents(std::vector<SseEvent>{{"", "\xF0\x9F\x98\x80\xE2\x82\xAC", "", std::nullopt}}));
  }
}

// Only a field named exactly "data" carries data; names that merely start
// like it are other fields and are ignored.
TEST(SseParser, OnlyTheFieldNamedDataCarriesData) {
  struct Case {
    const char* line;
    std::vector<std::string> data;  // of the events dispatched
  };
  // {""} means one event with empty data, {} no event at all. The name ends at the first colon and
  // one space after it is dropped, so `data:: x` yields ": x". Case and spaces count in the name.
  const std::vector<Case> cases = {
      {"data: x", {"x"}}, {"data:x", {"x"}}, {"data:", {""}}, {"data", {""}},  {"data:: x", {": x"}},
      {"datax: y", {}},   {"data : y", {}},  {"dat: y", {}},  {"DATA: y", {}}, {" data: y", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each ending is doubled: the first half ends the field's line, the second is the empty line
    // that ends the event.
    for (const char* end : {"\n\n", "\r\n\r\n", "\r\r"}) {
      SseParser parser;
      std::vector<SseEvent> out;
      ASSERT_TRUE(parser.feed(std::string(c.line) + end, out).has_value());
      std::vector<std::string> data;
      for (const auto& e : out) data.push_back(e.data);
      EXPECT_EQ(data, c.data);
    }
  }
}

TEST(SseParser, UnfinishedEventIsNotDispatched) {
  SseParser parser;
  std::vector<SseEvent> out;
  ASSERT_TRUE(parser.feed("data: complete\n\ndata: half", out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "complete");
}

TEST(SseParser, OversizedLineFailsAndStaysFailed) {
  SseParser parser(64);
  std::vector<SseEvent> out;
  // These 106 bytes contain no line end, so the limit of 64 has to apply to a line still being
  // collected.
  EXPECT_FALSE(parser.feed("data: " + std::string(100, 'x'), out).has_value());
  // Line ends alone add almost nothing, so this failure comes from the earlier one being
  // remembered.
  const auto again = parser.feed("\n\n", out);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().to_string().starts_with("http client: "));
  EXPECT_TRUE(out.empty());
}

TEST(SseParser, OversizedEventOverManyLinesFails) {
  SseParser parser(64);
  std::vector<SseEvent> out;
  std::string stream;
  // Each line is 16 bytes before its LF, well under 64, but the joined data would reach 20 * 10 +
  // 19 = 219 bytes, so only a limit on the whole event can refuse it.
  for (int i = 0; i < 20; ++i) stream += "data: 0123456789\n";
  EXPECT_FALSE(parser.feed(stream, out).has_value());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace http
