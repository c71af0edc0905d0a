// The integration tools against the in-process test manager and a fake MCP
// call: the run_tool description and schema, schema rendering, the action
// and connection checks, tool_search's rendering and ranking, and run_tool on
// both roads with its approvals and pauses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/frame/card_pause.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/paused_event.h"
#include "agent/tools/integrations/catalog.h"
#include "agent/tools/integrations/register.h"
#include "agent/tools/integrations/run_tool.h"
#include "agent/tools/integrations/schedules.h"
#include "agent/tools/integrations/schema_render.h"
#include "agent/tools/integrations/tool_search.h"
#include "base/json.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/recording_checkpoints.h"

namespace agent::tools::integrations {
namespace {

using test_support::Reply;

// The payload of a pausing result is this prefix followed by the tool call id. The hex escape ends
// after 01 because n is not a hex digit; a next letter from a to f, or a digit, would be read into
// the escape and change the byte.
const std::string kMarker = "\x01nivra.paused:";

using test_support::RecordingCheckpoints;

// Builds a connection as the manager would list it. The entries of `disabled` are action ids, not
// action names; turning them into names takes the fetched action list, as
// DisabledActionsAreRefusedLocally shows.
proto::Connection connection(std::string provider, std::string id, std::string label = "",
                             std::vector<std::string> disabled = {}) {
  proto::Connection c;
  c.set_provider(std::move(provider));
  c.set_connection_id(std::move(id));
  c.set_label(std::move(label));
  for (auto& d : disabled) c.add_disabled_action_i_ds(std::move(d));
  return c;
}

// The two schemas are JSON text, and an empty string stands for an action listed without one. No
// id is set here, so a test that disables actions has to add ids itself.
proto::Action action(std::string provider, std::string name, std::string description = "",
                     std::string input_schema = "", std::string output_schema = "") {
  proto::Action a;
  a.set_provider(std::move(provider));
  a.set_name(std::move(name));
  a.set_description(std::move(description));
  a.set_input_schema(std::move(input_schema));
  a.set_output_schema(std::move(output_schema));
  return a;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `thread_ts` is required yet may be null. That combination matters in several tests: leaving the
// key out is a missing input, sending null is not, and the two renderers show its type differently
// (`any` for inputs, `string` for returns).
const std::string kSendSchema =
    R"({"type":"object","properties":{"channel":{"type":"string","description":"Channel to post in"},)"
    R"("text":{"type":"string"},"thread_ts":{"type":["string","null"]}},"required":["channel","text","thread_ts"]})";

// The catalog and sample_connections() overlap only in slack. mcp_files has actions but no
// connection, as MCP servers do, and gmail has a connection but no actions here, so code that
// joins the two must take providers from both sides.
ActionCatalog sample_catalog() {
  ActionCatalog catalog;
  catalog["slack"] = {action("slack", "list_channels", "List channels. Paged."),
                      action("slack", "send_message", "Send a message to a channel.", kSendSchema)};
  catalog["mcp_files"] = {action("mcp_files", "read_file", "Read a file",
                                 R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")};
  return catalog;
}

// C1 comes before C0 on purpose for the tests: the expected texts list C0 first, so a renderer
// that kept the input order would fail.
std::vector<proto::Connection> sample_connections() {
  return {connection("slack", "C1", "Team"), connection("slack", "C0"), connection("gmail", "G1")};
}

TEST(RunToolDescription, ProviderLinesSchemaAndCaps) {
  const std::string head =
      "Run one action of a connected integration or MCP server (`mcp_<server>`).\nBefore calling, get the action's "
      "inputs with `tool_search` — `select` every action you are about to use in one call, or `query` by keywords "
      "(with `provider`) when you don't know the name — unless they are already in this conversation. Do not guess "
      "input keys.\nIntegrations need a `connection_id` from their line below; MCP servers take none. `provider` is "
      "the bare name that starts the line.\n\n";
  // Pins the length of the fixed text as well, so an edit to the wording has to be made knowingly
  // in both places.
  EXPECT_EQ(head.size(), 471u);
  // The provider lines are the union of connections and catalog in name order. gmail shows `none
  // listed` because it has no actions, and mcp_files has no connections part because MCP calls
  // take no connection_id.
  EXPECT_EQ(build_run_tool_description(sample_connections(), sample_catalog()),
            head +
                "Connected:\ngmail — connections: G1 — actions: none listed\nmcp_files — actions: read_file\n"
                "slack — connections: C0, C1 (Team) — actions: list_channels, send_message");
  // run_tool_description differs from build_run_tool_description in the paragraph it appends about
  // `<<kind::id>>` tokens; the builder's result above ends right after the provider lines.
  EXPECT_EQ(run_tool_description({}, {}),
            head +
                "Connected:\n(none)\n\n`<<kind::id>>` tokens in `input` are replaced with the real values when the "
                "action runs; results come back with tokens.");

  // One action more than each cap: 20 names are shown for an integration and 50 for an MCP server.
  // Numbering from 100 gives the names equal width, so a119 is the twentieth and a120 the one cut,
  // while t149 is the fiftieth of t100 to t150.
  ActionCatalog big;
  for (int i = 0; i < 21; ++i) big["jira"].push_back(action("jira", "a" + std::to_string(100 + i)));
  for (int i = 0; i < 51; ++i) big["mcp_x"].push_back(action("mcp_x", "t" + std::to_string(100 + i)));
  const std::string text = build_run_tool_description({}, big);
  EXPECT_NE(text.find("a119, … (21 total; find the rest with `tool_search` `query` + `provider`)\n"),
            std::string::npos);
  EXPECT_EQ(text.find("a120"), std::string::npos);
  EXPECT_NE(text.find("t149, … (51 total;"), std::string::npos);

  // The enums come from the same two sources as the description. Connection ids of different
  // providers share one list, so the schema alone cannot stop a gmail id being paired with slack;
  // validate_run_tool_connection does that at call time.
  const base::Json schema = build_run_tool_schema(sample_connections(), sample_catalog());
  EXPECT_EQ(schema["properties"]["connection_id"]["enum"], base::Json::parse(R"(["C0","C1","G1"])"));
  EXPECT_EQ(schema["properties"]["provider"]["enum"], base::Json::parse(R"(["gmail","mcp_files","slack"])"));
  // connection_id is left out of the required keys because a call to an MCP server has none to
  // give.
  EXPECT_EQ(base::to_compact(schema["required"]), R"(["provider","name","input","needs_approval"])");
  // Checks the order of the properties too, which a comparison of JSON objects need not do. The
  // expected order is not alphabetical, so it depends on the JSON type keeping keys as they were
  // inserted.
  std::vector<std::string> keys;
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connection_id", "provider", "name", "input", "needs_approval"}));
  // With nothing connected the enum is dropped rather than left as an empty list, since an empty
  // enum would admit no value at all.
  const base::Json empty = build_run_tool_schema({}, {});
  EXPECT_FALSE(empty["properties"]["connection_id"].contains("enum"));
  EXPECT_FALSE(empty["properties"]["provider"].contains("enum"));
}

TEST(SchemaRender, InputSectionsAndTypes) {
  // One schema goes through both renderers, once as an action's input and once as its output, so a
  // row shows where the two disagree about the same JSON.
  struct Case {
    const char* name;
    std::string schema;
    std::string input;    // the Input section
    std::string returns;  // the Returns section for action "send_message"
  };
  // The fixed text around a rendered type. send_message becomes SendMessage, and the suffix Output
  // completes the type name.
  const std::string rb = "**Returns:**\n\n```ts\ntype SendMessageOutput = ";
  const std::string re = ";\n```\n\n";
  // The edges sit close together: text that is not JSON and `{}` give no Returns section, while an
  // object type without properties gives a Record, and closing it with additionalProperties false
  // gives `{}`. A null output is stated as none. A property that is no schema, such as `"n": 3`,
  // is still listed, with an unknown type.
  const Case cases[] = {
      {"empty", "", "\n**Input:** none\n\n", ""},
      {"not json", "{", "\n**Input:** none\n\n", ""},
      {"no properties", R"({"type":"object"})", "\n**Input:** none\n\n", rb + "Record<string, unknown>" + re},
      {"closed object", R"({"type":"object","additionalProperties":false})", "\n**Input:** none\n\n", rb + "{}" + re},
      {"fields", kSendSchema,
       "\n**Input:**\n\n- `channel` string - Channel to post in\n- `text` string\n- `thread_ts` any\n\n",
       rb + "{\n  channel: string;  // Channel to post in\n  text: string;\n  thread_ts: string;\n}" + re},
      {"enum", R"({"properties":{"k":{"enum":["a","b"]}}})", "\n**Input:**\n\n- `k?` enum: a,b\n\n",
       rb + "{\n  k?: \"a\" | \"b\";\n}" + re},
      {"array of union",
       R"({"properties":{"k":{"type":"array","items":{"anyOf":[{"type":"string"},{"type":"number"}]}}}})",
       "\n**Input:**\n\n- `k?` array of string | number\n\n", rb + "{\n  k?: (string | number)[];\n}" + re},
      {"array without items", R"({"properties":{"k":{"type":"array"}, "n": 3}})",
       "\n**Input:**\n\n- `k?` array\n- `n?` any\n\n", rb + "{\n  k?: unknown[];\n  n?: unknown;\n}" + re},
      {"null output", R"({"type":"null"})", "\n**Input:** none\n\n", "**Returns:** none\n\n"},
      {"empty object", "{}", "\n**Input:** none\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    // Both writers append to the string they are given, so a fresh one per case keeps the sections
    // from running together.
    write_skill_input_section(input, c.schema);
    EXPECT_EQ(input, c.input);
    std::string returns;
    // The last two arguments are the nesting levels to expand and the size allowed for the type
    // text. The values here are large enough that no row of the table is cut; the checks after the
    // loop reach both limits.
    write_skill_returns_section(returns, "send_message", c.schema, 6, 6000);
    EXPECT_EQ(returns, c.returns);
  }
  // An enum shows at most 12 values. With v0 to v12 the last one printed is v11, and `| string`
  // stands for the rest, so the type stays true for v12.
  base::Json thirteen = base::Json::object();
  thirteen["enum"] = base::Json::array();
  for (int i = 0; i < 13; ++i) thirteen["enum"].push_back("v" + std::to_string(i));
  EXPECT_TRUE(ts_type(thirteen, 0, 6).ends_with("\"v11\" | string"));
  base::Json described = base::Json::parse(R"({"properties":{"k":{"type":"string"}}})");
  // A property description is limited to 80 characters: 81 of them are cut to 77 plus three dots,
  // which is exactly 80 again.
  described["properties"]["k"]["description"] = repeat("x", 81);
  EXPECT_NE(ts_type(described, 0, 6).find("// " + repeat("x", 77) + "...\n"), std::string::npos);
  EXPECT_EQ(action_type_name("send_message"), "SendMessage");
  // A name made only of separators has no word to capitalise and yields an empty type name.
  EXPECT_EQ(action_type_name("-_ "), "");
  // Six levels expanded, the seventh omitted.
  std::string nested = R"({"type":"string"})";
  // Each round wraps the previous schema in one more object, giving seven objects around a string.
  // The renderer expands six and puts the placeholder where the seventh would open.
  for (int i = 0; i < 7; ++i) nested = R"({"type":"object","properties":{"k":)" + nested + "}}";
  const std::string shown = ts_type(base::Json::parse(nested), 0, 6);
  EXPECT_NE(shown.find("{ /* nested; deeper fields omitted */ }"), std::string::npos);
  std::string cut;
  // The type text is 102 characters, a quoted run of 100. A limit of 10 keeps the opening quote
  // and nine letters, then the truncation note follows on its own line. The closing semicolon and
  // fence come after the cut, so the code block still ends properly.
  write_skill_returns_section(cut, "x", R"({"enum":[")" + repeat("y", 100) + R"("]})", 6, 10);
  EXPECT_EQ(cut, "**Returns:**\n\n```ts\ntype XOutput = \"yyyyyyyyy\n// … truncated;\n```\n\n");
}

// Chains of unions, items and additional properties from outside stop at the
// nesting cap instead of running the stack out.
TEST(SchemaRender, DeepSchemasRenderAsUnknownPastTheCap) {
  // Deep enough that a renderer descending once per level without a cap would be expected to
  // exhaust the stack, which would end the whole test program and not just fail a check.
  const size_t depth = 100000;
  // Each link is the opening of one level. The two union forms open a list inside the object, the
  // other two hold the next level directly as a value.
  for (const std::string& link : {std::string(R"({"anyOf":[)"), std::string(R"({"type":"array","items":)"),
                                  std::string(R"({"additionalProperties":)"), std::string(R"({"oneOf":[)")}) {
    SCOPED_TRACE(link);
    // Decides how a level is closed: a link ending in `[` needs `]}`, the others need just `}`.
    const bool list = link.ends_with("[");
    std::string text;
    // Two extra bytes per level cover the longer closing form, so the text grows without repeated
    // copying of megabytes.
    text.reserve(depth * (link.size() + 2));
    for (size_t i = 0; i < depth; ++i) text += link;
    text += R"({"type":"null"})";
    for (size_t i = 0; i < depth; ++i) text += list ? "]}" : "}";
    const base::Json schema = parse_schema(text);
    // Proves that the parser accepted the full depth. If it had fallen back to an empty value, the
    // checks below would say nothing about deep schemas.
    ASSERT_TRUE(schema.is_object());
    const std::string ts = ts_type(schema, 0, 6);
    std::string returns;
    write_skill_returns_section(returns, "x", text, 6, 6000);
    EXPECT_NE(returns.find("unknown"), std::string::npos);
    EXPECT_NE(ts.find("unknown"), std::string::npos);
    EXPECT_FALSE(allows_null(schema)) << "null lies below the cap";
    std::string input;
    // The input renderer lists properties, so the chain has to hang under a property to be
    // visited. The check stops at the start of the line because the type that follows differs
    // between the links.
    write_skill_input_section(input, R"({"properties":{"k":)" + text + "}}");
    EXPECT_TRUE(input.starts_with("\n**Input:**\n\n- `k?` ")) << input.substr(0, 40);
    // Shallow chains still find the null.
    std::string shallow = link + R"({"type":"null"})" + (list ? "]}" : "}");
    // Only a union passes null up to the whole value. An array whose items are null is itself not
    // null, and the same holds for an object with null additional properties, so those links are
    // skipped.
    if (link.find("anyOf") != std::string::npos || link.find("oneOf") != std::string::npos) {
      EXPECT_TRUE(allows_null(base::Json::parse(shallow)));
    }
  }
}

TEST(RunToolChecks, ConnectionsAndDenials) {
  // Groups the ids by provider once; each check below looks in its own provider first and then in
  // the others to tell a misplaced id from an unknown one.
  const ProviderConnections by = connections_by_provider(sample_connections());
  // `text` is the correction sent to the model; nullopt means the pair is accepted.
  struct Case {
    std::string provider, id;
    std::optional<std::string> text;
  };
  // The rejections all end with this list, sorted by provider and id, so the model can repair the
  // call without another lookup.
  const std::string list = "Valid connections:\ngmail G1\nslack C0, C1";
  // The wording follows what can be saved from the call: an id of another provider names that
  // provider, a prefixed skill name gives the bare one and confirms the id, and only an id found
  // nowhere is called unknown. Blanks around both values are ignored, as the first row shows.
  const Case cases[] = {
      {" slack ", " C1 ", std::nullopt},
      {"slack", "G1",
       "connection_id `G1` belongs to provider `gmail`, not `slack`. The connection_id is valid — change `provider` to "
       "`gmail`, or pick a connection_id from the `slack` line. " +
           list},
      {"__internal_slack", "C0",
       "provider `__internal_slack` is a skill name, not a provider. Use provider `slack` (connection_id `C0` is "
       "correct). " +
           list},
      {"slack", "nope",
       "Unknown connection_id `nope` for provider `slack`. Copy connection_id character-for-character from the "
       "Connections list. " +
           list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.id);
    EXPECT_EQ(validate_run_tool_connection(c.provider, c.id, by), c.text);
  }
  EXPECT_TRUE(validate_run_tool_connection("a", "b", {})->ends_with("Valid connections:\n(none)"));
  // Code and message are trimmed first, and a blank one falls back to its default: `denied` for
  // the code, `tool call denied` for the message.
  EXPECT_EQ(format_policy_denied(" ", ""), "Tool call denied (denied): tool call denied");
  EXPECT_EQ(format_policy_denied(" policy ", " no "), "Tool call denied (policy): no");
  std::vector<std::string> many;
  // 53 items against a cap of 50: the items 0 to 49 are printed and 50, 51 and 52 are counted as
  // `3 more`.
  for (int i = 0; i < 53; ++i) many.push_back(std::to_string(i));
  EXPECT_TRUE(join_capped(many, ", ").ends_with("48, 49, … and 3 more"));
}

// Which of the family's tools a run gets from what its connections phase
// brought: without the user's integrations (their fetch failed) a connected
// MCP server still gets run_tool and tool_search, but no connector tools or
// trigger schemas.
TEST(IntegrationTools, ARunGetsRunToolForItsIntegrationsOrItsMcpServers) {
  test_support::FakeWorkspaceManager manager;
  // One row describes what the connections phase delivered and the exact tools expected, in the
  // order in which they are made.
  struct Case {
    std::string name;
    bool integrations;  // the connections phase answered
    bool mcp_server;    // one MCP server connected
    bool restricted;
    std::vector<std::string> tools;
  };
  // run_tool and tool_search need an action catalog, the connector tools and trigger schemas need
  // the integrations. The restricted row has a catalog as well, yet keeps only tool_search: it
  // loses run_tool and also schedules and flows, which even the empty run gets.
  const std::vector<Case> cases = {
      {"integrations only",
       true,
       false,
       false,
       {"tool_search", "schedules", "flows", "get_trigger_schema", "search_connectors", "suggest_connectors",
        "run_tool"}},
      {"integrations and a server",
       true,
       true,
       false,
       {"tool_search", "schedules", "flows", "get_trigger_schema", "search_connectors", "suggest_connectors",
        "run_tool"}},
      {"a server without integrations", false, true, false, {"tool_search", "schedules", "flows", "run_tool"}},
      {"neither", false, false, false, {"schedules", "flows"}},
      {"a restricted run", false, true, true, {"tool_search"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are filled by position, so a change of their order in RunContext must be carried
    // over here; the two named flags and `restricted` are neighbouring booleans that the compiler
    // would swap silently.
    const RunContext run{test_support::fake_manager_client(manager),
                         {"sess", "am", "m"},
                         std::make_shared<RecordingCheckpoints>(),
                         "user",
                         std::string("proj"),
                         "/tmp",
                         /*interactive=*/true,
                         /*onboarding=*/false,
                         c.restricted};
    IntegrationsChoice choice;
    ActionCatalog catalog;
    // integration_actions stays unset when the phase did not answer. That is how a failed fetch
    // differs from a successful one, independent of whether an MCP server fills the catalog.
    if (c.integrations) {
      proto::Action send;
      send.set_name("send");
      catalog["gmail"] = {send};
      // Copied before the MCP actions are added, so this list holds the integrations alone while
      // action_catalog below holds both.
      choice.integration_actions = std::make_shared<const ActionCatalog>(catalog);
    }
    if (c.mcp_server) {
      proto::Action echo;
      echo.set_name("echo");
      catalog["mcp_everything"] = {echo};
      // The call is left default-constructed because the tools are only built and named here,
      // never run. The map key carries the `mcp_` prefix, whereas mcp_connected takes the bare
      // server name.
      choice.mcp["mcp_everything"] = McpCall();
      choice.mcp_connected = {"everything"};
    }
    // An empty catalog is passed as no catalog, which is the `neither` row and the reason it gets
    // no tool_search.
    if (!catalog.empty()) choice.action_catalog = std::make_shared<const ActionCatalog>(catalog);
    // Switched on in all rows, so a list without `flows` shows that the restriction removed it.
    choice.flows = true;
    std::vector<std::string> names;
    for (const auto& tool : make_integration_tools(run, std::move(choice))) {
      // An entry may be null, so it is tested before its name is read.
      if (tool) names.emplace_back(tool->name());
    }
    EXPECT_EQ(names, c.tools);
  }
}

// Shared setup for run_tool and schedules: a fake manager, a client to it, a recorder for
// checkpoints and a scripted MCP server. Some tests replace client_, checkpoints_ or mcp_answer;
// client_ and checkpoints_ have to be replaced before make(), which hands them to the tool.
class RunToolTest : public ::testing::Test {
 protected:
  // Runs from the initialiser of env_, which takes ownership of the returned pointer. The setting
  // is needed before the client member is created, and a SetUp method would run too late for that.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }

  // `fetched`: the actions as the manager listed them, disabled ones
  // included (the catalog holds the visible ones).
  std::shared_ptr<RunTool> make(ActionCatalog catalog = sample_catalog(),
                                std::vector<proto::Connection> connections = sample_connections(),
                                const ActionCatalog& fetched = {}) {
    // Has to come before the next statement, which moves `connections` into the context; read
    // afterwards, the list could be empty and no action would count as disabled.
    DisabledActions disabled = disabled_actions(connections, fetched);
    RunToolContext ctx{CardRun{client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_},
                       std::move(connections),
                       std::make_shared<const ActionCatalog>(std::move(catalog)),
                       {},
                       std::move(disabled)};
    // Captures the fixture, not the answer: mcp_answer is read when the call happens, so a test
    // may set it after make(), and the tool must not outlive the fixture. The parameters are taken
    // by value so that they live in the coroutine's own frame.
    ctx.mcp["mcp_files"] = [this](std::string name,
                                  base::Json args) -> runtime::Task<base::Result<::mcp::ToolCallResult>> {
      // Kept as the action name, a blank and the compact arguments, for instance `read_file
      // {"path":"a"}`, so one string comparison covers both.
      mcp_calls.push_back(name + " " + base::to_compact(args));
      co_return mcp_answer;
    };
    return std::make_shared<RunTool>(std::move(ctx));
  }

  // Follows the two steps of a real call, reading the arguments into a record and then running it.
  // A record that cannot be read is turned into a tool error with its own prefix, so a test can
  // tell the two failures apart.
  ToolResult call(const std::shared_ptr<RunTool>& tool, const std::string& arguments) {
    auto record = tool->read_record(base::Json::parse(arguments));
    if (!record) return std::unexpected(ToolError::msg("unreadable: " + record.error()));
    // The record is moved out inside the lambda, so the lambda may run only once. The call blocks
    // until the coroutine has finished, which lets the tests inspect the manager straight
    // afterwards.
    return runtime::testing::run([&]() { return tool->call_record(std::move(*record), {"call_1"}); });
  }

  // Joins success and failure into one text for tests that compare wording. Tests that care about
  // a pause or a result class look at the error itself.
  static std::string text_of(const ToolResult& r) { return r ? *r : r.error().display(); }

  // Declared first because members are built in declaration order and destroyed in reverse: the
  // environment is in place before client_ is made and lasts until after it is gone.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  std::shared_ptr<RecordingCheckpoints> checkpoints_ = std::make_shared<RecordingCheckpoints>();
  std::vector<std::string> mcp_calls;
  base::Result<::mcp::ToolCallResult> mcp_answer = ::mcp::ToolCallResult{"file body", false};
};

TEST_F(RunToolTest, ChecksBeforeAnythingRuns) {
  // Complete input, with null for the nullable key, so the row using it passes the input check and
  // reaches the one for the connection.
  const std::string sent_full = R"({"channel":"c","text":"t","thread_ts":null})";
  struct Case {
    const char* name;
    std::string arguments;
    std::string text;
  };
  // The checks run from outside in: provider, action name, input, connection. Blanks around names
  // are dropped, a name differing only in case is corrected outright, and a similar one is
  // suggested. A connected provider without listed actions cannot be checked by name, so gmail
  // passes on to the connection check.
  const Case cases[] = {
      {"array arguments", "[1]", "provider and name are required"},
      {"provider a number", R"({"provider":3,"name":"x"})", "provider and name are required"},
      {"unknown provider", R"({"provider":"github","name":"x","input":{}})",
       "provider `github` is not connected. Connected providers: gmail, mcp_files, slack."},
      {"internal prefix of an unknown provider", R"({"provider":"__internal_github","name":"x"})",
       "provider `__internal_github` is not connected. Connected providers: gmail, mcp_files, slack."},
      {"other case", R"({"provider":"slack","name":"send_Message"})",
       "`slack` has no action `send_Message`; the name is `send_message`."},
      {"suggestions", R"({"provider":"slack","name":"post_message"})",
       "`slack` has no action `post_message`. Closest names: `send_message`."},
      {"no suggestion", R"({"provider":"slack","name":"zz"})",
       "`slack` has no action `zz`. Find it with `tool_search` `query`."},
      {"missing connection", R"({"provider":" slack ","name":" send_message ","input":)" + sent_full + "}",
       "connection_id is required for `slack`; use one of: C0, C1"},
      {"connected provider without actions passes", R"({"provider":"gmail","name":"anything"})",
       "connection_id is required for `gmail`; use one of: G1"},
  };
  auto tool = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(call(tool, c.arguments)), c.text);
  }
  // A missing input shows the schema, whatever words the schema holds.
  const std::string timeout_text =
      text_of(call(tool, R"({"provider":"slack","name":"send_message","input":{"channel":"c"}})"));
  // This call lacks a connection_id as well, but the missing input is reported first. The whole
  // schema follows, so the model can correct the call without a separate search.
  EXPECT_TRUE(
      timeout_text.starts_with("missing required input: text, thread_ts. Nothing was run. Every action "
                               "argument goes inside `input`. The action's schema:\n\n## slack/send_message\n"))
      << timeout_text;
  // Covers the calls above together: neither road was taken, so a refused call has no effect
  // outside the tool.
  EXPECT_EQ(manager_.attempts("RunAction"), 0u);
  EXPECT_TRUE(mcp_calls.empty());
}

// Check texts are the model's corrections: one that mentions a timeout, or
// runs past 2,000 bytes, is not reworded into a generic sentence.
TEST_F(RunToolTest, CorrectionTextsReachTheModelAsWritten) {
  ActionCatalog catalog;
  // 18 characters plus 300 times 5, so 1,518 in all, with the word timeout near the front. It must
  // not turn up in the correction, which shows inputs and not the action's description.
  const std::string long_description = "Fails on timeout. " + repeat("word ", 300);
  base::Json schema = base::Json::parse(R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})");
  // 2,519 characters in this one description put the rendered schema beyond what the correction
  // will include.
  schema["properties"]["a"]["description"] = "request timed out? " + repeat("z", 2500);
  catalog["slack"] = {action("slack", "slow", long_description, base::to_compact(schema))};
  auto tool = make(catalog);
  // Called through the gate and not directly, because the point is what the model receives after
  // the gate has handled the error.
  Gated gated(tool, ToolGate());
  llm::ToolOutput out =
      runtime::testing::run([&]() { return gated.call(R"({"provider":"slack","name":"slow","input":{}})", {"c"}); });
  const std::string text = out.joined_text();
  // A schema that is too long is replaced by a pointer to tool_search; it is not cut in the
  // middle, and the names of the missing keys stay in front.
  EXPECT_EQ(text,
            "missing required input: a. Nothing was run. Every action argument goes inside `input`. Get its "
            "schema with `tool_search` `select`.");
  ActionCatalog medium;
  // Overwrites the same property with 1,522 characters, which is still short enough to be shown in
  // full.
  schema["properties"]["a"]["description"] = "the request timed out " + repeat("z", 1500);
  medium["slack"] = {action("slack", "slow", long_description, base::to_compact(schema))};
  auto short_tool = make(medium);
  Gated gated_short(short_tool, ToolGate());
  const std::string shown = runtime::testing::run([&]() {
                              return gated_short.call(R"({"provider":"slack","name":"slow","input":{}})", {"c"});
                            }).joined_text();
  // The Input section follows the heading directly, which shows that the long description of the
  // action was left out.
  EXPECT_TRUE(
      shown.find("The action's schema:\n\n## slack/slow\n\n**Input:**\n\n- `a` string - the request timed out") !=
      std::string::npos)
      << shown.substr(0, 200);
  // Shows that the description reached the model in its length and that the mention of a timeout
  // did not get it replaced by something generic.
  EXPECT_GT(shown.size(), 1500u);
}

// Connections disable actions by id; the model names them by name.
TEST_F(RunToolTest, DisabledActionsAreRefusedLocally) {
  // Takes the action by value and returns the changed copy, which keeps the shared action() helper
  // free of an id parameter.
  auto with_id = [](proto::Action a, std::string id) {
    a.set_id(std::move(id));
    return a;
  };
  // The full list is needed because the connection knows just the id. In the visible catalog the
  // disabled action is gone, so nothing there could link act-del to the name delete_file.
  ActionCatalog fetched;
  fetched["drive"] = {with_id(action("drive", "list_files"), "act-list"),
                      with_id(action("drive", "delete_file"), "act-del"),
                      with_id(action("drive", "share_file"), "act-share")};
  ActionCatalog visible;
  // Takes the first and third entries, leaving delete_file out as a visible catalog does.
  visible["drive"] = {fetched["drive"][0], fetched["drive"][2]};
  // Provider and disabled id are padded with blanks to show that both are trimmed before they are
  // matched. D2 disables nothing; the calls below go through D1.
  auto tool = make(visible, {connection(" drive ", "D1", "", {" act-del "}), connection("drive", "D2")}, fetched);
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"delete_file",
       "`drive` action `delete_file` is disabled for this workspace's connection, so it cannot be run. Ask the user "
       "to enable it, or use another action."},
      // The id is no action's name.
      {"act-del", "`drive` has no action `act-del`. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        text_of(call(tool, R"({"provider":"drive","name":")" + c.name + R"(","connection_id":"D1","input":{}})"));
    // Compares the beginning only, since the text for an unknown name goes on with advice that
    // depends on the other actions. `act-del` must be treated as unknown: an id is no name, even
    // if it belongs to a disabled action.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
  }
  EXPECT_EQ(manager_.attempts("RunAction"), 0u);
}

// The defaults leave fields empty, so a row can state a bare status and test how the tool copes
// with what the manager omitted.
proto::RunActionResult run_result(std::string status, std::string result = "", std::string tool_call_id = "",
                                  std::string code = "", std::string message = "") {
  proto::RunActionResult r;
  r.set_status(std::move(status));
  r.set_result(std::move(result));
  r.set_tool_call_id(std::move(tool_call_id));
  r.set_decision_code(std::move(code));
  r.set_message(std::move(message));
  return r;
}

TEST_F(RunToolTest, IntegrationRoadByTheManagersAnswer) {
  // `waived` is what the request must say about approval, `clears` whether the checkpoint is
  // removed, and `pauses` whether one is written and an event is published. A row may have neither
  // of the last two, but never both.
  struct Case {
    const char* name;
    const char* needs_approval;  // JSON, or "" for absent
    Reply answer;
    std::string text;
    llm::ToolResultClass result_class;
    bool waived;
    bool clears;
    bool pauses;
  };
  // An empty status counts as completed, but `Completed` does not, as the comparison respects
  // case. A pause without an id is an unexpected status, because there would be nothing to name in
  // the marker. Completed and denied calls clear the checkpoint; an unexpected status leaves it
  // alone. Only a JSON false waives approval: the string "no" does not.
  const Case cases[] = {
      {"completed, invalid UTF-8", "", Reply::message(run_result("completed", "ok \xff!")), "ok \xEF\xBF\xBD!",
       llm::ToolResultClass::Normal, false, true, false},
      {"empty status", "true", Reply::message(run_result("", "done")), "done", llm::ToolResultClass::Normal, false,
       true, false},
      {"denied with blanks, waiver sent", "false", Reply::message(run_result("denied", "", "", " ", "")),
       "Tool call denied (denied): tool call denied", llm::ToolResultClass::Denied, true, true, false},
      {"paused although waived", "false", Reply::message(run_result("paused", "", "tc-7")), kMarker + "tc-7",
       llm::ToolResultClass::Paused, true, false, true},
      {"paused without id", "\"no\"", Reply::message(run_result("paused")), "run_action: unexpected status paused",
       llm::ToolResultClass::Normal, false, false, false},
      {"other case", "", Reply::message(run_result("Completed")), "run_action: unexpected status Completed",
       llm::ToolResultClass::Normal, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and recorder per row let the counts below be exact. They are assigned before
    // make(), since the tool receives whatever the fixture holds at that moment.
    test_support::FakeWorkspaceManager manager;
    client_ = test_support::fake_manager_client(manager);
    checkpoints_ = std::make_shared<RecordingCheckpoints>();
    manager.set_default("RunAction", c.answer);
    auto tool = make();
    std::string args = R"({"provider":"slack","name":"list_channels","connection_id":" C1 ","input":null)";
    // Tests the first character, so an empty string leaves the key out entirely, which is a
    // different case from sending null.
    if (*c.needs_approval) args += std::string(R"(,"needs_approval":)") + c.needs_approval;
    args += "}";
    ToolResult r = call(tool, args);
    // Uses the payload, in which the pause marker stands exactly as written.
    EXPECT_EQ(r ? *r : r.error().payload(), c.text);
    EXPECT_EQ(r ? llm::ToolResultClass::Normal : r.error().result_class(), c.result_class);
    const auto sent = manager.requests_as<proto::RunActionRequest>("RunAction");
    ASSERT_EQ(sent.size(), 1u);
    // The envelope is normalised: the id is trimmed and a null input becomes `{}`. needs_approval
    // is not part of it; it travels in its own field of the request.
    EXPECT_EQ(sent[0].envelope(), R"({"connection_id":"C1","provider":"slack","name":"list_channels","input":{}})");
    EXPECT_EQ(sent[0].spare_2(), "");
    EXPECT_EQ(sent[0].spare_3(), "");
    EXPECT_EQ(sent[0].no_approval_needed(), c.waived);
    EXPECT_EQ(manager.requests("RunAction")[0].metadata_value("x-session-id"), "sess-1");
    EXPECT_EQ(checkpoints_->cleared.size(), c.clears ? 1u : 0u);
    // An assertion and not an expectation, because the code below reads the first element.
    ASSERT_EQ(checkpoints_->written.size(), c.pauses ? 1u : 0u);
    const auto events = manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    ASSERT_EQ(events.size(), c.pauses ? 1u : 0u);
    if (!c.pauses) continue;
    EXPECT_EQ(checkpoints_->written[0].kind, "run_tool");
    EXPECT_EQ(checkpoints_->written[0].tool_call_id, "tc-7");
    EXPECT_EQ(checkpoints_->written[0].run.user_message_id, "um-1");
    // Built from the envelope that was sent, so the event for the approval describes the same
    // call, text for text, that the manager was asked to run.
    EXPECT_EQ(events[0].event(),
              paused_tool_event_json("sess-1", "am-1", "tc-7", "run_tool", sent[0].envelope(), "waiting_approval"));
  }
}

// The answer to the approval question alone. On this road the manager decides and the MCP server
// does the work, so no result text belongs here.
proto::AuthorizeMcpToolResult mcp_result(std::string status, std::string tool_call_id = "") {
  proto::AuthorizeMcpToolResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  return r;
}

// Only the status `allowed` leads to the server. A failed check, a denial, a pause or an unknown
// status ends the call before it, whatever the model said about approval.
TEST_F(RunToolTest, McpRoadApprovalsFailClosed) {
  // `server` is the scripted reply of the MCP server, which matters only where `calls_server` is
  // true. `is_error` means an error other than a denial, so the denied row has false here even
  // though the result is not a success.
  struct Case {
    const char* name;
    Reply answer;
    base::Result<::mcp::ToolCallResult> server;
    std::string text;
    bool is_error;
    llm::ToolResultClass result_class;
    bool calls_server;
    bool pauses;
  };
  // A server that reports failure in its reply and one that cannot be reached both end as errors
  // with their own text. An unimplemented approval check is treated like any other failed check,
  // not as a manager without approvals.
  const Case cases[] = {
      {"allowed", Reply::message(mcp_result("allowed")), ::mcp::ToolCallResult{"body", false}, "body", false,
       llm::ToolResultClass::Normal, true, false},
      {"allowed, server error", Reply::message(mcp_result("allowed")), ::mcp::ToolCallResult{"no such file", true},
       "no such file", true, llm::ToolResultClass::Normal, true, false},
      {"allowed, transport failure", Reply::message(mcp_result("allowed")),
       base::fail("MCP stdio request 'tools/call' timed out"), "MCP stdio request 'tools/call' timed out", true,
       llm::ToolResultClass::Normal, true, false},
      {"unimplemented is refused", Reply::status(grpc::StatusCode::UNIMPLEMENTED, "no"), ::mcp::ToolCallResult{},
       "mcp approval check: ", true, llm::ToolResultClass::Normal, false, false},
      {"denied although waived", Reply::message(mcp_result("denied")), ::mcp::ToolCallResult{},
       "Tool call denied (denied): tool call denied", false, llm::ToolResultClass::Denied, false, false},
      {"paused although waived", Reply::message(mcp_result("paused", "tc-3")), ::mcp::ToolCallResult{},
       kMarker + "tc-3", true, llm::ToolResultClass::Paused, false, true},
      {"waiting_approval", Reply::message(mcp_result("waiting_approval")), ::mcp::ToolCallResult{},
       "mcp approval check: unexpected status waiting_approval", true, llm::ToolResultClass::Normal, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeWorkspaceManager manager;
    client_ = test_support::fake_manager_client(manager);
    checkpoints_ = std::make_shared<RecordingCheckpoints>();
    mcp_calls.clear();
    mcp_answer = c.server;
    manager.set_default("AuthorizeMcpTool", c.answer);
    auto tool = make();
    ToolResult r =
        call(tool, R"({"provider":"mcp_files","name":"read_file","input":{"path":"a"},"needs_approval":false})");
    const std::string text = r ? *r : r.error().payload();
    // A text ending in a colon and a blank is a prefix: the rest is the wording of the transport
    // error, which this test does not fix.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(!r.has_value() && r.error().result_class() != llm::ToolResultClass::Denied, c.is_error);
    EXPECT_EQ(r ? llm::ToolResultClass::Normal : r.error().result_class(), c.result_class);
    EXPECT_EQ(mcp_calls.size(), c.calls_server ? 1u : 0u);
    if (c.calls_server) {
      EXPECT_EQ(mcp_calls[0], R"(read_file {"path":"a"})");
    }
    const auto sent = manager.requests_as<proto::AuthorizeMcpToolRequest>("AuthorizeMcpTool");
    // Asks for at least one request and leaves the number open; the fields are then read from the
    // first.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].provider(), "mcp_files");
    EXPECT_EQ(sent[0].tool_name(), "read_file");
    EXPECT_EQ(sent[0].input(), R"({"path":"a"})");
    // The waiver is passed on in all rows, also in those the manager denies or pauses, so it is a
    // request that the manager can overrule.
    EXPECT_TRUE(sent[0].no_approval_needed());
    EXPECT_TRUE(checkpoints_->cleared.empty()) << "the MCP road never removes the checkpoint";
    ASSERT_EQ(checkpoints_->written.size(), c.pauses ? 1u : 0u);
    if (!c.pauses) continue;
    EXPECT_EQ(checkpoints_->written[0].kind, "run_tool");
    const auto events = manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    ASSERT_EQ(events.size(), 1u);
    // There is no connection_id in this envelope, unlike the one of the integration road, and
    // needs_approval is again left out.
    EXPECT_EQ(events[0].event(),
              paused_tool_event_json("sess-1", "am-1", "tc-3", "run_tool",
                                     R"({"provider":"mcp_files","name":"read_file","input":{"path":"a"}})",
                                     "waiting_approval"));
  }
}

TEST_F(RunToolTest, APauseWhoseCheckpointCannotBeWrittenIsAToolError) {
  manager_.set_default("RunAction", Reply::message(run_result("paused", "", "tc-1")));
  // The recorder refuses the write that has to come before a pause. A result that paused anyway
  // would have no stored state behind it.
  checkpoints_->fail_writes = true;
  auto tool = make();
  ToolResult r = call(tool, R"({"provider":"slack","name":"list_channels","connection_id":"C1"})");
  ASSERT_FALSE(r);
  // The marker must not appear either: the call becomes an ordinary error whose text says that it
  // waits for approval.
  EXPECT_FALSE(r.error().pauses());
  EXPECT_TRUE(r.error().payload().starts_with("run_action: the call waits for approval"));
}

// The entries overlap on purpose: create_issue and createIssue consist of the same words in two
// spellings, descriptions end in a second sentence or a second line, and `empty` is a provider
// without actions.
ActionCatalog search_catalog() {
  ActionCatalog catalog;
  catalog["github"] = {action("github", "create_issue", "Create an issue. Needs a repo.",
                              R"({"properties":{"title":{"type":"string"}},"required":["title"]})"),
                       action("github", "list_issues", "List issues"),
                       action("github", "get_pull_request", "Get one pull request")};
  catalog["jira"] = {action("jira", "createIssue", "Create a Jira issue\nsecond line"),
                     action("jira", "search", "Search issues by JQL")};
  catalog["empty"] = {};
  return catalog;
}

TEST(ToolSearch, WordsNormalizationAndRanking) {
  // A word starts where a capital follows a small letter or a digit, so v2Api gives v2 and api. A
  // run of capitals is not divided, which keeps HTTPServer whole. Lower-casing covers letters
  // beyond ASCII as well.
  EXPECT_EQ(words("createIssue v2Api HTTPServer  ÄÖü-x"),
            (std::vector<std::string>{"create", "issue", "v2", "api", "httpserver", "äöü", "x"}));
  // The entries are identical and would shrink to one, yet the call is refused with `got 21`: the
  // limit applies to what was sent, before duplicates are removed.
  std::vector<ActionRefArgs> select(21, ActionRefArgs{"github", "x"});
  EXPECT_EQ(normalize_requests(select).error().payload(), "select max is 20 per call; got 21");
  // The prefix is stripped before the check for emptiness, so a provider consisting of nothing
  // else counts as missing.
  EXPECT_EQ(normalize_requests({{"__internal_", "x"}}).error().payload(),
            "each selected action requires non-empty provider and name");
  // The first two differ only in case and blanks and become one request, which keeps the spelling
  // given first. Later matching therefore has to ignore case too.
  auto requests =
      normalize_requests({{" GitHub ", "Create_Issue"}, {"github", "create_issue "}, {"__internal_jira", "search"}});
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].provider, "GitHub");
  EXPECT_EQ((*requests)[1].provider, "jira");

  const ActionCatalog catalog = search_catalog();
  const std::vector<std::string> connected = {"empty", "github", "jira"};
  // Without a provider the search covers the whole catalog. The best matches are printed with
  // their inputs, the rest just by name under `Other matches`.
  const std::string issue = render_query("create issue", catalog, connected, std::nullopt);
  EXPECT_TRUE(issue.starts_with("## github/create_issue\nCreate an issue. Needs a repo.\n")) << issue;
  // Ties go by provider, then name; summaries stop at ". " and line breaks.
  EXPECT_NE(issue.find("## jira/createIssue\n"), std::string::npos);
  EXPECT_NE(issue.find("Other matches (`select` any of these to get their inputs):\n"), std::string::npos);
  EXPECT_EQ(render_query("x y", catalog, connected, std::nullopt),
            "No action matches \"x y\". Connected providers: empty, github, jira. Try other keywords, or `select` a "
            "name listed in `run_tool`.");
  // An empty query with a provider lists that provider's actions. The name is matched without
  // regard to case and printed as the catalog spells it.
  EXPECT_EQ(render_query("", catalog, connected, std::string("JIRA")),
            "`jira` actions: `createIssue`, `search`. `select` the ones you need.");
  EXPECT_EQ(render_query("", catalog, connected, std::string("empty")),
            "`empty` actions: none listed. `select` the ones you need.");
  // When a search within one provider finds nothing, the answer lists what is there, so the model
  // need not ask a second time.
  EXPECT_EQ(render_query("zzz", catalog, connected, std::string("jira")),
            "Nothing in `jira` matches \"zzz\". Its actions: `createIssue`, `search`. `select` one, or drop "
            "`provider` to search everything.");
  EXPECT_EQ(render_query("a", {}, {}, std::string("slack")), "`slack` is not connected. Connected providers: none.");

  // Holds just the providers asked for. slack is not in the catalog, and `mcp-42`, with a hyphen,
  // is a flow-catalog name and not a connected server such as `mcp_files`.
  const RequestedProviders map = by_provider(catalog, {{"GITHUB", "x"}, {"mcp-42", "t"}, {"slack", "s"}});
  // Four ways to miss: a near name, a name with nothing close, a flow-catalog tool and a provider
  // that is not connected. Headings repeat the request's spelling, so the model can match answers
  // to its request, and the list of providers is added once at the end.
  const std::string missing =
      render_response({{"GITHUB", "creat_issue"}, {"github", "zz"}, {"mcp-42", "t"}, {"slack", "s"}}, map, connected);
  EXPECT_EQ(
      missing,
      "## GITHUB/creat_issue\n\nNot found. Closest names in `GITHUB`: `create_issue`, `list_issues`. Use the name "
      "exactly as `run_tool` lists it.\n\n"
      "## github/zz\n\nNot found. `github` has no action with that name. Use a name exactly as `run_tool` lists "
      "it, or search with `query`.\n\n"
      "## mcp-42/t\n\nNot found. `mcp-` flow-catalog tools have no schema here: use `flows` `action=catalog` "
      "with `providers: [\"mcp-42/t\"]`.\n\n"
      "## slack/s\n\nNot found. `slack` is not connected.\n\n"
      "Connected providers: empty, github, jira. Flow-catalog `mcp-<id>` tools and flow nodes (HTTP, CODE, "
      "WEBFETCH, …) are in `flows` `action=catalog`. Don't look these providers up again.");
  EXPECT_TRUE(render_response({{"x", "y"}}, {}, {}).find("Nothing is connected, so no action schemas exist.") !=
              std::string::npos);
  EXPECT_EQ(render_response({}, {}, {}), "No actions resolved.");
}

TEST(ToolSearch, CallDispatch) {
  auto tool = std::make_shared<ToolSearchTool>(std::make_shared<const ActionCatalog>(search_catalog()));
  // Returns the payload in both outcomes, and marks arguments that fail in read_record so they
  // cannot be mistaken for an answer of the tool.
  auto run = [&](const std::string& args) {
    auto record = tool->read_record(base::Json::parse(args));
    if (!record) return "unreadable: " + record.error();
    ToolResult r = runtime::testing::run([&]() { return tool->call_record(std::move(*record), {"c"}); });
    return r ? *r : r.error().payload();
  };
  EXPECT_EQ(run("{}"), "pass `select` (exact actions) or `query` (keywords)");
  // Blank strings count as absent, so this call is treated like the one without any key.
  EXPECT_EQ(run(R"({"query":"  ","provider":" "})"), "pass `select` (exact actions) or `query` (keywords)");
  EXPECT_EQ(run(R"({"provider":"__internal_jira"})"),
            "`jira` actions: `createIssue`, `search`. `select` the ones you need.");
  // Both parts are answered in one call, the selected actions first. `provider` narrows the query
  // alone; it neither limits nor changes the selection from jira.
  const std::string both =
      run(R"({"select":[{"provider":"jira","name":"search"}],"query":"pull","provider":"github"})");
  EXPECT_TRUE(both.starts_with("## jira/search\nSearch issues by JQL\n\n**Input:** none\n\n## github/get_pull_request"))
      << both;
  EXPECT_TRUE(run(R"({"select":[{"provider":"jira"}]})").starts_with("unreadable: "));
  const base::Json schema = tool->parameters();
  // `empty` is offered too, since the enum is made from the catalog's keys and not from the
  // actions under them.
  EXPECT_EQ(schema["properties"]["provider"]["enum"], base::Json::parse(R"(["empty","github","jira"])"));
  EXPECT_EQ(schema["properties"]["select"]["maxItems"], 20);
  // No single key can be required: `select`, `query` or `provider` alone is a valid call. The rule
  // that one must be present is enforced when the tool runs.
  EXPECT_FALSE(schema.contains("required"));
}

// Adds hours and minutes to a calendar day counted in UTC, so the result does not depend on the
// zone of the machine running the test.
base::WallTime utc(int y, unsigned mo, unsigned d, int h, int mi) {
  const std::chrono::sys_days day = std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d);
  return std::chrono::time_point_cast<base::WallTime::duration>(day + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// One-off times are local times of the schedule's zone, resolved with the
// system's zone database: a time that is past there, or that the clocks skip,
// is refused instead of becoming a cron that never fires.
TEST(Schedules, OneOffTimesInTheirZones) {
  const base::WallTime now = utc(2026, 3, 14, 14, 0);
  // `result` holds whichever text one_off_cron yields, since a cron and a refusal cannot be
  // confused.
  struct Case {
    const char* run_at;
    const char* zone;
    std::string result;  // the cron, or the refusal
  };
  // The present is printed in UTC even if the schedule has another zone, so the model can see
  // which moment the time was compared with.
  const std::string past = " is in the past (now is 2026-03-14T14:00 UTC)";
  // The cron has a sixth field for the year: `30 15 14 3 * 2026` is 15:30 on 14 March 2026. A time
  // equal to now is already past. Without a zone the comparison uses the zone furthest behind,
  // UTC-12, where 14:00 UTC is 02:00; so 02:00 is refused and 02:01 is still ahead somewhere.
  const Case cases[] = {
      {"2026-03-14T15:30", "UTC", "30 15 14 3 * 2026"},
      {" 2026-03-14 15:30 ", "utc", "30 15 14 3 * 2026"},
      {"2026-03-14T15:30:00", "UTC",
       "invalid run_at \"2026-03-14T15:30:00\": use YYYY-MM-DDTHH:MM in the schedule's timezone"},
      {"2026-02-30T10:00", "UTC",
       "invalid run_at \"2026-02-30T10:00\": use YYYY-MM-DDTHH:MM in the schedule's timezone"},
      {"2026-03-14T13:30", "UTC", "run_at 2026-03-14T13:30" + past},
      {"2026-03-14T14:00", "UTC", "run_at 2026-03-14T14:00" + past},
      // West of UTC the same wall time is still ahead (13:30 PDT is 20:30 UTC).
      {"2026-03-14T13:30", "America/Los_Angeles", "30 13 14 3 * 2026"},
      // East of UTC it can be past although it is later than UTC's now:
      // 15:30 in Tokyo was 06:30 UTC.
      {"2026-03-14T15:30", "Asia/Tokyo", "run_at 2026-03-14T15:30" + past},
      {"2026-03-15T00:30", "Asia/Tokyo", "30 0 15 3 * 2026"},
      {"2026-03-29T02:30", "Europe/Berlin",
       "run_at 2026-03-29T02:30 does not exist in Europe/Berlin (the clocks skip that hour); pick another time"},
      {"2026-10-25T02:30", "Europe/Berlin", "30 2 25 10 * 2026"},
      {"2026-03-14T15:30", "Mars/Olympus",
       "unknown timezone \"Mars/Olympus\": use an IANA time zone name such as Europe/Berlin, or UTC"},
      // Without a zone (an update that keeps the stored one) only a time past
      // in every zone is refused.
      {"2026-03-14T02:01", "", "1 2 14 3 * 2026"},
      {"2026-03-14T02:00", "", "run_at 2026-03-14T02:00" + past},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run_at) + " in " + c.zone);
    auto cron = one_off_cron(c.run_at, c.zone, now);
    EXPECT_EQ(cron ? *cron : cron.error(), c.result);
  }
  // Just before the spring-forward gap in Los Angeles, and an hour that
  // occurs twice in the autumn, counted at its first occurrence.
  EXPECT_EQ(one_off_cron("2026-11-01T01:30", "America/New_York", utc(2026, 11, 1, 5, 29)).value_or("past"),
            "30 1 1 11 * 2026");
  // The first 01:30 that day is in daylight time, UTC-4, and so falls at 05:30 UTC. One minute
  // earlier the time is accepted; at 05:30 it is refused, although the clocks show 01:30 again an
  // hour later.
  EXPECT_EQ(one_off_cron("2026-11-01T01:30", "America/New_York", utc(2026, 11, 1, 5, 30)).value_or("past"), "past");
}

// The manager's reply, from which the tool writes its answer. What the tool sent must be checked
// on the request, as these values are fixed.
proto::ScheduleCreated schedule(std::string id, std::string cron) {
  proto::ScheduleCreated s;
  s.set_id(std::move(id));
  s.set_name("nightly");
  s.set_cron_expression(std::move(cron));
  s.set_timezone("Europe/Berlin");
  s.set_message("sum up");
  s.set_enabled(true);
  return s;
}

TEST_F(RunToolTest, SchedulesSchema) {
  SchedulesTool tool(CardRun{client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_}, "proj-1");
  // Compares the whole schema as text, which fixes the order of the keys and the wording the model
  // reads. `action` is the only required key, because what else is needed depends on the action.
  EXPECT_EQ(
      base::to_compact(tool.parameters()),
      R"({"type":"object","properties":{)"
      R"("action":{"type":"string","enum":["create","update","delete"],"description":"Which operation to perform."},)"
      R"("name":{"type":"string","description":"action=create (required) or update. Unique schedule name within the company."},)"
      R"("message":{"type":"string","description":"action=create/update. Full prompt sent to the agent on each run (required on create)."},)"
      R"("cron_expression":{"type":"string","description":"action=create (required unless run_at is set) or update. 5-field cron: minute hour day month weekday (e.g. \"0 9 * * 1\" for Mondays at 09:00)."},)"
      R"("run_at":{"type":"string","description":"action=create/update. Run once at this local time in `timezone`, as YYYY-MM-DDTHH:MM (e.g. \"2026-03-14T15:30\"). Use instead of cron_expression."},)"
      R"("timezone":{"type":"string","description":"action=create/update. IANA timezone (default UTC)."},)"
      R"("description":{"type":"string","description":"action=create/update. Optional human-readable description."},)"
      R"("enabled":{"type":"boolean","description":"action=create/update. Whether the schedule is active (default true on create). false pauses; true resumes."},)"
      R"("schedule_id":{"type":"string","description":"action=update or delete. Schedule id."}},)"
      R"("required":["action"]})");
}

// The keys the schema no longer shows (thread_id, schedule_type, flow_id,
// flow_input) are still read: a wrong type is refused, after the shown keys'
// failures, and create's correction names every key given (null is absent,
// enabled=false is given).
TEST_F(RunToolTest, SchedulesArgumentsAreReadInOrder) {
  SchedulesTool tool(CardRun{client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_}, "proj-1");
  // Reading happens without running anything, so a wrong type is reported even where the action
  // would have been refused for another reason.
  auto run = [&](const std::string& args) {
    auto record = tool.read_record(base::Json::parse(args));
    if (!record) return "unreadable: " + record.error();
    ToolResult r = runtime::testing::run([&]() { return tool.call_record(std::move(*record), {"c"}); });
    return r ? *r : r.error().display();
  };
  // The keys that arrived are named in a fixed order and not in the order of the call, which is
  // why a row starting with `enabled` still expects timezone before it.
  const std::string only = "create needs name and cron_expression (or run_at), but this call arrived with only: ";
  const std::string resend =
      ". Resend one create call that contains name, cron_expression (or run_at), timezone, message; leave "
      "schedule_id out.";
  struct Case {
    const char* args;
    std::string text;
  };
  // With two wrong types the first in reading order is reported: schedule_id comes before flow_id,
  // and so does schedule_type. flow_input takes any JSON, so an empty list is not a type error and
  // counts as given, while null does not.
  const Case cases[] = {
      {R"({"name":"n"})", "unreadable: missing field `action`"},
      {R"({"action":3})", "unreadable: invalid type: integer `3`, expected a string for `action`"},
      {R"({"action":"update","enabled":"yes"})",
       "unreadable: invalid type: string \"yes\", expected a boolean for `enabled`"},
      {R"({"action":"update","thread_id":5})",
       "unreadable: invalid type: integer `5`, expected a string for `thread_id`"},
      {R"({"action":"update","flow_id":[],"schedule_type":true})",
       "unreadable: invalid type: boolean `true`, expected a string for `schedule_type`"},
      {R"({"action":"update","flow_id":{},"schedule_id":1})",
       "unreadable: invalid type: integer `1`, expected a string for `schedule_id`"},
      {R"({"action":"create","message":"m","enabled":null,"thread_id":null,"flow_input":null})",
       only + "action, message" + resend},
      {R"({"action":"create","enabled":false,"timezone":"UTC","flow_input":[],"schedule_id":"s"})",
       only + "action, timezone, enabled, flow_input, schedule_id" + resend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), c.text);
  }
  EXPECT_TRUE(manager_.requests().empty());
}

TEST_F(RunToolTest, SchedulesCreatedUpdatedAndDeleted) {
  // A clock under the test's control, set to the moment used for the zone table above, so that
  // past and future do not depend on the day of the run.
  base::ManualClock clock;
  clock.set_wall(utc(2026, 3, 14, 14, 0));
  SchedulesTool tool(CardRun{client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_}, "proj-1", clock);
  auto run = [&](const std::string& args) {
    auto record = tool.read_record(base::Json::parse(args));
    if (!record) return "unreadable: " + record.error();
    ToolResult r = runtime::testing::run([&]() { return tool.call_record(std::move(*record), {"c"}); });
    return r ? *r : r.error().display();
  };
  struct Refusal {
    const char* args;
    std::string text;
  };
  const std::string flows =
      "schedules no longer runs flows. Give the flow a recurring TRIGGER instead: call `flows` (create or update) "
      "with a TRIGGER config of type \"recurring\" and schedule {cron, timezone, input}.";
  // The rows also fix the order of the checks. Action names are trimmed and lower-cased first,
  // flows are refused before missing keys are looked for, even with an empty flow_id, and a blank
  // schedule_id counts as none.
  const Refusal refusals[] = {
      {R"({"action":" LIST "})", "action=list moved: use the workspace tool with action=schedules"},
      {R"({"action":""})", "invalid action \"\": use create, update, or delete"},
      {R"({"action":"create","flow_id":""})", flows},
      {R"({"action":"create","schedule_type":" Flow "})", flows},
      {R"({"action":"create","message":"x"})",
       "create needs name and cron_expression (or run_at), but this call arrived with only: action, message. Resend "
       "one create call that contains name, cron_expression (or run_at), timezone, message; leave schedule_id out."},
      {R"({"action":"create","name":"n","run_at":"2026-03-14T15:30","timezone":"Asia/Tokyo","message":"m"})",
       "run_at 2026-03-14T15:30 is in the past (now is 2026-03-14T14:00 UTC)"},
      {R"({"action":"create","name":"n","cron_expression":"0 9 * * 1"})", "message is required"},
      {R"({"action":"update"})", "schedule_id is required"},
      {R"({"action":"delete","schedule_id":" "})", "schedule_id is required"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(run(r.args), r.text);
  }
  EXPECT_EQ(manager_.requests().size(), 0u) << "a refused call sends nothing";

  manager_.set_default("CreateSchedule", Reply::message(schedule("s-1", "30 15 14 3 * 2026")));
  // Both a cron and a one-off time are given. 15:30 in Berlin on that day is 14:30 UTC, half an
  // hour ahead of the clock, so the time is accepted.
  const std::string created = run(
      R"({"action":"Create","name":" nightly ","message":" sum up ","description":" keep ","cron_expression":"0 9 * * 1",)"
      R"("run_at":"2026-03-14T15:30","timezone":"Europe/Berlin"})");
  // The id comes from the reply, as the request had none, and the closing tag repeats it for the
  // model to use.
  EXPECT_TRUE(created.starts_with("Created schedule.\nid: s-1\nname: nightly\n")) << created;
  EXPECT_TRUE(created.ends_with("\n\nTag with <<schedule:s-1>>.")) << created;
  const auto sent = manager_.requests_as<proto::CreateScheduleRequest>("CreateSchedule");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].project_id(), "proj-1");
  EXPECT_EQ(sent[0].name(), "nightly");
  // Blanks are kept in the description, unlike in the name and the message, which are trimmed.
  EXPECT_EQ(sent[0].description(), " keep ");
  EXPECT_EQ(sent[0].cron_expression(), "30 15 14 3 * 2026") << "run_at wins over cron_expression";
  EXPECT_EQ(sent[0].timezone(), "Europe/Berlin");
  EXPECT_EQ(sent[0].message(), "sum up");
  EXPECT_TRUE(sent[0].enabled());
  EXPECT_EQ(sent[0].schedule_type(), "prompt");
  EXPECT_EQ(manager_.requests("CreateSchedule")[0].metadata_value("x-assistant-message-id"), "am-1");

  manager_.set_default("UpdateSchedule", Reply::message(schedule("s-1", "0 8 * * *")));
  // An update must tell a key that was given from one that was not. The empty name and `enabled`
  // false are both given, though they equal the defaults of their types.
  EXPECT_TRUE(run(R"({"action":"update","schedule_id":" s-1 ","enabled":false,"name":""})")
                  .starts_with("Updated schedule.\nid: s-1\n"));
  // at(0) throws if no request was sent, where an index would read past the end.
  const auto updated = manager_.requests_as<proto::UpdateScheduleRequest>("UpdateSchedule").at(0);
  EXPECT_EQ(updated.schedule_id(), "s-1");
  // Presence is checked separately from the value, because an unset field would read as an empty
  // string too. The keys left out of the call have to stay unset, or the update would ask to
  // overwrite them.
  EXPECT_TRUE(updated.has_name());
  EXPECT_EQ(updated.name(), "");
  EXPECT_TRUE(updated.has_enabled());
  EXPECT_FALSE(updated.enabled());
  EXPECT_FALSE(updated.has_cron_expression());
  EXPECT_FALSE(updated.has_message());
  EXPECT_FALSE(updated.has_schedule_type());

  proto::ScheduleDeleted deleted;
  deleted.set_id("s-1");
  manager_.set_default("DeleteSchedule", Reply::message(deleted));
  EXPECT_EQ(run(R"({"action":"delete","schedule_id":"s-1"})"), "Deleted schedule s-1.");
  EXPECT_EQ(manager_.requests_as<proto::DeleteScheduleRequest>("DeleteSchedule").at(0).schedule_id(), "s-1");
}

// Past the last year the zone files list transitions for, a one-off time
// still follows its zone's rule: the hours the clocks skip are refused and
// the offset of the season decides what is past, in zones with the rule's
// every form (negative daylight time, a transition before midnight or after
// 24:00, offsets in quarter hours, the southern seasons).
TEST_F(RunToolTest, OneOffTimesPastTheZoneTablesFollowTheZonesRule) {
  // The cron in this reply is never compared; the expected one is read from the request, which
  // shows what the tool worked out.
  manager_.set_default("CreateSchedule", Reply::message(schedule("s-1", "0 0 1 1 * 2040")));
  // Each row has its own present, so times decades ahead can be tested both just before and just
  // after they pass.
  struct Case {
    base::WallTime now;
    const char* run_at;
    const char* zone;
    std::string result;  // the cron sent, or the refusal
  };
  const base::WallTime early = utc(2026, 3, 14, 14, 0);
  auto skipped = [](const std::string& at, const std::string& zone) {
    return "run_at " + at + " does not exist in " + zone + " (the clocks skip that hour); pick another time";
  };
  // The gaps differ by zone: Berlin loses the hour from 02:00 on the last Sunday in March, so
  // 01:59 and 03:30 are fine and 02:30 is refused. In Nuuk 23:30 on the 24th is missing but 00:30
  // on the 25th exists, and Chatham's gap starts at 02:45, which 02:50 falls into. Sydney's 1
  // April is the autumn change, where 02:30 occurs twice and is accepted.
  const Case cases[] = {
      {early, "2037-03-29T02:30", "Europe/Berlin", skipped("2037-03-29T02:30", "Europe/Berlin")},
      {early, "2040-03-25T02:30", "Europe/Berlin", skipped("2040-03-25T02:30", "Europe/Berlin")},
      {early, "2040-03-25T03:30", "Europe/Berlin", "30 3 25 3 * 2040"},
      {early, "2040-03-25T01:59", "Europe/Berlin", "59 1 25 3 * 2040"},
      {early, "2040-03-11T02:30", "America/New_York", skipped("2040-03-11T02:30", "America/New_York")},
      {early, "2040-10-07T02:30", "Australia/Sydney", skipped("2040-10-07T02:30", "Australia/Sydney")},
      {early, "2040-04-01T02:30", "Australia/Sydney", "30 2 1 4 * 2040"},
      {early, "2040-03-25T01:30", "Europe/Dublin", skipped("2040-03-25T01:30", "Europe/Dublin")},
      {early, "2040-03-24T23:30", "America/Nuuk", skipped("2040-03-24T23:30", "America/Nuuk")},
      {early, "2040-03-25T00:30", "America/Nuuk", "30 0 25 3 * 2040"},
      {early, "2040-03-23T02:30", "Asia/Jerusalem", skipped("2040-03-23T02:30", "Asia/Jerusalem")},
      {early, "2040-09-02T00:30", "America/Santiago", skipped("2040-09-02T00:30", "America/Santiago")},
      {early, "2040-09-30T02:50", "Pacific/Chatham", skipped("2040-09-30T02:50", "Pacific/Chatham")},
      {early, "2060-07-01T12:00", "Asia/Tokyo", "0 12 1 7 * 2060"},
      // Summer time: 11:30 in Berlin is 09:30 UTC, already past at 09:45.
      {utc(2045, 7, 1, 9, 45), "2045-07-01T11:30", "Europe/Berlin",
       "run_at 2045-07-01T11:30 is in the past (now is 2045-07-01T09:45 UTC)"},
      {utc(2045, 7, 1, 9, 45), "2045-07-01T12:00", "Europe/Berlin", "0 12 1 7 * 2045"},
      // An hour that occurs twice counts at its first occurrence (00:30 UTC).
      {utc(2040, 10, 28, 0, 45), "2040-10-28T02:30", "Europe/Berlin",
       "run_at 2040-10-28T02:30 is in the past (now is 2040-10-28T00:45 UTC)"},
      {utc(2040, 10, 28, 0, 15), "2040-10-28T02:30", "Europe/Berlin", "30 2 28 10 * 2040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run_at) + " in " + c.zone);
    base::ManualClock clock;
    clock.set_wall(c.now);
    SchedulesTool tool(CardRun{client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_}, "proj-1", clock);
    const std::string args = R"({"action":"create","name":"n","message":"m","run_at":")" + std::string(c.run_at) +
                             R"(","timezone":")" + c.zone + R"("})";
    auto record = tool.read_record(base::Json::parse(args));
    ASSERT_TRUE(record.has_value()) << record.error();
    // manager_ is shared by all rows and its requests pile up, so the number before the call is
    // needed to see whether this row sent one.
    const size_t sent_before = manager_.requests_as<proto::CreateScheduleRequest>("CreateSchedule").size();
    ToolResult r = runtime::testing::run([&]() { return tool.call_record(std::move(*record), {"c"}); });
    const auto sent = manager_.requests_as<proto::CreateScheduleRequest>("CreateSchedule");
    // A request means the time was accepted and the last one is this row's, so its cron is
    // compared. Otherwise the refusal is compared with the same field, and a row that took the
    // wrong turn fails because a cron never equals a refusal.
    if (sent.size() > sent_before) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(sent.back().cron_expression(), c.result);
      EXPECT_EQ(sent.back().timezone(), c.zone);
    } else {
      EXPECT_EQ(r ? *r : r.error().display(), c.result);
    }
  }
}

}  // namespace
}  // namespace agent::tools::integrations
