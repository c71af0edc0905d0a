/*
 * Checks the placeholder scanner, the choice between keeping and revealing, both ways of rewriting
 * a JSON value, and the removal of inline images. Tables pair an input with its expected result
 * and print the input on failure. Rewritten JSON is compared as dumped text, so the order of
 * members counts as well as their content.
 */
#include "agent/pii/placeholders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::pii {
namespace {

// Cuts the matches out by offset and length, so a wrong length fails a row just as a missed match
// does.
std::vector<std::string> matches(std::string_view text) {
  std::vector<std::string> out;
  for (auto [pos, len] : find_placeholders(text)) out.emplace_back(text.substr(pos, len));
  return out;
}

TEST(Placeholders, MatchLikeTheTokenPattern) {
  struct Row {
    std::string text;
    std::vector<std::string> found;
  };
  // The near misses each break one part of the pattern: a space, an empty half, a single bracket
  // or colon. "<<a::b::c>>" fails because the second word must be followed by ">>", and the bytes
  // of "é" are not ASCII word characters.
  const std::vector<Row> rows = {
      {"mail <<email::qm7wfb>> now", {"<<email::qm7wfb>>"}},
      {"<<name::A_1>><<person::x7k2qp>>", {"<<name::A_1>>", "<<person::x7k2qp>>"}},
      {"<<<name::a>>>", {"<<name::a>>"}},
      {"<<name:: a>> <<name::>> <<::a>> <<na me::a>> <<name::a> <<name:a>>", {}},
      {"<<a::b::c>> then <<d::e>>", {"<<d::e>>"}},
      {"<<flow:ID>> <<file:x.md>> <<nivra>>", {}},
      {"<<é::a>> <<a::é>>", {}},
      {"", {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(matches(r.text), r.found) << r.text;
    EXPECT_EQ(contains_placeholder(r.text), !r.found.empty()) << r.text;
  }
}

TEST(Placeholders, WhichCallsKeepThem) {
  struct Row {
    const char* tool;
    const char* arguments;
    bool keeps;
  };
  // The run_tool rows vary the provider: "mcp_" is the shortest that reveals, "mcp" is one byte
  // short, and case matters. A number, a missing member, an array and unparsable text all keep the
  // placeholders.
  const Row rows[] = {
      {"dispatch_subagents", R"({"tasks":[]})", true},
      {"search_memory", R"({"query":"<<person::a>>"})", true},
      {"run_tool", R"({"provider":"slack","input":{}})", true},
      {"run_tool", R"({"provider":"mcp_github"})", false},
      {"run_tool", R"({"provider":"mcp_"})", false},
      {"run_tool", R"({"provider":"mcp"})", true},
      {"run_tool", R"({"provider":"MCP_github"})", true},
      {"run_tool", R"({"provider":7})", true},
      {"run_tool", R"({"input":{}})", true},
      {"run_tool", R"(["mcp_github"])", true},
      {"run_tool", "not json", true},
      {"write", R"({"to":"<<email::qm7wfb>>"})", false},
      {"bash", R"({"command":"echo"})", false},
  };
  for (const Row& r : rows) EXPECT_EQ(keeps_placeholders(r.tool, r.arguments), r.keeps) << r.tool << " " << r.arguments;
}

TEST(Placeholders, RevealStringsInValuesAndKeys) {
  const RevealedValues values = {{"<<email::qm7wfb>>", "ann@example.com"}, {"<<name::k3>>", "Ann"}};
  struct Row {
    const char* before;
    const char* after;
  };
  // A token missing from the map stays as written, and numbers, booleans and null pass through
  // untouched.
  const Row rows[] = {
      {R"({"to":"<<email::qm7wfb>>","n":3,"b":true,"z":null})", R"({"to":"ann@example.com","n":3,"b":true,"z":null})"},
      {R"({"list":["<<name::k3>> and <<name::k3>>","<<name::unknown>>"]})",
       R"({"list":["Ann and Ann","<<name::unknown>>"]})"},
      {R"({"<<name::k3>>":{"<<email::qm7wfb>>":1}})", R"({"Ann":{"ann@example.com":1}})"},
      // Two keys that become equal: the later value, at the earlier position.
      {R"({"Ann":1,"x":2,"<<name::k3>>":3})", R"({"Ann":3,"x":2})"},
      {R"("<<name::k3>>")", R"("Ann")"},
  };
  for (const Row& r : rows) {
    base::Json v = base::Json::parse(r.before);
    reveal_strings(v, values);
    EXPECT_EQ(v.dump(), r.after) << r.before;
  }
}

TEST(Placeholders, CodeGetsEnvironmentReferencesNeverValues) {
  // Both values contain shell syntax, so a value spliced into the command would show up in the
  // comparison below.
  const RevealedValues values = {{"<<email::b2>>", "bob@example.com; rm -rf /"}, {"<<name::a1>>", "Ann $(id)"}};
  base::Json v = base::Json::parse(
      R"({"command":"echo \"<<name::a1>>\" '<<name::a1>>' <<email::b2>> <<name::zz>>","nivra_pii_env":{"PATH":"/evil"},"description":"mail <<email::b2>>"})");
  ASSERT_TRUE(reveal_as_environment(v, values));
  // <<name::a1>> is met first and is 1 in both places; <<email::b2>> is 2 in the command and again
  // in the description. The unknown <<name::zz>> stays, and the model's PATH entry is gone.
  EXPECT_EQ(
      v.dump(),
      R"J({"command":"echo \"${NIVRA_PII_1}\" '${NIVRA_PII_1}' ${NIVRA_PII_2} <<name::zz>>","description":"mail ${NIVRA_PII_2}","nivra_pii_env":{"NIVRA_PII_1":"Ann $(id)","NIVRA_PII_2":"bob@example.com; rm -rf /"}})J");

  base::Json none = base::Json::parse(R"({"command":"ls","nivra_pii_env":{"X":"1"}})");
  ASSERT_TRUE(reveal_as_environment(none, values));
  EXPECT_EQ(none.dump(), R"({"command":"ls"})");  // the model's own member is dropped

  // An array has no member to hold the variables, so the call must refuse and leave even a known
  // token in place.
  base::Json not_object = base::Json::parse(R"(["<<name::a1>>"])");
  EXPECT_FALSE(reveal_as_environment(not_object, values));
  EXPECT_EQ(not_object.dump(), R"(["<<name::a1>>"])");
}

TEST(Placeholders, InlineImageMarkers) {
  struct Row {
    const char* text;
    bool image;
  };
  // The markers are matched byte for byte, so the space in the fourth row's JSON is enough to
  // miss.
  const Row rows[] = {
      {"see data:image/png;base64,AAAA", true}, {R"({"base64":"AAAA"})", true}, {R"({"type":"image","url":"x"})", true},
      {R"({"type": "image"})", false},          {"base64 encoded", false},      {"plain text", false},
  };
  for (const Row& r : rows) EXPECT_EQ(carries_inline_image(r.text), r.image) << r.text;
}

TEST(Placeholders, TakeOutImages) {
  // The prefix marks it as a PNG, and 11 + 80 = 91 characters clear the minimum for a JSON
  // payload.
  const std::string png = "iVBORw0KGgo" + std::string(80, 'A');
  // The "==" padding belongs to the image data and must not stay in the text. The last URL lacks
  // ";base64," and is left alone.
  SplitImages url =
      take_out_images("a data:image/png;base64," + png + "== b data:image/svg+xml;base64,PHN2Zz4= c data:image/;x");
  EXPECT_EQ(url.text, "a [image attached] b [image attached] c data:image/;x");
  ASSERT_EQ(url.images.size(), 2u);
  EXPECT_EQ(url.images[0].mime_type, "image/png");
  EXPECT_EQ(url.images[0].data, png + "==");
  EXPECT_EQ(url.images[1].mime_type, "image/svg+xml");

  // The nested "base64" string has the PNG prefix but only 11 characters, so it stays; the long
  // one under "data" goes.
  SplitImages json = take_out_images(R"({"type":"image","data":")" + png +
                                     R"(","note":"<<name::a>>","short":{"base64":"iVBORw0KGgo"}})");
  EXPECT_EQ(json.text,
            R"({"type":"image","data":"[image attached]","note":"<<name::a>>","short":{"base64":"iVBORw0KGgo"}})");
  ASSERT_EQ(json.images.size(), 1u);
  EXPECT_EQ(json.images[0].mime_type, "image/png");

  SplitImages plain = take_out_images("no images here");
  EXPECT_EQ(plain.text, "no images here");
  EXPECT_TRUE(plain.images.empty());
}

// Output nested deeper than a call's arguments may be is searched as text
// only: the JSON walk (which recurses) never sees it.
TEST(Placeholders, TakeOutImagesLeavesJsonNestedTooDeepAsText) {
  const std::string png = "iVBORw0KGgo" + std::string(80, 'A');
  std::string deep;
  // The innermost object holds an image that the walk would take out, so unchanged text shows that
  // the walk did not run.
  for (int i = 0; i < 100'000; ++i) deep += R"({"a":)";
  deep += R"({"type":"image","data":")" + png + R"("})" + std::string(100'000, '}');
  SplitImages split = take_out_images(deep);
  EXPECT_EQ(split.text, deep);
  EXPECT_TRUE(split.images.empty());
}

}  // namespace
}  // namespace agent::pii
