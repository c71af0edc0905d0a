/*
 * Compares the formatter's output with exact expected text. Records are built by hand with a fixed
 * time, so no clock, filter or subscriber takes part. The layout tests check whole lines, plain
 * and coloured, while the string and double tests call append_debug_str and format_f64 directly
 * with tables of inputs.
 */
#include "telemetry/log_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace telemetry {
namespace {

using namespace std::chrono;

// The microsecond part has six distinct digits, so a truncated or reordered fraction would show in
// the expected text.
base::WallTime at_fixed_time() { return base::WallTime(sys_days{year{2026} / 12 / 21} + 21h + 8min + 24s + 123456us); }

// Shared by the plain and the coloured layout test, so both describe the same event: one span with
// a field, then an integer, a bool and a string.
LogRecord drain_record() {
  LogRecord r;
  r.time = at_fixed_time();
  r.level = Level::info;
  r.target = "agent::manager::session_drain";
  r.spans = {Span{"session_drain", {{"session_id", "s1"}}}};
  r.message = "session drain started";
  r.fields = {{"attempt", 2}, {"ok", true}, {"name", "x"}};
  return r;
}

TEST(LogFormatTest, PlainLineLayout) {
  EXPECT_EQ(format_line(drain_record(), false),
            "2026-12-21T21:08:24.123456Z  INFO session_drain{session_id=\"s1\"}: "
            "agent::manager::session_drain: session drain started attempt=2 ok=true name=\"x\"");
}

TEST(LogFormatTest, ColouredLineLayout) {
  // Field values carry no style of their own, and the braces and the colon are painted apart from
  // the span name, which explains the back-to-back resets.
  EXPECT_EQ(format_line(drain_record(), true),
            "\x1b[2m2026-12-21T21:08:24.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1msession_drain\x1b[0m\x1b[1m{\x1b[0m\x1b[3msession_id\x1b[0m\x1b[2m=\x1b[0m\"s1\"\x1b[1m}\x1b[0m"
            "\x1b[2m:\x1b[0m "
            "\x1b[2magent::manager::session_drain\x1b[0m\x1b[2m:\x1b[0m session drain started "
            "\x1b[3mattempt\x1b[0m\x1b[2m=\x1b[0m2 \x1b[3mok\x1b[0m\x1b[2m=\x1b[0mtrue "
            "\x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"x\"");
}

TEST(LogFormatTest, LevelColumnsAndColours) {
  struct Case {
    Level level;
    const char* plain;
    const char* coloured;
  };
  // The space that pads INFO and WARN lies inside the colour sequence, so the coloured text keeps
  // it after the escape.
  const Case cases[] = {
      {Level::trace, "TRACE", "\x1b[35mTRACE\x1b[0m"}, {Level::debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::info, " INFO", "\x1b[32m INFO\x1b[0m"},  {Level::warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {Level::error, "ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    // With no spans and no fields, the expected line also shows that neither leaves a stray space
    // behind.
    LogRecord r;
    r.time = at_fixed_time();
    r.level = c.level;
    r.target = "t";
    r.message = "m";
    EXPECT_EQ(format_line(r, false), std::string("2026-12-21T21:08:24.123456Z ") + c.plain + " t: m");
    EXPECT_EQ(format_line(r, true), std::string("\x1b[2m2026-12-21T21:08:24.123456Z\x1b[0m ") + c.coloured +
                                        " \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m");
  }
}

TEST(LogFormatTest, NestedSpansAndSpanWithoutFields) {
  LogRecord r;
  r.time = at_fixed_time();
  r.level = Level::warn;
  r.target = "agent::runner";
  // The second span has no fields, so it must appear as "inner:" without braces, and directly
  // after the first span's colon.
  r.spans = {Span{"outer", {{"a", 1}, {"b", "two"}}}, Span{"inner", {}}};
  r.message = "slow";
  EXPECT_EQ(format_line(r, false), "2026-12-21T21:08:24.123456Z  WARN outer{a=1 b=\"two\"}:inner: agent::runner: slow");
  EXPECT_EQ(format_line(r, true),
            "\x1b[2m2026-12-21T21:08:24.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[1mouter\x1b[0m\x1b[1m{\x1b[0m\x1b[3ma\x1b[0m\x1b[2m=\x1b[0m1 "
            "\x1b[3mb\x1b[0m\x1b[2m=\x1b[0m\"two\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
            "\x1b[1minner\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2magent::runner\x1b[0m\x1b[2m:\x1b[0m slow");
}

TEST(LogFormatTest, FieldValueKinds) {
  // The level is not set here or in the message test below; INFO in the expected line is
  // LogRecord's default.
  LogRecord r;
  r.time = at_fixed_time();
  r.target = "t";
  r.message = "m";
  const std::string s = "owned";
  const size_t size = 7;
  // The largest uint64_t and the smallest int64_t do not fit one common integer type, so both must
  // keep their signedness. 0.1f must print as 0.1, not as its widened value, and Bare must print
  // without quotes.
  r.fields = {{"s", s},
              {"sv", std::string_view("view")},
              {"i", -3},
              {"u", size},
              {"max", std::numeric_limits<uint64_t>::max()},
              {"min", std::numeric_limits<int64_t>::min()},
              {"d", 1.5},
              {"f", 2.0f},
              {"g", 0.1f},
              {"b", false},
              {"reason", Bare{"NoDsn"}}};
  EXPECT_EQ(format_line(r, false),
            "2026-12-21T21:08:24.123456Z  INFO t: m s=\"owned\" sv=\"view\" i=-3 u=7 max=18446744073709551615 "
            "min=-9223372036854775808 d=1.5 f=2.0 g=0.1 b=false reason=NoDsn");
}

TEST(LogFormatTest, StringsUseRustDebugEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes a length of 5, because construction from a plain literal would stop at the
  // NUL and lose the "x".
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[31mred", "\"\\u{1b}[31mred\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable non-ASCII kept
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},                           // Zs other than space
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},                     // Cf
      {"e\xcc\x81", "\"e\\u{301}\""},                                // grapheme extender
      {"line\xe2\x80\xa8sep", "\"line\\u{2028}sep\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},  // invalid byte shown as U+FFFD
  };
  for (const auto& c : cases) {
    // append_debug_str appends, so each case needs a fresh string.
    std::string out;
    append_debug_str(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogFormatTest, MessageControlCharactersAreEscapedSoALineStaysOneLine) {
  LogRecord r;
  r.time = at_fixed_time();
  r.target = "t";
  // Only the newline and the ESC byte change. The quotes, braces and the backslash stay as
  // written, unlike in a quoted string field.
  r.message = "two\nlines {\"type\":\"x\"} \x1b[2J \\ \"q\"";
  // A Bare value is unquoted but goes through the same control escaping as the message.
  r.fields = {{"why", Bare{"a\nb"}}};
  EXPECT_EQ(format_line(r, false),
            "2026-12-21T21:08:24.123456Z  INFO t: two\\nlines {\"type\":\"x\"} \\u{1b}[2J \\ \"q\" why=a\\nb");
}

TEST(LogFormatTest, DoublesInRustShortestForm) {
  struct Case {
    double in;
    const char* out;
  };
  // The values sit on both sides of the switch to exponent form: 0.0001 is still plain and 0.00001
  // is not, 1e15 is plain and 1e16 is not.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {0.000015, "1.5e-5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e20, "1.25e20"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // The comparison is between texts, so the NaN case works although NaN never equals itself.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace telemetry
