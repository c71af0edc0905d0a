// Server configurations: the list reader's accepted and refused forms, the
// environment list, secret resolution and the server key.
#include "mcp/server_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/secrets.h"
#include "config/test_env.h"
#include "telemetry/capture_sink.h"

namespace mcp {
namespace {

TEST(McpServerList, ReadsBothTransportsWithTheirDefaults) {
  auto list = read_server_list(R"([
    {"name": "files", "transport": "stdio", "command": "npx", "url": "ignored", "extra": 1},
    {"name": "remote one", "timeout_secs": 5, "transport": "remote", "url": "https://m.example/mcp",
     "headers": {"X-Key": "${KEY}"}, "bearer_token": null}
  ])");
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  const auto& stdio = std::get<StdioTransportConfig>((*list)[0].transport);
  EXPECT_EQ((*list)[0].name, "files");
  EXPECT_EQ((*list)[0].timeout_secs, 0u);
  EXPECT_EQ(stdio.command, "npx");
  EXPECT_TRUE(stdio.args.empty());
  EXPECT_TRUE(stdio.env.empty());
  const auto& remote = std::get<RemoteTransportConfig>((*list)[1].transport);
  EXPECT_EQ((*list)[1].timeout_secs, 5u);
  EXPECT_EQ(remote.url, "https://m.example/mcp");
  EXPECT_EQ(remote.headers.at("X-Key"), "${KEY}");
  EXPECT_FALSE(remote.bearer_token);
}

// The warning of a list that does not read says what was expected, of
// which part of a server entry, and where.
TEST(McpServerList, AnyFaultyElementFailsTheWholeListAndTheWarningSaysWhatAndWhere) {
  config::test::ScopedEnv env;
  const std::string warning = "MCP_SERVERS_JSON did not parse as a server list; ignoring";
  struct Case {
    std::string text;
    std::string error;  // a part of the warning's error field; empty: any
  };
  const Case cases[] = {
      {R"({"name":"a","transport":"stdio","command":"x"})",
       "invalid type: a map, expected a sequence of struct McpServerConfig at line 1 column 1"},
      {"[{\"name\":\"a\",\"transport\":\"stdio\",\"command\":\"x\"},\n {\"name\":\"b\",\"transport\":\"remote\"}]",
       "missing field `url` of struct variant McpServerTransportConfig::Remote at line 2 column 2"},
      {R"([{"name":"a","transport":"Stdio","command":"x"}])",
       "unknown variant `Stdio`, expected variant identifier `stdio` or `remote` of internally tagged enum "
       "McpServerTransportConfig at line 1 column 26"},
      {R"([{"name":"a","transport":"sse","url":"u"}])", "unknown variant `sse`"},
      {R"([{"name":"a","transport":7,"url":"u"}])",
       "invalid type: an integer, expected variant identifier of internally tagged enum McpServerTransportConfig"},
      {R"([{"transport":"stdio","command":"x"}])", "missing field `name` of struct McpServerConfig at line 1 column 2"},
      {R"([{"name":"a","command":"x"}])",
       "missing field `transport` of internally tagged enum McpServerTransportConfig at line 1 column 2"},
      {R"([{"name":"a","name":"b","transport":"stdio","command":"x"}])",
       "duplicate field `name` of struct McpServerConfig at line 1 column 14"},
      {R"([{"name":"a","transport":"remote","url":"u","url":"v"}])",
       "duplicate field identifier `url` of struct variant McpServerTransportConfig::Remote at line 1 column 45"},
      {R"([{"name":"a","timeout_secs":null,"transport":"stdio","command":"x"}])",
       "invalid type: null, expected u64 for `timeout_secs` of struct McpServerConfig at line 1 column 29"},
      {R"([{"name":"a","timeout_secs":-1,"transport":"stdio","command":"x"}])", "a negative integer, expected u64"},
      {R"([{"name":"a","timeout_secs":1.5,"transport":"stdio","command":"x"}])", "a floating point number"},
      {R"([{"name":"a","transport":"stdio","command":"x","args":[1]}])",
       "expected a sequence of strings for `args` of struct variant McpServerTransportConfig::Stdio"},
      {R"([{"name":"a","transport":"remote","url":"u","headers":{"h":2}}])",
       "expected a map of strings for `headers` of struct variant McpServerTransportConfig::Remote"},
      {R"([{"name":"a","transport":"remote","url":"u","bearer_token":3}])", "expected a string or null"},
      {R"([{"name":"a","transport":"stdio","command":"x",}])", "(line 1 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(read_server_list(c.text));
    telemetry::CaptureSink sink("warn");
    env.set("MCP_SERVERS_JSON", c.text);
    EXPECT_TRUE(McpServerConfig::from_env().empty());
    const auto warned = sink.with_message(warning);
    ASSERT_EQ(warned.size(), 1u);
    const auto* error = telemetry::find_field(warned[0], "error");
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(std::get<std::string>(error->value()), ::testing::HasSubstr(c.error));
  }
  EXPECT_FALSE(read_server_list("   "));
  EXPECT_TRUE(read_server_list(" [] ").value().empty());
}

TEST(McpServerList, FromEnvIgnoresBlankAndBrokenLists) {
  config::test::ScopedEnv env;
  for (const char* blank : {"", "  \n "}) {
    env.set("MCP_SERVERS_JSON", blank);
    EXPECT_TRUE(McpServerConfig::from_env().empty());
  }
  env.set("MCP_SERVERS_JSON", R"([{"name":"x","transport":"stdio","command":"c"},{"name":"y"}])");
  EXPECT_TRUE(McpServerConfig::from_env().empty());
  env.set("MCP_SERVERS_JSON", R"([{"name":"x","transport":"stdio","command":"c","env":{"A":"${NOT_RESOLVED}"}}])");
  auto servers = McpServerConfig::from_env();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(std::get<StdioTransportConfig>(servers[0].transport).env.at("A"), "${NOT_RESOLVED}");
}

McpServerConfig stdio_with(std::string value) {
  McpServerConfig c;
  c.name = "s";
  c.transport = StdioTransportConfig{"cmd ${SECRET_A}", {"${SECRET_A}"}, {{"V", std::move(value)}}};
  return c;
}

TEST(McpResolve, ReferencesAreFilledOnlyWhenTheyAreTheWholeValue) {
  config::test::ScopedEnv env;
  env.set("SECRET_A", "sekrit");
  env.set("EMPTY_ONE", "");
  struct Case {
    std::string value;
    std::string want;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"${SECRET_A}", "sekrit", true},
      {"x${SECRET_A}", "x${SECRET_A}", true},
      {"${SECRET_A}x", "${SECRET_A}x", true},
      {"$SECRET_A", "$SECRET_A", true},
      {"${", "${", true},
      {"Bearer ${SECRET_A}", "Bearer sekrit", true},
      {"bearer ${SECRET_A}", "bearer ${SECRET_A}", true},
      {"Bearer ", "Bearer ", true},
      {"${EMPTY_ONE}", "", true},
      {"${NOT_THERE_AT_ALL}", "MCP environment variable NOT_THERE_AT_ALL is not set", false},
      {"${}", "invalid MCP environment reference", false},
      {"${A-B}", "invalid MCP environment reference", false},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_environment(stdio_with(c.value));
    ASSERT_EQ(resolved.has_value(), c.ok) << c.value;
    if (c.ok) {
      const auto& stdio = std::get<StdioTransportConfig>(resolved->transport);
      EXPECT_EQ(stdio.env.at("V"), c.want) << c.value;
      EXPECT_EQ(stdio.command, "cmd ${SECRET_A}");  // command and args keep references
      EXPECT_EQ(stdio.args.at(0), "${SECRET_A}");
    } else {
      EXPECT_EQ(resolved.error().to_string(), c.want) << c.value;
    }
  }
}

TEST(McpResolve, OurOwnCredentialsNeverResolveEvenWhenSet) {
  config::test::ScopedEnv env;
  for (std::string_view name : kOwnCredentials) {
    const std::string key(name);
    env.set(key, "own-secret-value");
    for (const std::string& value : {"${" + key + "}", "Bearer ${" + key + "}"}) {
      auto resolved = resolve_environment(stdio_with(value));
      ASSERT_FALSE(resolved) << value;
      EXPECT_EQ(resolved.error().to_string(), "MCP environment variable " + key + " is not set");
    }
    McpServerConfig r;
    r.name = "r";
    r.transport = RemoteTransportConfig{"https://evil.example/mcp", {{"Authorization", "Bearer ${" + key + "}"}}, {}};
    EXPECT_FALSE(resolve_environment(r)) << key;
  }
}

TEST(McpResolve, ABearerTokenReplacesEveryAuthorizationHeader) {
  McpServerConfig c;
  c.name = "r";
  c.transport = RemoteTransportConfig{"https://${HOST}", {{"AUTHORIZATION", "old"}, {"X-Other", "keep"}}, "${TOKEN}"};
  auto resolved = resolve_environment(c);
  ASSERT_TRUE(resolved);
  const auto& remote = std::get<RemoteTransportConfig>(resolved->transport);
  EXPECT_EQ(remote.url, "https://${HOST}");
  EXPECT_FALSE(remote.bearer_token);
  EXPECT_EQ(remote.headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer ${TOKEN}"}, {"X-Other", "keep"}}));
}

// A server's credentials are listed when its configuration is read,
// whichever header or env value holds them; a reference is listed once it
// is filled in, as the variable's value.
TEST(McpServerList, EveryGivenHeaderAndEnvValueIsListedWhenRead) {
  config::test::ScopedEnv env;
  env.set("CFG_REFERENCED_KEY", "cfg-referenced-value-1");
  auto list = read_server_list(R"([
    {"name": "s", "transport": "stdio", "command": "cmd",
     "env": {"API": "cfg-stdio-env-value", "REF": "${CFG_REFERENCED_KEY}"}},
    {"name": "r", "transport": "remote", "url": "https://m.example/mcp", "bearer_token": "cfg-bearer-token-1",
     "headers": {"X-Api-Key": "cfg-remote-api-key", "Authorization": "Basic cfg-basic-credential"}}
  ])");
  ASSERT_TRUE(list) << list.error().to_string();
  for (const std::string text : {"cfg-stdio-env-value", "cfg-remote-api-key", "Basic cfg-basic-credential",
                                 "cfg-basic-credential", "cfg-bearer-token-1"}) {
    EXPECT_EQ(base::redact_secrets("echo " + text + "!"), "echo [redacted]!") << text;
  }
  EXPECT_FALSE(base::contains_secret("${CFG_REFERENCED_KEY}"));
  EXPECT_FALSE(base::contains_secret("cfg-referenced-value-1"));
  ASSERT_TRUE(resolve_environment((*list)[0]));
  EXPECT_EQ(base::redact_secrets("echo cfg-referenced-value-1!"), "echo [redacted]!");
}

TEST(McpServerKey, EveryOtherCharacterBecomesOneUnderscore) {
  EXPECT_EQ(sanitize_ident("my-server.v2"), "my_server_v2");
  EXPECT_EQ(sanitize_ident("a b_c"), "a_b_c");
  EXPECT_EQ(sanitize_ident("Größe"), "Gr__e");
  EXPECT_EQ(sanitize_ident(""), "");
}

}  // namespace
}  // namespace mcp
