// get_trigger_schema: its description and schema, the reading of schema
// bytes, the miss text, and lookups against the test manager (one per
// provider, matching without regard to case, partial and total misses).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/integrations/trigger_schema.h"
#include "base/json.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace agent::tools::integrations {
namespace {

using test_support::Reply;

// The cases mark the border between value and text: whitespace around JSON is accepted, but
// anything after the closing brace turns the whole input into a string. The single invalid byte
// \xff becomes the three-byte replacement character.
TEST(TriggerSchema, SchemaBytes) {
  struct Case {
    std::string bytes;
    base::Json value;
  };
  const Case cases[] = {
      {"", base::Json::object()},
      {"null", base::Json(nullptr)},
      {R"( {"type":"object","properties":{"b":{},"a":{}}} )",
       base::Json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})")},
      {"type: object\nproperties: {}", base::Json("type: object\nproperties: {}")},
      {"{\"a\":1} trailing", base::Json("{\"a\":1} trailing")},
      {"bad \xff bytes", base::Json("bad \xEF\xBF\xBD bytes")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_schema_bytes(c.bytes), c.value) << c.bytes;
  // Keys keep the manager's order.
  EXPECT_EQ(base::to_compact(parse_schema_bytes(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

// A schema from the manager nested far past any real one is passed on as
// its text: writing it out again would recurse once per level.
TEST(TriggerSchema, DeepSchemasStayText) {
  // 100000 levels are far beyond kTriggerSchemaDepth, which is 64. The input is plain ASCII, so
  // UTF-8 repair leaves it alone and the equal size shows that nothing was cut off.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"items":)";
  deep += "{}";
  for (int i = 0; i < 100000; ++i) deep += "}";
  const base::Json value = parse_schema_bytes(deep);
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.get<std::string>().size(), deep.size());
  // 60 wrappers around an innermost {} make 61 nested objects, just under the cap of 64, so this
  // one is still parsed.
  std::string fine;
  for (int i = 0; i < 60; ++i) fine += R"({"items":)";
  fine += "{}" + std::string(60, '}');
  EXPECT_TRUE(parse_schema_bytes(fine).is_object());
}

TEST(TriggerSchema, MissMessage) {
  KnownTriggerIds known;
  // Inserts ev-y down to ev-a, 25 ids in descending order, so the expected text can only come from
  // the set's own sorting and not from insertion order.
  for (int i = 0; i < 25; ++i) known["github"].insert("ev-" + std::string(1, static_cast<char>('y' - i)));
  known["linear"] = {"new-issue", "comment", "b-update"};
  // A known provider without ids must read the same as mcp-1, which is missing from the map.
  known["empty"] = {};
  const std::string none =
      "` has no integration triggers. For an `mcp-` provider, use `flows` `action=test_trigger` with a tool from its "
      "`mcp_trigger_tools`.";
  // Builds ev-a to ev-t, the 20 ids that fit under kMissIdsShown; ev-u to ev-y must not be shown.
  std::string first20;
  for (char c = 'a'; c < 'a' + 20; ++c) first20 += std::string(first20.empty() ? "" : ", ") + "ev-" + c;
  // "GitHub" is found under the key "github", yet the message repeats the model's own spelling.
  EXPECT_EQ(trigger_miss_message({{"GitHub", "push"}, {"linear", "x"}, {"empty", "y"}, {"mcp-1", "list"}}, known),
            "trigger(s) not found:\nGitHub/push: no such event id. `GitHub` event ids: " + first20 +
                "\nlinear/x: no such event id. `linear` event ids: b-update, comment, new-issue\nempty/y: `empty" +
                none + "\nmcp-1/list: `mcp-1" + none);
  // Without misses only the heading remains. call() does not produce this text, since it asks for
  // a message only when at least one request missed.
  EXPECT_EQ(trigger_miss_message({}, known), "trigger(s) not found:\n");
}

// Label and description are derived from the id, so a test can predict the full entry from the id
// alone. An omitted input schema stays empty and is expected to come back as {}.
proto::Trigger trigger(std::string provider, std::string id, std::string input_schema = "") {
  proto::Trigger t;
  t.set_provider(std::move(provider));
  t.set_id(id);
  t.set_name("Label " + id);
  t.set_description("When " + id);
  t.set_delivery("webhook");
  t.set_input_schema(std::move(input_schema));
  t.set_output_schema(R"({"type":"object","properties":{"title":{"type":"string"}}})");
  return t;
}

// Runs the tool against a fake manager, from raw argument text to result. Members are constructed
// in declaration order, and that order matters: env_ applies its setting before the manager and
// the client exist, and manager_ must precede tool_, whose client is built from it. Destruction
// goes the other way round.
class TriggerSchemaTest : public ::testing::Test {
 protected:
  // The caller takes ownership of the returned pointer; here that is env_.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }
  // Arguments first go through read_record, as a separate step from the call. Its failures get the
  // prefix "unreadable: ", which lets a test tell a missing field from a refusal made inside
  // call().
  ToolResult run(const std::string& arguments) {
    auto record = tool_.read_record(base::Json::parse(arguments));
    if (!record) return std::unexpected(ToolError::msg("unreadable: " + record.error()));
    return runtime::testing::run([&]() { return tool_.call_record(std::move(*record), {"call_1"}); });
  }
  // Gives the text of a success or of an error alike, so that a table of cases can compare both in
  // one way.
  static std::string text_of(const ToolResult& r) { return r ? *r : r.error().payload(); }

  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  GetTriggerSchemaTool tool_{test_support::fake_manager_client(manager_), {"github", "linear"}};
};

TEST_F(TriggerSchemaTest, DescriptionAndSchema) {
  EXPECT_EQ(tool_.name(), "get_trigger_schema");
  // Pins the exact length, so an edit to the middle or end of the description fails here even
  // though only its beginning is compared below.
  EXPECT_EQ(tool_.description().size(), 450u);
  EXPECT_TRUE(tool_.description().starts_with(
      "Fetch input_schema (filters/poll params) and output_schema (event payload for {{ trigger.input.* }})"));
  EXPECT_TRUE(tool_.parallel_safe());
  // The comparison is on compact text, so key order counts too. The enum must hold the two names
  // given to the fixture's tool, in the order given.
  EXPECT_EQ(base::to_compact(tool_.parameters()),
            R"({"type":"object","properties":{"triggers":{"type":"array","description":"Triggers to look up (max 20). )"
            R"(Each entry is provider + catalog event id from the compact trigger list.","minItems":1,"maxItems":20,)"
            R"("items":{"type":"object","properties":{"provider":{"type":"string","enum":["github","linear"],)"
            R"("description":"Connected integration provider."},"name":{"type":"string","description":"Catalog event )"
            R"(id used as trigger_ref.name (e.g. new-issue)."}},"required":["provider","name"]}}},)"
            R"("required":["triggers"]})");
}

TEST_F(TriggerSchemaTest, RefusalsMakeNoLookup) {
  // Each entry gets its own name, e0, e1 and so on, so removing duplicates cannot shrink the list.
  auto entries = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + R"({"provider":"github","name":"e)" + std::to_string(i) + "\"}";
    return R"({"triggers":[)" + out + "]}";
  };
  struct Case {
    std::string args;
    std::string text;
  };
  // In the third case the first entry is valid and the second has a blank name. The whole list is
  // checked before the first lookup, so the valid entry causes no request either.
  const Case cases[] = {
      {R"({"triggers":[]})", "triggers must be a non-empty array"},
      {entries(21), "triggers max is 20 per call; got 21"},
      {R"({"triggers":[{"provider":"github","name":"push"},{"provider":"linear","name":"  "}]})",
       "each trigger requires non-empty provider and name (catalog event id)"},
      {R"({"triggers":[{"provider":"github"}]})", "unreadable: missing field `name` in `triggers[0]`"},
      {R"({})", "unreadable: missing field `triggers`"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(run(c.args)), c.text) << c.args;
  // Must come before the 20-entry run below, which does send a request.
  EXPECT_TRUE(manager_.requests().empty());
  manager_.set_default("GetTriggers", Reply::message(proto::Triggers()));
  // Exactly 20 entries pass the limit. The default reply has no triggers, so all of them miss and
  // the call ends in the total-miss error.
  EXPECT_EQ(run(entries(20)).error().kind(), ToolError::Kind::Verbatim) << "20 entries are looked up";
}

TEST_F(TriggerSchemaTest, OneLookupPerProviderAndEntriesInRequestOrder) {
  // The third trigger has no id and must be skipped, as it could not be requested. "Release" tests
  // case-insensitive matching, and its input schema is not JSON, so it must arrive as a string.
  proto::Triggers github;
  *github.add_triggers() = trigger("github", "push");
  *github.add_triggers() = trigger("github", "new-issue", "");
  *github.add_triggers() = trigger("github", "");
  *github.add_triggers() = trigger("github", "Release", "not json");
  // The replies are queued in the order of the lookups: GitHub is named first in the request,
  // linear second.
  manager_.push("GetTriggers", Reply::message(github));
  manager_.push("GetTriggers", Reply::message(proto::Triggers()));
  const ToolResult r =
      run(R"({"triggers":[{"provider":" GitHub ","name":"NEW-ISSUE"},{"provider":"github","name":"new-issue"},)"
          R"({"provider":"linear","name":"comment"},{"provider":"github","name":"release"},)"
          R"({"provider":"GITHUB","name":"nope"}]})");
  ASSERT_TRUE(r) << r.error().payload();
  const auto lookups = manager_.requests_as<proto::GetTriggersRequest>("GetTriggers");
  // Five entries name two distinct providers, so two lookups are made. The first one carries
  // "GitHub", the first spelling seen, without its spaces.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].provider(), "GitHub");
  EXPECT_EQ(lookups[1].provider(), "linear");
  const std::string text = *r;
  const size_t split = text.find("\n\nNot found:\n");
  ASSERT_NE(split, std::string::npos) << text;
  const base::Json found = base::Json::parse(text.substr(0, split));
  EXPECT_EQ(found.dump(2), text.substr(0, split)) << "pretty JSON, two spaces";
  // The first two entries are the same trigger and give one result; "release" gives the second.
  // The other two miss.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(
      found[0].dump(),
      R"({"provider":"github","name":"new-issue","label":"Label new-issue","description":"When new-issue",)"
      R"("delivery":"webhook","input_schema":{},"output_schema":{"type":"object","properties":{"title":{"type":"string"}}}})");
  // The entry keeps the catalog's capital letter, while the miss list below shows "release",
  // because its ids come from the lower-cased table keys.
  EXPECT_EQ(found[1]["name"], "Release");
  EXPECT_EQ(found[1]["input_schema"], "not json");
  // 13 is the length of "\n\nNot found:\n". The miss message follows with its own heading.
  EXPECT_EQ(text.substr(split + 13),
            "trigger(s) not found:\nlinear/comment: `linear` has no integration triggers. For an `mcp-` provider, use "
            "`flows` `action=test_trigger` with a tool from its `mcp_trigger_tools`.\nGITHUB/nope: no such event id. "
            "`GITHUB` event ids: new-issue, push, release");
}

TEST_F(TriggerSchemaTest, NothingFoundOrALookupFailed) {
  manager_.push("GetTriggers", Reply::message(proto::Triggers()));
  // mcp-1 is not among the schema's provider choices, yet it is looked up: the enum guides the
  // model but does not reject the call.
  const ToolResult none = run(R"({"triggers":[{"provider":"mcp-1","name":"list"}]})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ToolError::Kind::Verbatim);
  EXPECT_TRUE(none.error().payload().starts_with("trigger(s) not found:\nmcp-1/list: `mcp-1` has no integration"));

  proto::Triggers github;
  *github.add_triggers() = trigger("github", "push");
  // The github lookup succeeds and would satisfy the first entry, but the failure for linear must
  // still turn the whole call into an error that names linear.
  manager_.push("GetTriggers", Reply::message(github));
  manager_.push("GetTriggers", Reply::status(grpc::StatusCode::NOT_FOUND, "no such provider"));
  const ToolResult failed =
      run(R"({"triggers":[{"provider":"github","name":"push"},{"provider":"linear","name":"x"}]})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().payload().starts_with("get_triggers(linear): ")) << failed.error().payload();
}

}  // namespace
}  // namespace agent::tools::integrations
