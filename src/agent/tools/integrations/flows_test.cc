// The flows tool: its description, schema and embedded skill, the argument
// helpers and the result text, and the four operations against the test
// manager (what each sends, what the model reads back).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/integrations/flows.h"
#include "agent/tools/integrations/flows_skill_document.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace agent::tools::integrations {
namespace {

using test_support::Reply;

// Pins what the model is shown about the tool. No call is made: the manager and the client exist
// because the tool's constructor needs a client.
TEST(Flows, DescriptionAndSchema) {
  // The override is declared first, so it is in force while the manager and the client are built,
  // and it is destroyed last, after both.
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  test_support::FakeWorkspaceManager manager;
  FlowsTool tool(test_support::fake_manager_client(manager), "user-1", "sess-1");
  EXPECT_EQ(tool.name(), "flows");
  // The size is in bytes. Together with the opening, the ending and the phrase below it catches
  // nearly any edit to the description, without repeating the whole text here.
  EXPECT_EQ(tool.description().size(), 991u);
  EXPECT_TRUE(tool.description().starts_with("Build and manage automation flows yourself, in this session. "));
  EXPECT_TRUE(
      tool.description().ends_with("if applied is false the draft is unchanged. Tag results with <<flow:ID>>."));
  EXPECT_NE(tool.description().find("and \"mcp-id/tool\" entries for those tools' schemas."), std::string::npos);
  // Compared as text, so the order of the properties counts as well as their content. It is the
  // member order of FlowsArgs, from action to id. Action is the one required key; what each
  // operation needs beyond it is checked during the call, not by the schema.
  EXPECT_EQ(
      base::to_compact(tool.parameters()),
      R"({"type":"object","properties":{)"
      R"("action":{"type":"string","enum":["catalog","test_trigger","create","update"],"description":"Which operation to perform."},)"
      R"("display_name":{"type":"string","description":"action=create or update. Flow title (e.g. \"Gmail to Slack\"). On update, omit to keep the current name."},)"
      R"("flow_id":{"type":"string","description":"action=update. Existing flow id."},)"
      R"("ops":{"type":"array","description":"action=create or update. Graph ops in order: create_node, update_node, delete_node, connect_nodes, disconnect_nodes, set_flow_name. Shapes are in the __internal_flows skill. Max 30 per call.","items":{"type":"object"}},)"
      R"("providers":{"type":"array","description":"action=catalog only. Providers to detail (trigger descriptions, mcp- tool descriptions). Add \"mcp-id/tool\" for that tool's input and output schemas. Omit for the overview.","items":{"type":"string"}},)"
      R"("provider":{"type":"string","description":"action=test_trigger. The mcp- provider."},)"
      R"("tool":{"type":"string","description":"action=test_trigger. The tool to run. It must have mode \"read\" in the catalog."},)"
      R"("connection_id":{"type":"string","description":"action=test_trigger. The provider's connection from the catalog."},)"
      R"("input":{"type":"object","description":"action=test_trigger. The tool's arguments, as fixed values."},)"
      R"("records":{"type":"string","description":"action=test_trigger. Path of the list that holds the records, from a previous test's lists. Omit to detect it."},)"
      R"("id":{"type":"array","description":"action=test_trigger. Fields that identify a record, from a previous test's fields or suggested_id.","items":{"type":"string"}}},)"
      R"("required":["action"]})");
}

// Checks both sides of the embedded manual: the parsed skill record, and the raw text with the
// structure and phrases that other texts lean on.
TEST(Flows, EmbeddedSkillDocument) {
  const ::skills::Skill skill = flows_skill();
  EXPECT_EQ(skill.name, "__internal_flows");
  EXPECT_EQ(skill.path, "internal://flows");
  // The source folds this description over several indented lines. The parsed value has single
  // spaces in place of the breaks and no newline at the end.
  EXPECT_EQ(skill.description,
            "Build and edit Nivra automation flows yourself in this session with the `flows` tool: the workflow, the "
            "graph ops, every node config, and flow templates. Load before the first `flows` create or update, and "
            "whenever the user asks for an automation, or a message tags a flow with `<<flow:ID>>`.");
  // The raw constant is checked here, not the parsed skill: front matter is recognised at the very
  // start, so a stray newline before the first dashes would matter.
  EXPECT_TRUE(kFlowsSkillDocument.starts_with("---\nname: __internal_flows\ndescription: >-\n  Build and edit"));
  // The headings, in the order the model reads them.
  const std::vector<std::string> headings = {
      "\n# Flows (internal)\n",
      "\n## Workflow\n",
      "\n## Ops\n",
      "\n## Node configs (exact shapes — match these keys)\n",
      "\n### TRIGGER (update_node only — never create/delete)\n",
      "\n#### manual / webhook\n",
      "\n#### integration\n",
      "\n### ACTION\n",
      "\n### ROUTER\n",
      "\n### AI (Run Agent)\n",
      "\n### Utility nodes (HTTP / WEBSEARCH / WEBFETCH / DELAY / SUB_FLOW / LOOP / STORE / CODE / MESSAGE)\n",
      "\n#### WEBSEARCH\n",
      "\n#### WEBFETCH\n",
      "\n#### HTTP\n",
      "\n#### DELAY\n",
      "\n#### SUB_FLOW\n",
      "\n#### LOOP\n",
      "\n#### STORE\n",
      "\n#### CODE\n",
      "\n#### MESSAGE\n",
      "\n## Templates\n",
      "\n## Rules\n",
  };
  // Each search starts where the previous heading ended, so a heading that exists but stands too
  // early is reported as missing. The newline closing one heading is already consumed and cannot
  // open the next, which is why two headings need a blank line or text between them.
  size_t at = 0;
  for (const std::string& h : headings) {
    const size_t found = kFlowsSkillDocument.find(h, at);
    // This has to stop the test. After a miss, found is npos, and adding the heading's size would
    // wrap round to a small offset, so the later searches would start at a meaningless place.
    ASSERT_NE(found, std::string::npos) << h;
    at = found + h.size();
  }
  // What the result texts and the tool's refusals rely on.
  for (std::string_view phrase :
       {"an automation graph: one TRIGGER plus steps, joined by edges", "There is no publish step.",
        "A new flow starts as a manual TRIGGER with id `trigger_node`.",
        "Max 30 ops per call; send larger builds as a create followed by updates.", "they are pinned from the catalog",
        "\"cron\": \"0 16 * * 5\", \"timezone\": \"Europe/Paris\"", "Enable & generate secret",
        "trigger_config.filters.__mcp_poll", "`confirmed_read`", "creates → updates → connects → disconnects → deletes",
        "`[a-zA-Z0-9_]+`", "{{ steps.<id>.output.response }}", "{{ now.format(\"YYYY-MM-DD HH:mm\") }}",
        "{{ input.input }}", "`incomplete: true`", "`applied: false`"}) {
    // The phrases are looked up from the start of the text each time, so unlike the headings they
    // may move freely. Rewording one fails the test, even a change of backticks or arrows.
    EXPECT_NE(kFlowsSkillDocument.find(phrase), std::string_view::npos) << phrase;
  }
  // The text holds characters outside ASCII, such as the long dash and the arrows in the op order,
  // so a file saved in another encoding would show up here.
  EXPECT_TRUE(base::is_valid_utf8(kFlowsSkillDocument));
  // Both limits are in bytes and exclusive: 18001 to 21999 passes. The window leaves room for
  // normal edits but notices a manual that lost a section or grew a lot, since the model reads it
  // whole.
  EXPECT_GT(kFlowsSkillDocument.size(), 18000u);
  EXPECT_LT(kFlowsSkillDocument.size(), 22000u);
  // Every call hands out the one parsed record.
  EXPECT_EQ(flows_skill().body, skill.body);
}

// Covers the pure helpers directly, with no manager and no tool, so a failure here points at the
// conversion itself and not at the call around it.
TEST(Flows, ArgumentHelpers) {
  struct InputCase {
    std::optional<base::Json> input;
    std::string text;
  };
  // Absent and JSON null both give the empty string. A string is passed on byte for byte, even
  // when it is not JSON, so judging it is left to the manager. Other values are written compactly
  // with their key order kept: q stays before n, although n sorts first.
  const InputCase inputs[] = {
      {std::nullopt, ""},
      {base::Json(nullptr), ""},
      {base::Json::parse(R"({"q": "a b", "n": 1})"), R"({"q":"a b","n":1})"},
      {base::Json(" not json { "), " not json { "},
      {base::Json::parse("[1, true]"), "[1,true]"},
  };
  for (const InputCase& c : inputs) EXPECT_EQ(input_json(c.input), c.text);

  // An empty text stands for a refusal, so one table holds both outcomes and the loop picks its
  // checks by has_value.
  struct OpsCase {
    std::optional<base::Json> ops;
    std::optional<std::string> text;  // none: refused
  };
  // The two forms are judged differently. A string needs just one character that is not white
  // space: broken JSON passes, and so does the text " [] ", which the manager then has to reject.
  // A real JSON array must have an element. An object is refused too, so a single op that was not
  // put into an array is not wrapped for the model.
  const OpsCase ops[] = {
      {base::Json("[{\"kind\": not json"), "[{\"kind\": not json"},
      {base::Json(" [] "), " [] "},
      {base::Json::parse(R"([{"kind": "set_flow_name", "display_name": "X"}])"),
       R"([{"kind":"set_flow_name","display_name":"X"}])"},
      {std::nullopt, std::nullopt},
      {base::Json(nullptr), std::nullopt},
      {base::Json(" \n "), std::nullopt},
      {base::Json::array(), std::nullopt},
      {base::Json::object(), std::nullopt},
      {base::Json(3), std::nullopt},
      {base::Json(true), std::nullopt},
  };
  for (const OpsCase& c : ops) {
    auto out = ops_json(c.ops);
    // Names the failing input in the report. The ternary is needed because an absent value has
    // nothing to dump.
    SCOPED_TRACE(c.ops ? c.ops->dump() : "absent");
    // Must be an assertion that ends the test: the branches below read the value or the error of
    // out, and reading the one it does not hold is undefined behaviour.
    ASSERT_EQ(out.has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(*out, *c.text);
    } else {
      EXPECT_EQ(out.error().kind(), ToolError::Kind::Msg);
      EXPECT_EQ(out.error().payload(),
                "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)");
    }
  }

  // The value counts as present because of the c; the blanks around it are no reason to refuse.
  // The helper returns no value, so the caller keeps the untrimmed string unless it trims it
  // itself.
  EXPECT_TRUE(require_nonempty("connection_id", std::string(" c ")));
  // White space alone is treated like an absent value, and the two messages are the same, so the
  // model reads one wording for both mistakes.
  EXPECT_EQ(require_nonempty("connection_id", std::string(" \t")).error().payload(), "connection_id is required");
  EXPECT_EQ(require_nonempty("connection_id", std::nullopt).error().payload(), "connection_id is required");

  struct ErrorCase {
    base::Error error;
    ToolError::Kind kind;
    std::string text;
  };
  // The mapping goes by the words of the message, in any letter case: both "TIMED OUT" and
  // "Timeout" count. A time-out becomes a Verbatim error with advice to look before retrying,
  // since the write may have gone through. Everything else becomes an Io error, with the action
  // and the message in its text.
  const ErrorCase errors[] = {
      {base::Error("upstream TIMED OUT"), ToolError::Kind::Verbatim,
       "flows(action=create): request timed out and may have saved. Check with workspace action=flows or "
       "action=flow before retrying."},
      // Only the outermost message counts.
      {base::Error("socket timeout").context("create_flow failed"), ToolError::Kind::Io,
       "flows(action=create): create_flow failed"},
      {base::Error("gateway Timeout"), ToolError::Kind::Verbatim,
       "flows(action=create): request timed out and may have saved. Check with workspace action=flows or "
       "action=flow before retrying."},
      {base::Error("connection refused"), ToolError::Kind::Io, "flows(action=create): connection refused"},
  };
  for (const ErrorCase& c : errors) {
    const ToolError e = map_flow_rpc_error("create", c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.payload(), c.text);
  }
}

// Builds the manager's answer that several tests start from. The display name is fixed, so it
// appears in the expected texts even where the request carried no name. Fields left unset read as
// empty strings or false, and the formatter has to cope with those.
proto::FlowToolResult flow_result(bool applied, std::string flow_id = "f-1") {
  proto::FlowToolResult r;
  r.set_flow_id(std::move(flow_id));
  r.set_display_name("Gmail to Slack");
  r.set_applied(applied);
  return r;
}

// Checks the whole text for each case, because the order of the lines and the absence of optional
// ones matter as much as the words.
TEST(Flows, ResultText) {
  // Expected at the very end whenever the result has a flow id, after a blank line. It is spelled
  // out once because three of the four cases end with it.
  const std::string tag = "\n\nTag this flow in your reply with <<flow:f-1>> so the user can preview it.";
  struct Case {
    const char* name;
    proto::FlowToolResult result;
    std::string text;
  };
  std::vector<Case> cases;
  {
    // Sets all the optional fields at once to fix their order: detail, ops, summary, the
    // incomplete notice, trigger help, then the node index. The draft was applied but one op was
    // skipped, hence the notice to resend just the skipped ops. The trigger help keeps its outer
    // blanks, while the node index loses its trailing newlines and space.
    proto::FlowToolResult r = flow_result(true);
    r.set_published(true);
    r.set_message("2 nodes added");
    r.set_detail("d");
    r.set_ops_summary("create_node ok; connect_nodes Skipped (no such node)");
    r.set_trigger_input_help("  Input: email ");
    r.set_node_index("trigger_node | Trigger | TRIGGER\npost | Post | ACTION\n\n ");
    cases.push_back({"applied, everything", r,
                     "Updated flow draft.\nid: f-1\nname: Gmail to Slack\napplied: true\npublished: true\ndetail: d\n"
                     "ops: create_node ok; connect_nodes Skipped (no such node)\nsummary: 2 nodes added\n"
                     "incomplete: true\nretry update with only the skipped ops, fixed — do not treat this flow as "
                     "finished.\n  Input: email \nnodes (id | name | type):\ntrigger_node | Trigger | TRIGGER\npost | "
                     "Post | ACTION" +
                         tag});
  }
  {
    // When nothing was applied, the header passed in gives way to the fixed refusal line, and the
    // ops are labelled as attempted, so the model does not take them for saved. With no message
    // there is no reason line, and published is left out as well.
    proto::FlowToolResult r = flow_result(false);
    r.set_ops_summary("update_node bad");
    cases.push_back({"not applied, no message", r,
                     "Flow update did not apply — draft unchanged.\nid: f-1\nname: Gmail to Slack\napplied: false\n"
                     "attempted ops (not saved): update_node bad" +
                         tag});
  }
  {
    // The same message field that gives a summary line on success gives a reason line here. A node
    // index or trigger help made of white space counts as empty, so no bare heading for the nodes
    // is printed.
    proto::FlowToolResult r = flow_result(false);
    r.set_message("unknown node");
    r.set_node_index("   ");
    r.set_trigger_input_help(" \n");
    cases.push_back({"not applied, reason, blank extras", r,
                     "Flow update did not apply — draft unchanged.\nid: f-1\nname: Gmail to Slack\napplied: false\n"
                     "reason: unknown node" +
                         tag});
  }
  // The id line stays even when the id is empty, but the tag line goes: a tag without an id would
  // point the user at no flow.
  cases.push_back({"no id, no tag line", flow_result(false, ""),
                   "Flow update did not apply — draft unchanged.\nid: \nname: Gmail to Slack\napplied: false"});
  // The same success header is passed for every case, which shows that the formatter itself
  // replaces it when applied is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_flow_tool_result("Updated flow draft.", c.result), c.text);
  }
}

// Runs arguments through the tool against a fake manager, so a test can check both what was sent
// and what the model reads. GoogleTest builds a new fixture for each test, so queued replies and
// recorded requests do not carry over from one to the next.
class FlowsTest : public ::testing::Test {
 protected:
  // Static, because it runs as the initialiser of the first member, before the rest of the fixture
  // exists. The caller owns the returned object; env_ takes it at once.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }

  // The result text, or the error's text as the model would see it.
  std::string run(const std::string& arguments) {
    // The same two steps as in use: the JSON is first read into a typed record, then the record is
    // called. A wrong type stops at the first step and a bad combination of arguments at the
    // second.
    auto record = tool_.read_record(base::Json::parse(arguments));
    // The prefix tells a reader failure from a refusal by the call in the expected texts. This
    // path returns before last_ok_ is set, so the flag still holds the outcome of an earlier run.
    if (!record) return "unreadable: " + record.error();
    // Drives the coroutine to its end before returning. The record is moved into the call, so the
    // lambda may be invoked just once.
    ToolResult r = runtime::testing::run([&]() { return tool_.call_record(std::move(*record), {"call_1"}); });
    last_ok_ = r.has_value();
    // Success text and error text come back alike as a string, so a test that cares about the
    // difference has to look at last_ok_.
    return r ? *r : r.error().payload();
  }

  // The member order matters, since members are built from top to bottom: the environment first,
  // then the manager, then the tool whose client is made from that manager. Destruction runs the
  // other way, so the tool goes before the manager it talks to.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  FlowsTool tool_{test_support::fake_manager_client(manager_), "user-1", "sess-1"};
  bool last_ok_ = false;
};

// Bad arguments must be answered locally, before any RPC. The cases follow the order of the
// checks, so each one gets a step further than the one before it within its operation.
TEST_F(FlowsTest, RefusalsSendNothing) {
  struct Case {
    const char* args;
    std::string text;
  };
  // The action is trimmed and lowered first: "GET" is reported as get and " list" as list, both
  // with a pointer to the workspace tool. Quotes inside an unknown action are escaped in the
  // message. For test_trigger the order is provider, tool, connection_id; for update, flow_id
  // comes before ops, so an update with neither names flow_id. The last three cases fail in the
  // reader and never reach the call.
  const Case cases[] = {
      {R"({"action":"GET"})", "action=get moved: use the workspace tool (action=flow with flow_id, or action=flows)"},
      {R"({"action":" list"})",
       "action=list moved: use the workspace tool (action=flow with flow_id, or action=flows)"},
      {R"({"action":""})", "invalid action \"\": use catalog, test_trigger, create, or update"},
      {R"({"action":"delete \"x\""})",
       "invalid action \"delete \\\"x\\\"\": use catalog, test_trigger, create, or update"},
      {R"({"action":"test_trigger","provider":"  "})", "provider is required"},
      {R"({"action":"test_trigger","provider":"mcp-1"})", "tool is required"},
      {R"({"action":"test_trigger","provider":"mcp-1","tool":"list","connection_id":"\t"})",
       "connection_id is required"},
      {R"({"action":"update"})", "flow_id is required"},
      {R"({"action":"update","flow_id":" f-1 ","ops":[]})",
       "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)"},
      {R"({"action":"create","ops":{"kind":"x"}})",
       "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)"},
      {R"({"action":"create","ops":"  "})",
       "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)"},
      {R"({"action":"catalog","providers":"slack"})",
       "unreadable: invalid type: string \"slack\", expected a sequence for `providers`"},
      {R"({"action":"catalog","providers":[1]})",
       "unreadable: invalid type: integer `1`, expected a string for `providers[0]`"},
      {R"({"display_name":"x"})", "unreadable: missing field `action`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), c.text);
  }
  // Checked once after the loop: the fake records requests of every kind, so a single one sent by
  // any of the cases is enough to fail.
  EXPECT_TRUE(manager_.requests().empty());
}

// What the reader takes as it is (null lists, ops and input of any type,
// left to the call) and the first failure it names, in key order.
TEST_F(FlowsTest, ArgumentsAreReadInOrder) {
  struct Case {
    const char* args;
    std::string error;  // empty: read
  };
  // The order is that of the members of FlowsArgs, not of the arguments as written. With flow_id 1
  // and display_name 2 the error names display_name, which is declared earlier; with a bad id and
  // a bad records it names records. Null in an optional field reads as absent, but in action,
  // which is required, it is a missing field. List elements are checked too, and the error gives
  // their index from zero.
  const Case cases[] = {
      {R"({"action":"catalog","providers":null,"id":null,"ops":null,"input":null,"records":null})", ""},
      {R"({"action":"create","ops":7,"input":"text","providers":[],"id":["a","b"]})", ""},
      {R"({"action":"create","ops":{"kind":"x"},"input":[1]})", ""},
      {R"({"action":null})", "missing field `action`"},
      {R"({"action":"create","flow_id":1,"display_name":2})",
       "invalid type: integer `2`, expected a string for `display_name`"},
      {R"({"action":"test_trigger","id":"a","records":1})",
       "invalid type: integer `1`, expected a string for `records`"},
      {R"({"action":"test_trigger","id":"a"})", "invalid type: string \"a\", expected a sequence for `id`"},
      {R"({"action":"test_trigger","id":["a",null]})", "invalid type: null, expected a string for `id[1]`"},
      {R"({"action":"test_trigger","id":{},"providers":{},"tool":false})",
       "invalid type: map, expected a sequence for `providers`"},
      {R"({"action":"test_trigger","connection_id":[],"tool":false})",
       "invalid type: boolean `false`, expected a string for `tool`"},
      // The values in field order.
      {R"(["catalog"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Stops after reading, so ops of 7 or a single object pass here although the create itself
    // would refuse them.
    auto record = tool_.read_record(base::Json::parse(c.args));
    if (c.error.empty()) {
      EXPECT_TRUE(record) << record.error();
    } else {
      // Ends the test if the record was read after all, because the next line takes the error,
      // which exists only on failure.
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), c.error);
    }
  }
}

// For these two operations the manager's JSON is the answer itself: the tool adds no header and
// does not reformat it.
TEST_F(FlowsTest, CatalogAndTestTriggerPassTheManagersJsonThrough) {
  proto::FlowCatalog empty;
  // Pushed replies are used up in order, so the first catalog call gets the empty message and the
  // second gets the one with JSON.
  manager_.push("GetFlowCatalog", Reply::message(empty));
  proto::FlowCatalog catalog;
  // The uneven spaces are deliberate test data: parsing the text and writing it again would remove
  // them, and the comparison below would fail.
  catalog.set_catalog_json(R"({"providers": [ "slack" ]})");
  manager_.push("GetFlowCatalog", Reply::message(catalog));
  // An empty catalog is still a success with empty text. The action is written with blanks and a
  // capital to show that it is normalised for valid actions as well.
  EXPECT_EQ(run(R"({"action":" Catalog ","providers":null})"), "");
  EXPECT_TRUE(last_ok_);
  EXPECT_EQ(run(R"({"action":"catalog","providers":[" slack","mcp-1/list"]})"), R"({"providers": [ "slack" ]})");
  const auto catalogs = manager_.requests_as<proto::GetFlowCatalogRequest>("GetFlowCatalog");
  ASSERT_EQ(catalogs.size(), 2u);
  EXPECT_EQ(catalogs[0].user_id(), "user-1");
  // A null list is sent as no entries, the same as leaving providers out, which the schema
  // describes as the overview.
  EXPECT_EQ(catalogs[0].providers_size(), 0);
  // The blank before slack survives: provider entries are forwarded as the model wrote them, and
  // only the action is normalised on this path.
  EXPECT_EQ(std::vector<std::string>(catalogs[1].providers().begin(), catalogs[1].providers().end()),
            (std::vector<std::string>{" slack", "mcp-1/list"}));

  proto::FlowTriggerTest tested;
  tested.set_result_json(R"({"lists":["items"],"suggested_id":"id"})");
  // A default answers every call, which suits the loop below: it calls the operation three times
  // with the same reply.
  manager_.set_default("TestFlowTrigger", Reply::message(tested));
  struct Case {
    std::string args;
    std::string input_json;
    std::string records;
    std::vector<std::string> id;
  };
  // The object reaches the manager as compact JSON text, the string unchanged with its blanks, and
  // null as an empty string. Absent records and id arrive as the empty protobuf values, so the
  // manager can tell that nothing was picked.
  const Case cases[] = {
      {R"("input":{"q": "open", "limit": 5})", R"({"q":"open","limit":5})", "", {}},
      {R"("input":" {raw} ","records":"data.items","id":["key","n"])", " {raw} ", "data.items", {"key", "n"}},
      {R"("input":null)", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The prefix ends with a comma and the closing brace is added last, so each case must supply
    // at least one member and no comma of its own at either end.
    EXPECT_EQ(
        run(R"({"action":"test_trigger","provider":" mcp-1 ","tool":"list","connection_id":"c-1",)" + c.args + "}"),
        R"({"lists":["items"],"suggested_id":"id"})");
    // The fake keeps the requests of the earlier rounds, so the newest one is last. It is copied,
    // which keeps it valid after the list is gone.
    const auto sent = manager_.requests_as<proto::TestFlowTriggerRequest>("TestFlowTrigger").back();
    EXPECT_EQ(sent.user_id(), "user-1");
    EXPECT_EQ(sent.provider(), " mcp-1 ") << "sent as the model wrote it";
    EXPECT_EQ(sent.tool(), "list");
    EXPECT_EQ(sent.connection_id(), "c-1");
    EXPECT_EQ(sent.input_json(), c.input_json);
    EXPECT_EQ(sent.records(), c.records);
    EXPECT_EQ(std::vector<std::string>(sent.id_fields().begin(), sent.id_fields().end()), c.id);
  }
}

// Follows one flow through its life: a create, an update the manager refuses, then an update that
// applies. The id f-9 from the first answer is used in the later calls, as the model would do it.
TEST_F(FlowsTest, AFlowIsCreatedThenUpdated) {
  // The manager applies a create with real steps and keeps its id.
  manager_.set_default("CreateFlow", Reply::handler<proto::CreateFlowRequest>(
                                         [](const proto::CreateFlowRequest& request, const test_support::Metadata&) {
                                           // The answer is built from the request, so the name in
                                           // the result text shows what the tool really sent and
                                           // not a constant of the test.
                                           proto::FlowToolResult r = flow_result(true, "f-9");
                                           r.set_display_name(request.display_name());
                                           r.set_ops_summary("create_node ok");
                                           return Reply::message(r);
                                         }));
  const std::string created =
      run(R"({"action":"create","display_name":"  Gmail to Slack ","ops":[{"kind":"create_node","type":"ACTION"}]})");
  EXPECT_TRUE(last_ok_);
  // A create that applied gets a second hint after the tag line, with the new id filled in, so
  // that the model goes on with update and does not make a duplicate flow.
  EXPECT_EQ(created,
            "Created flow.\nid: f-9\nname: Gmail to Slack\napplied: true\npublished: false\nops: create_node ok\n\n"
            "Tag this flow in your reply with <<flow:f-9>> so the user can preview it.\n\nFurther edits: "
            "flows(action=\"update\", flow_id=\"f-9\", ops=...). Do not call create again for this automation.");
  const auto creates = manager_.requests_as<proto::CreateFlowRequest>("CreateFlow");
  ASSERT_EQ(creates.size(), 1u);
  // Unlike the provider of a trigger test, the display name is trimmed before it is sent: the two
  // blanks in front and the one behind are gone.
  EXPECT_EQ(creates[0].display_name(), "Gmail to Slack");
  EXPECT_EQ(creates[0].ops_json(), R"([{"kind":"create_node","type":"ACTION"}])");
  EXPECT_EQ(creates[0].user_id(), "user-1");
  // The session travels as call metadata and the user as a field of the message, so the two are
  // checked in different places.
  EXPECT_EQ(manager_.requests("CreateFlow")[0].metadata_value("x-session-id"), "sess-1");

  proto::FlowToolResult refused = flow_result(false, "f-9");
  refused.set_message("node post: unknown action");
  manager_.push("UpdateFlow", Reply::message(refused));
  // The ops come as a string here, and the flow id with blanks. The string goes out as it is and
  // the id trimmed, as the checks on updates[0] show. The closing hint asks for a retry with the
  // same id and warns against creating another flow.
  EXPECT_EQ(run(R"({"action":"update","flow_id":" f-9 ","ops":"[{\"kind\":\"delete_node\"}]"})"),
            "Flow update did not apply — draft unchanged.\nid: f-9\nname: Gmail to Slack\napplied: false\n"
            "reason: node post: unknown action\n\nTag this flow in your reply with <<flow:f-9>> so the user can "
            "preview it.\n\nThe draft was not modified. Fix the ops and retry flows(action=\"update\", "
            "flow_id=\"f-9\", ops=...) — do not create another flow.");
  EXPECT_TRUE(last_ok_) << "a refused update is an answer, not an error";
  // The first reply was used up by the refused update, so this one answers the second. Just the
  // start of the text is compared, since its full form is covered by the formatter's own test.
  manager_.push("UpdateFlow", Reply::message(flow_result(true, "f-9")));
  EXPECT_TRUE(run(R"({"action":"update","flow_id":"f-9","ops":[{"kind":"set_flow_name"}]})")
                  .starts_with("Updated flow draft.\nid: f-9\n"));
  const auto updates = manager_.requests_as<proto::UpdateFlowRequest>("UpdateFlow");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].flow_id(), "f-9");
  // The protobuf field cannot say absent by itself, so the empty string carries that meaning to
  // the manager.
  EXPECT_EQ(updates[0].display_name(), "") << "an absent name keeps the current one";
  EXPECT_EQ(updates[0].ops_json(), "[{\"kind\":\"delete_node\"}]");
  EXPECT_EQ(manager_.requests("UpdateFlow")[0].metadata_value("x-session-id"), "sess-1");
}

// A create that did not apply saved nothing: it must not send the model on
// to update a flow that does not exist, nor tag an empty id.
TEST_F(FlowsTest, ACreateThatDidNotApplySaysNothingWasSaved) {
  // An empty id stands for a flow that was never stored. The name in the expected text comes from
  // the helper; the arguments below give none.
  proto::FlowToolResult refused = flow_result(false, "");
  refused.set_message("the flow has no real steps");
  refused.set_ops_summary("create_node skipped");
  manager_.push("CreateFlow", Reply::message(refused));
  const std::string text = run(R"({"action":"create","ops":[{"kind":"create_node"}]})");
  EXPECT_TRUE(last_ok_);
  // Both the first line and the closing hint differ from those of a refused update: they say that
  // nothing was saved and ask for another create, since there is no id to update. The ops are
  // still listed as attempted so the model can see which one failed.
  EXPECT_EQ(text,
            "Flow was not created — nothing was saved.\nid: \nname: Gmail to Slack\napplied: false\nreason: the flow "
            "has no real steps\nattempted ops (not saved): create_node skipped\n\nNothing was saved. Fix the ops and "
            "retry flows(action=\"create\", display_name=..., ops=...).");
  EXPECT_EQ(text.find("<<flow:"), std::string::npos);
  EXPECT_EQ(text.find("Further edits"), std::string::npos);
}

// Here the errors pass through the real client, so this covers the path from a gRPC status to the
// text the model reads.
TEST_F(FlowsTest, RpcFailuresByKind) {
  // The status code has nothing to do with time: the words "Timed Out" in the message are what
  // selects the time-out text, in line with the helper's test above.
  manager_.push("CreateFlow", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "upstream Timed Out"));
  EXPECT_EQ(run(R"({"action":"create","ops":[{}]})"),
            "flows(action=create): request timed out and may have saved. Check with workspace action=flows or "
            "action=flow before retrying.");
  // Repeating a create whose outcome is unknown could leave two flows, so a single attempt has to
  // reach the manager.
  EXPECT_EQ(manager_.attempts("CreateFlow"), 1u) << "a write is never retried";
  // A message without time-out words takes the other path, where the manager's reason is kept for
  // the model.
  manager_.push("UpdateFlow", Reply::status(grpc::StatusCode::FAILED_PRECONDITION, "draft locked"));
  // One empty object makes the ops array non-empty, so it passes the local check and the request
  // really reaches the manager.
  const std::string failed = run(R"({"action":"update","flow_id":"f","ops":[{}]})");
  // The start and the manager's words are checked separately, which leaves open what the client
  // may put around them.
  EXPECT_TRUE(failed.starts_with("flows(action=update): ")) << failed;
  EXPECT_NE(failed.find("draft locked"), std::string::npos) << failed;
}

}  // namespace
}  // namespace agent::tools::integrations
