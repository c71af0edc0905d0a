// Server configurations: the list reader's accepted and refused forms, the
// environment list, secret resolution and the server key.
#include "mcp/server_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/secrets.h"
#include "config/test_env.h"
#include "telemetry/capture_sink.h"

namespace mcp {
namespace {

// The stdio entry carries a url and an unknown key, which must not fail it, and leaves out args,
// env and timeout_secs so that the checks below see the defaults.
TEST(McpServerList, ReadsBothTransportsWithTheirDefaults) {
  auto list = read_server_list(R"([
    {"name": "files", "transport": "stdio", "command": "npx", "url": "ignored", "extra": 1},
    {"name": "remote one", "timeout_secs": 5, "transport": "remote", "url": "https://m.example/mcp",
     "headers": {"X-Key": "${KEY}"}, "bearer_token": null}
  ])");
  // Stops the test here on a failed read, since using the value of a failed result below would be
  // undefined. The error text is built only when the check fails.
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  // std::get throws if the variant holds the other alternative, so this line also checks which
  // transport was chosen.
  const auto& stdio = std::get<StdioTransportConfig>((*list)[0].transport);
  EXPECT_EQ((*list)[0].name, "files");
  EXPECT_EQ((*list)[0].timeout_secs, 0u);
  EXPECT_EQ(stdio.command, "npx");
  EXPECT_TRUE(stdio.args.empty());
  EXPECT_TRUE(stdio.env.empty());
  const auto& remote = std::get<RemoteTransportConfig>((*list)[1].transport);
  EXPECT_EQ((*list)[1].timeout_secs, 5u);
  EXPECT_EQ(remote.url, "https://m.example/mcp");
  // Reading keeps a reference as written. Filling it in is left to resolve_environment.
  EXPECT_EQ(remote.headers.at("X-Key"), "${KEY}");
  // A JSON null reads as no token at all, unlike timeout_secs, where the case table below expects
  // null to be an error.
  EXPECT_FALSE(remote.bearer_token);
}

// The warning of a list that does not read says what was expected, of
// which part of a server entry, and where.
TEST(McpServerList, AnyFaultyElementFailsTheWholeListAndTheWarningSaysWhatAndWhere) {
  config::test::ScopedEnv env;
  // The message is the same for all faults and serves to find the record. What differs from case
  // to case is in its error field.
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
    // Built anew for each case and after the direct read above, so the count of one below covers
    // only what from_env logs for this text.
    telemetry::CaptureSink sink("warn");
    env.set("MCP_SERVERS_JSON", c.text);
    // Empty even for the case whose first server is well formed, because one bad element discards
    // its neighbours too.
    EXPECT_TRUE(McpServerConfig::from_env().empty());
    const auto warned = sink.with_message(warning);
    // Both this check and the null check below must stop the test, because the lines after them
    // index the vector and follow the pointer.
    ASSERT_EQ(warned.size(), 1u);
    const auto* error = telemetry::find_field(warned[0], "error");
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(std::get<std::string>(error->value()), ::testing::HasSubstr(c.error));
  }
  // Blank text is an error to the reader itself. It is from_env that takes a blank variable to
  // mean no servers.
  EXPECT_FALSE(read_server_list("   "));
  // White space around the array is accepted, and an empty array is a valid list. On an error
  // value() would throw, so success is checked as well.
  EXPECT_TRUE(read_server_list(" [] ").value().empty());
}

TEST(McpServerList, FromEnvIgnoresBlankAndBrokenLists) {
  config::test::ScopedEnv env;
  for (const char* blank : {"", "  \n "}) {
    env.set("MCP_SERVERS_JSON", blank);
    EXPECT_TRUE(McpServerConfig::from_env().empty());
  }
  // The second element has only a name, so the result is no servers rather than just "x".
  env.set("MCP_SERVERS_JSON", R"([{"name":"x","transport":"stdio","command":"c"},{"name":"y"}])");
  EXPECT_TRUE(McpServerConfig::from_env().empty());
  // The reference names a variable this test never sets, and the server is still returned, because
  // from_env reads the list without resolving it.
  env.set("MCP_SERVERS_JSON", R"([{"name":"x","transport":"stdio","command":"c","env":{"A":"${NOT_RESOLVED}"}}])");
  auto servers = McpServerConfig::from_env();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(std::get<StdioTransportConfig>(servers[0].transport).env.at("A"), "${NOT_RESOLVED}");
}

// Builds a stdio server with the value under test in its env entry "V".
McpServerConfig stdio_with(std::string value) {
  McpServerConfig c;
  c.name = "s";
  // The command and the argument hold a reference too, so a test that sets SECRET_A can tell that
  // only env values are filled in.
  c.transport = StdioTransportConfig{"cmd ${SECRET_A}", {"${SECRET_A}"}, {{"V", std::move(value)}}};
  return c;
}

// A value counts as a reference only if it starts with "${", straight away or after the exact
// prefix "Bearer ", and ends with "}". Anything else passes through unchanged, even with a
// reference inside it.
TEST(McpResolve, ReferencesAreFilledOnlyWhenTheyAreTheWholeValue) {
  config::test::ScopedEnv env;
  env.set("SECRET_A", "sekrit");
  env.set("EMPTY_ONE", "");
  struct Case {
    std::string value;
    std::string want;  // or the error text
    bool ok;
  };
  // There are three outcomes. "Bearer ${SECRET_A}" is filled and keeps its prefix, giving "Bearer
  // sekrit". "bearer ${SECRET_A}" is left alone, as the prefix is matched by case, and so is "${",
  // which has no closing brace. "${A-B}" has the shape of a reference but a name that is not
  // accepted, so it is an error rather than plain text.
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
    // Has to stop the test on a mismatch: the branches below read the value or the error according
    // to c.ok, and each exists only in its own state.
    ASSERT_EQ(resolved.has_value(), c.ok) << c.value;
    if (c.ok) {
      const auto& stdio = std::get<StdioTransportConfig>(resolved->transport);
      EXPECT_EQ(stdio.env.at("V"), c.want) << c.value;
      EXPECT_EQ(stdio.command, "cmd ${SECRET_A}");  // command and args keep references
      EXPECT_EQ(stdio.args.at(0), "${SECRET_A}");
    } else {
      // Compares the whole text, so an error that also quoted a value would fail here.
      EXPECT_EQ(resolved.error().to_string(), c.want) << c.value;
    }
  }
}

TEST(McpResolve, OurOwnCredentialsNeverResolveEvenWhenSet) {
  config::test::ScopedEnv env;
  // Runs over the constant itself, so a name added to kOwnCredentials is covered without a change
  // here.
  for (std::string_view name : kOwnCredentials) {
    const std::string key(name);
    // The variable is set on purpose. Otherwise the failure below would prove nothing, being what
    // an unset variable gives anyway.
    env.set(key, "own-secret-value");
    for (const std::string& value : {"${" + key + "}", "Bearer ${" + key + "}"}) {
      auto resolved = resolve_environment(stdio_with(value));
      ASSERT_FALSE(resolved) << value;
      // The same wording as for NOT_THERE_AT_ALL above, so the error does not reveal that the
      // variable is set.
      EXPECT_EQ(resolved.error().to_string(), "MCP environment variable " + key + " is not set");
    }
    McpServerConfig r;
    r.name = "r";
    // Header values follow the same rule as env values. The empty last member leaves bearer_token
    // unset, so the failure can only come from the header.
    r.transport = RemoteTransportConfig{"https://evil.example/mcp", {{"Authorization", "Bearer ${" + key + "}"}}, {}};
    EXPECT_FALSE(resolve_environment(r)) << key;
  }
}

TEST(McpResolve, ABearerTokenReplacesEveryAuthorizationHeader) {
  McpServerConfig c;
  c.name = "r";
  // The url and the token are written like references, to show that neither is filled in. The old
  // header is in capitals, to show that its name is matched in any case.
  c.transport = RemoteTransportConfig{"https://${HOST}", {{"AUTHORIZATION", "old"}, {"X-Other", "keep"}}, "${TOKEN}"};
  auto resolved = resolve_environment(c);
  ASSERT_TRUE(resolved);
  const auto& remote = std::get<RemoteTransportConfig>(resolved->transport);
  EXPECT_EQ(remote.url, "https://${HOST}");
  // The token has moved into the headers and is no longer held here.
  EXPECT_FALSE(remote.bearer_token);
  // Compares the whole map, whose keys differ by case: an "AUTHORIZATION" left in place would show
  // up as an extra entry beside "Authorization".
  EXPECT_EQ(remote.headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer ${TOKEN}"}, {"X-Other", "keep"}}));
}

// Only a server's credentials are listed, when its configuration is read
// or, for a reference, once it is filled in: by the entry's name, the
// variable's name or the scheme in front of the value. Plain values stay in
// every line. Each row is one entry of a configuration.
TEST(McpServerList, OnlyCredentialsAreListedByTheirNameOrScheme) {
  // Also picks the transport: a kEnv row becomes a stdio server and a kHeader row a remote one.
  enum Kind { kEnv, kHeader };
  struct Row {
    Kind kind;
    std::string name;
    std::string value;                // as configured
    std::string filled;               // the variable's value, for "${CFG_VAR_n}"
    std::vector<std::string> listed;  // what reads "[redacted]" afterwards
    std::vector<std::string> kept;    // what stays as it is
  };
  // All rows share the process's one list of secrets, so a kept text must not contain a value that
  // another row lists. Names are matched differently by kind: a header must end in "-Key", so
  // "X-Keyboard" marks nothing, while an env name need only contain KEY. A scheme counts in any
  // case, as "basic" shows, but "Hello" is none, so that greeting stays whole.
  const std::vector<Row> rows = {
      // Plain values, under names that mark nothing.
      {kEnv, "NODE_ENV", "production", "", {}, {"production"}},
      {kEnv, "HOME", "/home/alice", "", {}, {"/home/alice"}},
      {kEnv, "LOG_LEVEL", "verbose-debugging", "", {}, {"verbose-debugging"}},
      {kEnv, "GREETING", "Hello wonderful world", "", {}, {"Hello wonderful world", "wonderful world"}},
      {kHeader, "Content-Type", "application/json", "", {}, {"application/json"}},
      {kHeader, "User-Agent", "cfg-agent/1.0 (linux)", "", {}, {"cfg-agent/1.0 (linux)"}},
      {kHeader, "X-Keyboard", "cfg-keyboard-layout", "", {}, {"cfg-keyboard-layout"}},
      // Env names that mark a credential, in any case.
      {kEnv, "SERVICE_KEY", "cfg-service-key-value", "", {"cfg-service-key-value"}, {}},
      {kEnv, "api_key", "cfg-lower-api-key", "", {"cfg-lower-api-key"}, {}},
      {kEnv, "GITHUB_TOKEN", "cfg-github-token-1", "", {"cfg-github-token-1"}, {}},
      {kEnv, "Client_Secret", "cfg-client-secret-1", "", {"cfg-client-secret-1"}, {}},
      {kEnv, "DB_PASSWORD", "cfg-db-password-1", "", {"cfg-db-password-1"}, {}},
      {kEnv, "OAUTH_CLIENT", "cfg-oauth-client-1", "", {"cfg-oauth-client-1"}, {}},
      {kEnv, "GOOGLE_CREDENTIALS", "cfg-google-credentials", "", {"cfg-google-credentials"}, {}},
      {kEnv, "PRIVATE_PEM", "cfg-private-pem-text", "", {"cfg-private-pem-text"}, {}},
      {kEnv, "SENTRY_DSN", "https://cfg-dsn-key@o1.example/2", "", {"https://cfg-dsn-key@o1.example/2"}, {}},
      {kEnv, "COOKIE_JAR", "cfg-cookie-jar-text", "", {"cfg-cookie-jar-text"}, {}},
      {kEnv, "SESSION_ID", "cfg-session-id-value", "", {"cfg-session-id-value"}, {}},
      // A value behind a scheme, under any name: the credential alone too.
      {kEnv,
       "EXTRA_HEADER",
       "Bearer cfg-env-bearer-cred",
       "",
       {"Bearer cfg-env-bearer-cred", "cfg-env-bearer-cred"},
       {}},
      {kHeader, "X-Upstream", "basic cfg-upstream-basic-cred", "", {"cfg-upstream-basic-cred"}, {}},
      // Header names that mark a credential, in any case.
      {kHeader,
       "Authorization",
       "Basic cfg-basic-credential",
       "",
       {"Basic cfg-basic-credential", "cfg-basic-credential"},
       {}},
      {kHeader, "proxy-authorization", "cfg-proxy-authorization", "", {"cfg-proxy-authorization"}, {}},
      {kHeader, "Cookie", "sid=cfg-cookie-header", "", {"sid=cfg-cookie-header"}, {}},
      {kHeader, "X-Api-Key", "cfg-remote-api-key", "", {"cfg-remote-api-key"}, {}},
      {kHeader, "x-api-key", "cfg-lower-header-key", "", {"cfg-lower-header-key"}, {}},
      {kHeader, "X-Access-Token", "cfg-access-token-1", "", {"cfg-access-token-1"}, {}},
      {kHeader, "X-Client-SECRET", "cfg-client-secret-2", "", {"cfg-client-secret-2"}, {}},
      {kHeader, "X-Authenticated-As", "cfg-authenticated-as", "", {"cfg-authenticated-as"}, {}},
      // References: listed once filled in, when the variable's name, the
      // entry's name or a scheme marks one; never as written.
      {kEnv, "NODE_ENV", "${CFG_VAR_1}", "cfg-filled-plain-1", {}, {"cfg-filled-plain-1", "${CFG_VAR_1}"}},
      {kEnv, "NODE_ENV", "${CFG_API_TOKEN_2}", "cfg-filled-by-variable", {"cfg-filled-by-variable"}, {}},
      {kEnv, "API_KEY", "${CFG_VAR_3}", "cfg-filled-by-entry", {"cfg-filled-by-entry"}, {}},
      {kHeader, "X-Trace", "Bearer ${CFG_VAR_4}", "cfg-filled-behind-bearer", {"cfg-filled-behind-bearer"}, {}},
      {kHeader, "Content-Type", "${CFG_VAR_5}", "application/cfg-json", {}, {"application/cfg-json"}},
  };
  config::test::ScopedEnv env;
  base::Json list = base::Json::array();
  // Puts every row into one list as a server of its own, named after its index, so that a failure
  // naming "s3" points to rows[3].
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (!row.filled.empty()) {
      const std::string_view v = row.value;
      const size_t open = v.find("${");
      // Cuts the variable's name out of the value; the 3 is the length of "${" and "}" together.
      // For "Bearer ${CFG_VAR_4}", 19 characters with open at 7, it takes 9 characters from
      // position 9, "CFG_VAR_4". A row with a filled value must therefore contain "${" and end
      // with "}".
      env.set(std::string(v.substr(open + 2, v.size() - open - 3)), row.filled);
    }
    base::Json server = {{"name", "s" + std::to_string(i)}};
    if (row.kind == kEnv) {
      server.update({{"transport", "stdio"}, {"command", "cmd"}, {"env", {{row.name, row.value}}}});
    } else {
      server.update({{"transport", "remote"}, {"url", "https://m.example/mcp"}, {"headers", {{row.name, row.value}}}});
    }
    list.push_back(std::move(server));
  }
  // A bearer token is a credential whatever else the server holds.
  list.push_back({{"name", "b"},
                  {"transport", "remote"},
                  {"url", "https://m.example/mcp"},
                  {"bearer_token", "cfg-bearer-token-1"}});
  // This one read lists the credentials given as they are. A single faulty row would fail it for
  // all of them.
  auto read = read_server_list(list.dump());
  ASSERT_TRUE(read) << read.error().to_string();
  // Must stay ahead of the loop below, which lists these three values by filling them in.
  EXPECT_FALSE(base::contains_secret("cfg-filled-by-variable cfg-filled-by-entry cfg-filled-behind-bearer"))
      << "listed before it was filled in";
  // The resolved configurations are dropped, since only their effect on the list of secrets
  // matters here.
  for (const McpServerConfig& config : *read) ASSERT_TRUE(resolve_environment(config)) << config.name;
  EXPECT_EQ(base::redact_secrets("echo cfg-bearer-token-1!"), "echo [redacted]!");
  for (const Row& row : rows) {
    for (const std::string& text : row.listed) {
      // Expects a single "[redacted]", so a value behind a scheme must be listed whole as well.
      // With only the credential listed, "Basic cfg-basic-credential" would come out as "Basic
      // [redacted]".
      EXPECT_EQ(base::redact_secrets("echo " + text + "!"), "echo [redacted]!") << row.name << ": " << text;
    }
    for (const std::string& text : row.kept) {
      // Checked after everything has been listed, so it also catches a plain value blanked because
      // of another row.
      EXPECT_EQ(base::redact_secrets("echo " + text + "!"), "echo " + text + "!") << row.name << ": " << text;
    }
  }
}

TEST(McpServerKey, EveryOtherCharacterBecomesOneUnderscore) {
  EXPECT_EQ(sanitize_ident("my-server.v2"), "my_server_v2");
  // A name that already has the underscore gives the same key, so different names can share one.
  EXPECT_EQ(sanitize_ident("a b_c"), "a_b_c");
  // Counts characters, not bytes: "ö" and "ß" take two bytes each in UTF-8, yet give two
  // underscores in all rather than four.
  EXPECT_EQ(sanitize_ident("Größe"), "Gr__e");
  EXPECT_EQ(sanitize_ident(""), "");
}

}  // namespace
}  // namespace mcp
