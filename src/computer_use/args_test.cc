// The corrections of what the model sends and what it reads back, and the
// steering texts of the listed host tools.
#include "computer_use/args.h"

#include <gtest/gtest.h>

#include "runtime/testing.h"

namespace computer_use {
namespace {

using base::Json;
using runtime::Task;

// Writes keys in their stored order, so the expected texts below also fix where a changed or added
// key ends up.
std::string compact(const Json& j) { return j.dump(); }

// Null and blank count as missing for "by", and null for "amount"; a 0, a number in "by" or a word
// in "amount" is the model's own choice and passes through. Filled keys keep their place, and new
// ones go to the end. An array comes back unchanged.
TEST(ScrollDefaults, OnlyMissingOrBlankValuesAreFilled) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", R"({"by":"page","amount":5})"},
      {R"({"by":"  ","amount":null,"pid":1})", R"({"by":"page","amount":5,"pid":1})"},
      {R"({"by":"line","amount":0})", R"({"by":"line","amount":0})"},
      {R"({"by":3,"amount":"many"})", R"({"by":3,"amount":"many"})"},
      {R"({"by":null})", R"({"by":"page","amount":5})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(compact(apply_scroll_defaults(Json::parse(in))), out) << in;
}

// The invalid rows each break one rule: upper-case hex or "S", seven digits instead of eight, no
// colon, no index, a sign, or trailing text. The row with a line break before the x makes sure
// that the end of a line is not taken for the end of the token.
TEST(ElementTokens, ValidTokensHaveEightLowerCaseHexDigitsAndADecimalIndex) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"s0000000b:1", true},   {"  s0000000b:12 \n", true}, {"sdeadbeef:0", true},
      {"s0000000B:1", false},  {"S0000000b:1", false},      {"s000000b:1", false},
      {"s0000000b1", false},   {"s0000000b:", false},       {"s0000000b:-1", false},
      {"s0000000b:1x", false}, {"s0000000b:1\nx", false},   {"s0000000b:١٢", true},  // Unicode digits
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_element_token(text), valid) << text;
}

// Removing the token moves the last key into its place: in the row with pid and x, x comes first,
// then pid, then the new "element_index". A token that cannot be read is dropped beside an index
// of -3, because any integer will do there, but 4.0 does not count as an integer and the token
// still fails. The number with twenty nines is too large for int64.
TEST(ElementTokens, SanitizingKeepsCleansOrTranslatesTheToken) {
  struct Case {
    std::string in;
    std::string out;  // the arguments after, or "error"
  };
  const std::vector<Case> cases = {
      {R"({"element_token":" s0000000b:1 ","pid":1})", R"({"element_token":"s0000000b:1","pid":1})"},
      {R"({"element_token":"s0000000b:1","pid":1})", R"({"element_token":"s0000000b:1","pid":1})"},
      {R"({"element_token":"12","pid":1,"x":2})", R"({"x":2,"pid":1,"element_index":12})"},
      {R"({"element_token":"[12]"})", R"({"element_index":12})"},
      {R"({"element_token":"[ 12 ]"})", R"({"element_index":12})"},
      {R"({"element_token":"element_index:12"})", R"({"element_index":12})"},
      {R"({"element_token":"element_index= 12"})", R"({"element_index":12})"},
      {R"({"element_token":"+7"})", R"({"element_index":7})"},
      {R"({"element_token":"-1"})", "error"},
      {R"({"element_token":"S0000000B:1"})", "error"},
      {R"({"element_token":"element_index:"})", "error"},
      {R"({"element_token":"[]"})", "error"},
      {R"({"element_token":"99999999999999999999"})", "error"},
      // Beside a usable index any invalid token simply goes.
      {R"({"element_token":"S0000000B:1","element_index":-3,"pid":1})", R"({"pid":1,"element_index":-3})"},
      {R"({"element_token":"junk","element_index":4.0})", "error"},
      {R"({"element_token":7,"pid":1})", R"({"pid":1})"},
      {R"({"element_token":null})", R"({})"},
      {R"({"element_token":"  ","a":1})", R"({"a":1})"},
      {R"({"pid":1})", R"({"pid":1})"},
  };
  for (const auto& c : cases) {
    auto r = sanitize_element_token_args(Json::parse(c.in));
    // A failure is reduced to the word "error" here; its exact wording is checked in the next
    // test.
    EXPECT_EQ(r ? compact(*r) : "error", c.out) << c.in;
  }
}

// The JSON escapes decode to a leading space, a quotation mark, a backslash and a final line
// break. The message must show them all escaped again, which proves that it quotes the value as
// received and not the trimmed one.
TEST(ElementTokens, TheInvalidFormatTextQuotesTheRawValue) {
  auto r = sanitize_element_token_args(Json::parse(R"({"element_token":" bad\"tok\\en\n"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display(),
      "element_token has invalid format (\" bad\\\"tok\\\\en\\n\"). Prefer element_token copied verbatim from the "
      "last get_window_state elements list (shape sXXXXXXXX:N, e.g. s0000000b:1). Alternative: element_index + "
      "snapshot_id + window_id. Do not invent tokens.");
}

// A JSON object is returned byte for byte, outer white space included. Arrays, numbers and strings
// are valid JSON but not objects, so they are wrapped as text, and so is an object followed by
// other words. Wrapping keeps the spaces around "done".
TEST(HostTexts, WhatTheModelReadsIsAlwaysAJsonObject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", R"({"success":true})"},         {"", R"({"success":true})"},
      {"done", R"({"text":"done"})"},         {" {\"a\":1} \n", " {\"a\":1} \n"},
      {"[1,2]", R"({"text":"[1,2]"})"},       {"5", R"({"text":"5"})"},
      {"\"s\"", R"({"text":"\"s\""})"},       {"{\"a\":1} trailing", R"({"text":"{\"a\":1} trailing"})"},
      {"  done  ", R"({"text":"  done  "})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ensure_json_object_text(in), out) << in;
}

// A quotation mark later in the line keeps a cell as it was, and so does a line with no bullet in
// front of the bracket. The index goes with its brackets while the indent, bullet and trailing
// text stay. The row of several lines shows that each line is judged by itself.
TEST(HostTexts, UnlabeledCellLinesAreRewrittenLabelledOnesKept) {
  const std::string replacement = "AXCell (non-clickable container — use nested AXButton/AXRow token)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  - [12] AXCell (row 3)", "  - " + replacement + " (row 3)"},
      {"  - [12] AXCell \"Inbox\"", "  - [12] AXCell \"Inbox\""},
      {"- [1]AXCell", "- " + replacement},
      {"a\n  - [4] AXCell x\n  - [5] AXButton \"Go\"\n- [6] AXCell\n",
       "a\n  - " + replacement + " x\n  - [5] AXButton \"Go\"\n- " + replacement + "\n"},
      {"text [3] AXCell", "text [3] AXCell"},
      {"\u3000- [7] AXCell", "\u3000- " + replacement},  // Unicode white space before the bullet
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub_unlabeled_axcell_markdown(in), out) << in;
}

// An empty message is still a message and comes back as an empty refusal; the default text
// replaces one that is missing or not a string. A refusal needs the boolean false, so the word
// "no" gives none.
TEST(PolicyAnswers, OnlyAnExplicitFalseRefuses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"allowed":false,"message":"no terminals"})", "no terminals"},
      {R"({"allowed":false,"message":""})", ""},
      {R"({"allowed":false})", "Nivra blocked this action."},
      {R"({"allowed":false,"message":5})", "Nivra blocked this action."},
      {R"({"allowed":true,"message":"x"})", std::nullopt},
      {R"({"allowed":"no"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([false])", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(policy_check_refusal(Json::parse(in)), out) << in;
}

// Looser than the token check: upper-case digits, one plus sign and any number of leading zeros
// are accepted. The limit is on the value and not the length, so s000000001 is 1 and sffffffff
// still fits, but s100000000 is 2^32 and does not.
TEST(SnapshotIds, TheirNumberIsAnUnsigned32BitHexValue) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"s0000000b", 11},          {"sFF", 255},
      {"s000000001", 1},          {"s+a", 10},
      {"sffffffff", 0xffffffffu}, {"s100000000", std::nullopt},
      {"s", std::nullopt},        {"s+", std::nullopt},
      {"S0b", std::nullopt},      {"s-1", std::nullopt},
      {"s0g", std::nullopt},      {"", std::nullopt},
      {"s++1", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(snapshot_id_num(in), out) << in;
}

// The sleep passed in adds up the requested time and returns at once, so the case of eight seconds
// takes no real time. NaN must never reach it, hence a total of zero, and is reported as null.
TEST(DurationWait, SleepsOnTheGivenTimerAndReportsTheSecondsAsGiven) {
  const std::string note =
      "Slept for a fixed duration. Pass pid + window_id to wait until the UI actually stops changing instead.";
  struct Case {
    double seconds;
    std::string waited;
    base::Nanos slept;
  };
  const std::vector<Case> cases = {
      {0.5, "0.5", std::chrono::milliseconds(500)},
      {8.0, "8.0", std::chrono::seconds(8)},
      {0.05, "0.05", std::chrono::milliseconds(50)},
      {std::nan(""), "null", base::Nanos::zero()},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts from zero; being a sum, it would also
    // reveal a second sleep.
    base::Nanos slept{0};
    const std::string out = runtime::testing::run([&]() -> Task<std::string> {
      // The lambdas capture by reference, which holds because run hands back the finished string
      // before these locals go out of scope.
      co_return co_await run_duration_wait(c.seconds, note, [&](base::Nanos d) -> Task<void> {
        slept += d;
        co_return;
      });
    });
    // Compared as text, so 8.0 must keep its decimal point and the keys their order.
    EXPECT_EQ(out,
              R"({"success":true,"waited_seconds":)" + c.waited + R"(,"mode":"duration","note":")" + note + R"("})");
    EXPECT_EQ(slept, c.slept);
  }
}

// Both steering functions work on one description, as for a tool that has an element token as well
// as scroll properties. The addressing paragraph comes first simply because its function is called
// first.
TEST(SchemaSteering, ParagraphsAreAddedOnceAndPropertyTextsReplaced) {
  std::string description = "Scroll the target.";
  Json schema = Json::parse(R"({"type":"object","properties":{"element_token":{"type":"string","description":"old"},
                                 "by":{"type":"string"},"amount":{"description":"old","type":"integer"}}})");
  for (int i = 0; i < 2; ++i) {  // listing the same tool twice
    steer_element_token_schema(description, schema);
    steer_scroll_schema(description, schema);
  }
  // The first and the last occurrence are the same when the text is there just once; the prefix
  // and suffix checks below show that it is there at all.
  EXPECT_EQ(description.find("Nivra addressing:"), description.rfind("Nivra addressing:"));
  EXPECT_EQ(description.find("Nivra scroll:"), description.rfind("Nivra scroll:"));
  EXPECT_TRUE(description.starts_with("Scroll the target.\n\nNivra addressing: prefer `element_token` copied"));
  EXPECT_TRUE(description.ends_with(
      "\n\nNivra scroll: prefer `by: \"page\"` for navigation (~1 viewport per unit); use `by: \"line\"` only for "
      "fine nudges. `amount` is 1–50 (Nivra defaults omitted `by`→page and omitted `amount`→5). Target nested "
      "scrollers with `element_token` or window-local `x,y`. For jump-to-edge use press_key home/end/pagedown."));
  const Json& p = schema["properties"];
  EXPECT_TRUE(p["element_token"]["description"].get<std::string>().starts_with("Opaque per-snapshot handle"));
  // An existing description is replaced in place, a missing one appended.
  EXPECT_EQ(p["amount"].begin().key(), "description");
  // "by" had only a "type" key, so its new description must be the last one.
  EXPECT_EQ(std::prev(p["by"].end()).key(), "description");
  EXPECT_EQ(p["by"]["description"],
            "Scroll granularity. Prefer \"page\" (~1 viewport per unit) for navigation; \"line\" only for fine "
            "nudges. Nivra defaults omitted by to \"page\".");

  // Without an element_token property nothing is added; the scroll
  // paragraph comes even when the schema is not an object.
  std::string other = "Press a key.";
  // Has properties but no "element_token", so the function returns before it touches the
  // description.
  Json key_schema = Json::parse(R"({"type":"object","properties":{"key":{"type":"string"}}})");
  steer_element_token_schema(other, key_schema);
  EXPECT_EQ(other, "Press a key.");
  std::string odd = "x";
  // A plain string has no properties to edit, but the scroll paragraph is added before the schema
  // is looked at.
  Json not_object = "schema";
  steer_scroll_schema(odd, not_object);
  EXPECT_TRUE(odd.starts_with("x\n\nNivra scroll:"));
  // A token property that is not an object still earns the paragraph.
  std::string t = "t";
  Json flag = Json::parse(R"({"properties":{"element_token":true}})");
  steer_element_token_schema(t, flag);
  EXPECT_TRUE(t.starts_with("t\n\nNivra addressing:"));
  // The boolean must survive: it cannot hold a description and must not be turned into an object
  // to take one.
  EXPECT_EQ(flag["properties"]["element_token"], true);
}

}  // namespace
}  // namespace computer_use
