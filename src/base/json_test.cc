#include "base/json.h"
#include "base/json_duplicates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Json, StrictParseRefusesDuplicatesAtAnyDepth) {
  EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_strict(R"({"x":[{"k":1,"k":1}]})").has_value());
  // Lenient keeps the last value.
  EXPECT_EQ((*parse_lenient(R"({"a":1,"a":2})"))["a"], 2);
}

// The refusal that names a key given twice, on both readers (a long text
// goes through the reader of its own), at any depth: the key as decoded,
// cut, with what would hide or garble it escaped. The plain strict reader
// names no key.
TEST(Json, ANamedRefusalShowsTheKeyAsReadOnEveryReader) {
  struct Case {
    std::string first;  // the key's text in the object, quotes included
    std::string second;
    std::string message;
  };
  const std::string long_key(100, 'k');
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
  std::string accented_shown;
  for (int i = 0; i < 31; ++i) accented_shown += "\xC3\xA9";
  const std::vector<Case> cases = {
      {R"("action")", R"("action")", "duplicate field `action`"},
      {R"("action")", R"("\u0061ction")", "duplicate field `action`"},
      {R"("a\nb")", R"("a\nb")", R"(duplicate field `a\nb`)"},
      {R"("nul\u0000")", R"("nul\u0000")", R"(duplicate field `nul\0`)"},
      {R"("\u202eevil")", R"("\u202eevil")", R"(duplicate field `\u{202e}evil`)"},
      {R"("say \"hi\\")", R"("say \"hi\\")", R"(duplicate field `say \"hi\\`)"},
      {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")", "duplicate field `\xF0\x9F\x98\x80`"},
      {"\"" + long_key + "\"", "\"" + long_key + "\"", "duplicate field `" + std::string(64, 'k') + "…`"},
      {"\"a" + accented + "\"", "\"a" + accented + "\"", "duplicate field `a" + accented_shown + "…`"},
  };
  const std::string pad(300 << 10, 'x');
  for (const Case& c : cases) {
    const std::string members = c.first + ":1," + c.second + ":2";
    for (const std::string& text :
         {"{" + members + "}", R"({"o":{"p":[1,{)" + members + "}]}}", R"({"pad":")" + pad + "\"," + members + "}",
          R"({"o":[{"pad":")" + pad + "\"}," + "{" + members + "}]}"}) {
      SCOPED_TRACE(text.substr(0, 80));
      const Result<Json> named = parse_strict_naming_duplicates(text);
      ASSERT_FALSE(named.has_value());
      EXPECT_EQ(named.error().to_string(), c.message);
      const Result<Json> plain = parse_strict(text);
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().to_string(), "duplicate key in JSON object");
    }
  }
  // Key bytes that are not UTF-8 are a fault of the text, not a duplicate.
  const Result<Json> invalid = parse_strict_naming_duplicates("{\"\xFF\":1,\"\xFF\":2}");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().to_string().starts_with("invalid JSON at byte ")) << invalid.error().to_string();
}

TEST(Json, ParseErrorNamesOffsetNotInput) {
  auto r = parse_strict(R"({"token":"secret-value")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("byte"), std::string::npos);
  auto lenient = parse_lenient(R"({"a":1,"a":2,"token":"secret-value")");
  ASSERT_FALSE(lenient);
  EXPECT_EQ(lenient.error().to_string().find("secret"), std::string::npos);
  EXPECT_NE(lenient.error().to_string().find("byte"), std::string::npos);
}

// A NUL byte is a fault wherever it stands: the whole text is read.
TEST(Json, NulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::size_t byte;
  } cases[] = {
      {"{\"type\":\"ping\"}\0trailing"s, 16},
      {"{\"type\":\"ping\"}\0"s, 16},
      {"\0{\"type\":\"ping\"}"s, 1},
      {"{\"type\":\"pi\0ng\"}"s, 12},
      {"[1,\0 2]"s, 4},
  };
  for (const auto& c : cases) {
    for (auto* parse : {&parse_strict, &parse_lenient}) {
      auto r = parse(c.text);
      ASSERT_FALSE(r) << c.byte;
      EXPECT_EQ(r.error().to_string(), "invalid JSON at byte " + std::to_string(c.byte));
    }
  }
}

TEST(Json, WriterKeepsInsertionOrderAndRepairsText) {
  Json j;
  j["type"] = "z";
  j["a"] = 1;
  j["text"] = std::string("bad\xFF");
  EXPECT_EQ(to_compact(j), "{\"type\":\"z\",\"a\":1,\"text\":\"bad\xEF\xBF\xBD\"}");
}

TEST(Json, FieldReadersWantExactKinds) {
  auto j = *parse_strict(
      R"({"s":"x","n":5,"neg":-1,"b":true,"o":{},"a":[],"max":9223372036854775807,"past":9223372036854775808,)"
      R"("huge":18446744073709551615,"min":-9223372036854775808})");
  EXPECT_EQ(get_string(j, "s"), "x");
  EXPECT_EQ(get_string(j, "n"), std::nullopt);
  EXPECT_EQ(get_uint(j, "n"), 5u);
  EXPECT_EQ(get_uint(j, "neg"), std::nullopt);
  EXPECT_EQ(get_int(j, "neg"), -1);
  // Signed readings stop at the type's bounds; nothing wraps.
  EXPECT_EQ(get_int(j, "max"), INT64_MAX);
  EXPECT_EQ(get_int(j, "min"), INT64_MIN);
  EXPECT_EQ(get_int(j, "past"), std::nullopt);
  EXPECT_EQ(get_int(j, "huge"), std::nullopt);
  EXPECT_EQ(get_uint(j, "huge"), UINT64_MAX);
  EXPECT_EQ(get_int(j, "n"), 5);
  EXPECT_EQ(get_bool(j, "b"), true);
  EXPECT_NE(get_object(j, "o"), nullptr);
  EXPECT_EQ(get_object(j, "a"), nullptr);
  EXPECT_NE(get_array(j, "a"), nullptr);
}

// What parse_string_object must answer: the strict DOM reader's verdict,
// then the object and string checks in the text's order.
Result<StringMap> string_object_by_dom(const std::string& text) {
  TRY_ASSIGN(auto json, parse_strict(text));
  if (!json.is_object()) return fail("not a JSON object");
  StringMap out;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return fail("value of '" + key + "' is not a string");
    out[key] = value.get<std::string>();
  }
  return out;
}

// Both of its readers (simdjson for plain texts, nlohmann's parser for the
// rest) must agree with the DOM reader on every text, faults included.
TEST(Json, StringObjectReaderAgreesWithTheStrictReader) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      // read
      "{}",
      " {\n\t\"a\" : \"1\" ,\r\"b\":\"\"}  ",
      R"({"z":"1","a":"2","m":"3"})",
      R"({"d/f.txt":"ab","d":"x"})",
      R"({"q\"uote":"back\\slash","nl":"a\nb\t\/"})",
      R"({"\u00e9":"\u20ac","pair":"\ud83d\ude00"})",
      "{\"caf\xC3\xA9\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
      "\xEF\xBB\xBF{\"bom\":\"x\"}",
      R"({"del":"\u007f"})",
      // refused by the parser
      "",
      " ",
      "{",
      R"({"a":"1")",
      R"({"a":"1",})",
      R"({"a":"1"} x)",
      R"({"a":"1"}{})",
      R"({'a':"1"})",
      R"({"a":"1\x"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xFF\"}",
      "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"\xF4\x90\x80\x80\":\"x\"}",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":1e999})",
      "{\"a\":\"x\"}\0"s,
      "\0{}"s,
      R"({"a":"1"}])",
      // duplicates, at the top and deeper, before other faults
      R"({"a":"1","a":"2"})",
      R"({"a":1,"a":"2"})",
      R"({"a":"1","a":)",
      R"({"o":{"k":1,"k":2},"b":3})",
      R"({"x":[{"k":1,"k":1}]})",
      R"([{"k":1,"k":1}])",
      R"({"a":"1","\u0061":"2"})",
      // not an object, or not strings
      "[]",
      R"(["a"])",
      R"("a")",
      "1",
      "null",
      R"({"a":1})",
      R"({"a":"1","b":true,"c":null})",
      R"({"a":"1","b":{"c":"d"},"e":[]})",
      R"({"a":[],"b":2})",
      R"({"a":-0.5})",
      R"({"a":{},"b":"x"} x)",
  };
  for (const std::string& text : texts) {
    auto want = string_object_by_dom(text);
    auto got = parse_string_object(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << text;
    }
    // The same with room for simdjson's padding (no copy of the text).
    std::string padded = text;
    padded.reserve(text.size() + kStringObjectPadding);
    auto again = parse_string_object(padded);
    ASSERT_EQ(again.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(*again, *want) << text;
    }
  }
}

// The value's kinds, depth first: nlohmann's == takes 1 and 1u for equal.
std::string kinds(const Json& value) {
  std::string out = std::to_string(static_cast<int>(value.type()));
  if (value.is_structured()) {
    out += "(";
    for (const auto& item : value) out += kinds(item) + ",";
    out += ")";
  }
  return out;
}

// Texts of 256 KiB and more go through a reader of their own; each case sits
// in such a text, and the reading must be nlohmann's own: the same values of
// the same kinds, the same fault offsets, duplicates as before.
TEST(Json, LongTextsReadAsNlohmannReadsThem) {
  const std::string pad(300 << 10, 'x');
  const std::vector<std::string> cases = {
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00 h\u00C9")", R"("\u0000")",
      "\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "0", "-0", "-12", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-1.5e3", "1E+2", "2.5e-3", "1e-400", "true", "false",
      "null", "[]", "{}", R"([1,[2,{"x":[]}],{"":""}])", R"({"a":1,"b":2,"a":3})", " \t\n\r[ 1 , 2 ]\n ",
      // Faults, each left to nlohmann's reader.
      "01", "1.", ".5", "-", "+1", "1e", R"("\x")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "\"a\x01\"",
      "[1,]", R"({"a":1,})", R"({"a" 1})", "tru", "nul", "[1 2]", R"({"a":1}})", "\"\xFF\"", "1e400", "[", R"("abc)",
      R"({"a":)"};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    for (const std::string& text : {R"({"pad":")" + pad + R"(","v":)" + c + "}", "[" + c + R"(,")" + pad + R"("])",
                                    "\xEF\xBB\xBF[\"" + pad + "\"," + c + "]"}) {
      std::optional<Json> expected;
      std::string fault;
      try {
        expected = Json::parse(text);
      } catch (const Json::parse_error& e) {
        fault = "invalid JSON at byte " + std::to_string(e.byte);
      } catch (const Json::out_of_range&) {
        fault = "out of range";  // a number too large: its offset is not in the exception
      }
      const Result<Json> lenient = parse_lenient(text);
      const Result<Json> strict = parse_strict(text);
      if (expected) {
        ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
        EXPECT_EQ(*lenient, *expected);
        EXPECT_EQ(kinds(*lenient), kinds(*expected));
        EXPECT_EQ(to_compact(*lenient), to_compact(*expected));
        if (c.find(R"("a":3)") != std::string::npos) {
          ASSERT_FALSE(strict.has_value());
          EXPECT_EQ(strict.error().to_string(), "duplicate key in JSON object");
        } else {
          ASSERT_TRUE(strict.has_value()) << strict.error().to_string();
          EXPECT_EQ(*strict, *lenient);
        }
      } else {
        ASSERT_FALSE(lenient.has_value());
        ASSERT_FALSE(strict.has_value());
        if (fault == "out of range") {
          EXPECT_TRUE(lenient.error().to_string().starts_with("invalid JSON at byte "));
          EXPECT_EQ(strict.error().to_string(), lenient.error().to_string());
        } else {
          EXPECT_EQ(lenient.error().to_string(), fault);
          EXPECT_EQ(strict.error().to_string(), fault);
        }
      }
    }
  }
}

TEST(Json, StringObjectWriterWritesWhatTheOrderedWriterWrites) {
  const std::vector<StringMap> maps = {
      {},
      {{"src/a.txt", "0123abcd"}, {"b", ""}, {"a b/c-d_e.f", "x"}},
      {{"q\"uote", "back\\slash"}, {"ctl\x01\x1f", "nl\ntab\t\b\f\r"}, {"del\x7f", "/"}},
      {{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}, {"bad\xFF", "cut\xE2\x82"}, {"\xED\xA0\x80", "\xC0\xAF"}},
  };
  for (const StringMap& map : maps) {
    Json ordered = Json::object();
    for (const auto& [key, value] : map) ordered[key] = value;
    EXPECT_EQ(compact_string_object(map), to_compact(ordered));
  }
}

}  // namespace
}  // namespace base
