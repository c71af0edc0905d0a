// The in-app browser host's transport against the fake browser host: finding
// the host, the exchange and its failure texts, the listing's allow-list,
// tool calls, and the rules on where a token may go.
#include "mcp/local_http_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/secrets.h"
#include "runtime/testing.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace mcp {
namespace {

using base::Json;
using runtime::Task;
using test_support::FakeBrowserHost;
using test_support::FakeBrowserReply;
using test_support::ScopedEnvVar;

// The renderer these tests pass to call_tool. Text items are joined without a separator, an image
// becomes a marker such as "[image image/png]", and other types add nothing.
std::string texts(const std::vector<Json>& items) {
  std::string out;
  for (const auto& item : items) {
    if (item.value("type", "") == "text") out += item.value("text", "");
    if (item.value("type", "") == "image") out += "[image " + item.value("mimeType", "") + "]";
  }
  return out;
}

// Folds success and failure into one string, so a table can hold either: "ok {}" for a result,
// "error tab crashed" for a failure.
std::string rpc_outcome(BrowserHostTransport& host, std::string method = "tools/list") {
  auto result = runtime::testing::run([&]() { return host.rpc(method, Json::object()); });
  return result ? "ok " + base::to_compact(*result) : "error " + result.error().display();
}

// The inner scope closes the stream, and so flushes the text, before the mode changes. Setting the
// mode with chmod also keeps the umask out of it: 0666 really becomes 0666.
void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Gives each test its own home directory and no browser variables, so the settings of the machine
// running it cannot decide a result. The order of the members matters: home_var_ reads home_ when
// built, and is destroyed before it, so HOME is restored while the directory still exists.
class BrowserHostDiscovery : public ::testing::Test {
 protected:
  // Must name the same path that from_state_file builds from HOME, or the tests would write a file
  // nobody reads.
  std::filesystem::path state_file() const { return home_.path() / ".nivra" / "browser-mcp.json"; }
  test_support::TempDir home_;
  ScopedEnvVar home_var_{"HOME", home_.path().string()};
  ScopedEnvVar url_var_{"BROWSER_MCP_URL", std::nullopt};
  ScopedEnvVar token_var_{"BROWSER_MCP_TOKEN", std::nullopt};
};

// Each case sets up both sources and names the endpoint that should win. A pair of variables with
// one half missing or blank must fall through to the file whole, never mixing a URL from one
// source with a token from the other.
TEST_F(BrowserHostDiscovery, EnvironmentThenStateFile) {
  struct Case {
    const char* what;
    std::optional<std::string> url;
    std::optional<std::string> token;
    // No value means that no state file is written for the case.
    std::optional<std::string> file;
    std::optional<LocalHostEndpoint> expected;
  };
  // The address differs from the variables' one, port 9 against port 7, so the host's URL shows
  // which source was used.
  const std::string file = R"({"url":"http://127.0.0.1:9/file","token":"file-token"})";
  const LocalHostEndpoint from_file{"http://127.0.0.1:9/file", "file-token"};
  const std::vector<Case> cases = {
      {"both variables, trimmed", " http://127.0.0.1:7/mcp \n", "\tenv-token\n", file,
       LocalHostEndpoint{"http://127.0.0.1:7/mcp", "env-token"}},
      {"a lone url", "http://127.0.0.1:7/mcp", std::nullopt, file, from_file},
      {"a blank token", "http://127.0.0.1:7/mcp", "   ", file, from_file},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"file: further members", std::nullopt, std::nullopt, R"({"url":" http://localhost:5/x ","token":" t ","pid":4})",
       LocalHostEndpoint{"http://localhost:5/x", "t"}},
      {"file: url a number", std::nullopt, std::nullopt, R"({"url":5,"token":"t"})", std::nullopt},
      {"file: no token", std::nullopt, std::nullopt, R"({"url":"http://127.0.0.1:1/"})", std::nullopt},
      {"file: empty token", std::nullopt, std::nullopt, R"({"url":"http://127.0.0.1:1/","token":""})", std::nullopt},
      {"file: not an object", std::nullopt, std::nullopt, R"(["http://127.0.0.1:1/","t"])", std::nullopt},
      {"file: not JSON", std::nullopt, std::nullopt, "url=http://127.0.0.1:1/", std::nullopt},
      {"file: not UTF-8", std::nullopt, std::nullopt, "{\"url\":\"http://127.0.0.1:1/\",\"token\":\"\xff\"}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left behind; removing a file that does not exist is not an error
    // here.
    std::filesystem::remove(state_file());
    if (c.file) write_file(state_file(), *c.file);
    // Declared inside the loop, so each case's variables are undone before the next case begins.
    ScopedEnvVar url("BROWSER_MCP_URL", c.url);
    ScopedEnvVar token("BROWSER_MCP_TOKEN", c.token);
    auto host = BrowserHostTransport::from_env_or_state_file();
    ASSERT_EQ(host != nullptr, c.expected.has_value());
    if (host) {
      // Only the URL can be compared, since the transport offers no access to its token.
      EXPECT_EQ(host->url(), c.expected->url);
    }
  }
}

TEST_F(BrowserHostDiscovery, TheTokenGoesOnlyToLoopbackHttpOrHttps) {
  struct Case {
    std::string url;
    bool sent;
  };
  // The refused addresses each fail for their own reason: a public or private host over plain
  // http, a name that merely begins like a loopback address, a loopback host under another scheme,
  // and text with no "://" at all.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/mcp", true},
      {"http://127.3.4.5/mcp", true},
      {"http://localhost:1/", true},
      {"HTTP://LOCALHOST:1/", true},
      {"http://[::1]:9/mcp", true},
      {"https://browser.example/mcp", true},
      {"http://browser.example/mcp", false},
      {"http://10.0.0.2:8080/mcp", false},
      {"http://127.0.0.1.evil.test/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:8080", false},
      {"file:///tmp/sock", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_may_go_to(c.url), c.sent) << c.url;
    ScopedEnvVar url("BROWSER_MCP_URL", c.url);
    ScopedEnvVar token("BROWSER_MCP_TOKEN", "secret");
    // Repeats the question through discovery, to show that the rule is applied there. No state
    // file exists yet, so a host can come only from the variables.
    EXPECT_EQ(BrowserHostTransport::from_env_or_state_file() != nullptr, c.sent) << c.url;
  }
  // From the state file too.
  write_file(state_file(), R"({"url":"http://browser.example/mcp","token":"secret"})");
  EXPECT_EQ(BrowserHostTransport::from_state_file(), nullptr);
}

// A token is listed among the secrets as soon as it is read, though its
// address is refused; the variable's once the process lists it at start.
TEST_F(BrowserHostDiscovery, ATokenReadIsListedEvenWhenItsAddressIsRefused) {
  write_file(state_file(), R"({"url":"http://browser.example/mcp","token":"refused-state-token"})");
  // A null here means that no transport was built, so the redaction checked next must come from
  // reading the file and not from the constructor.
  EXPECT_EQ(BrowserHostTransport::from_state_file(), nullptr);
  EXPECT_EQ(base::redact_secrets("x refused-state-token y"), "x [redacted] y");
  ScopedEnvVar token("BROWSER_MCP_TOKEN", " browser-variable-value-at-start ");
  // Shows that setting the variable lists nothing by itself. The list belongs to the process, so
  // this value must stay unique to this test, or an earlier use could make the check fail.
  EXPECT_FALSE(base::contains_secret("browser-variable-value-at-start"));
  register_browser_env_token();
  // The variable was padded with spaces, yet the spaces around the word survive: the padding is
  // not part of the listed secret.
  EXPECT_EQ(base::redact_secrets("x browser-variable-value-at-start y"), "x [redacted] y");
}

TEST_F(BrowserHostDiscovery, AStateFileOthersMayWriteIsNotRead) {
  const std::string text = R"({"url":"http://127.0.0.1:9/mcp","token":"t"})";
  struct Case {
    mode_t mode;
    bool read;
  };
  // Only the write bits for group and others count. 0644 lets others read and is accepted; 0620
  // and 0602 each carry one forbidden bit, and 0666 carries both.
  const Case cases[] = {{0600, true}, {0644, true}, {0400, true}, {0620, false}, {0602, false}, {0666, false}};
  for (const Case& c : cases) {
    write_file(state_file(), text, c.mode);
    // The mode is printed in octal on failure, to match the way the table spells it.
    EXPECT_EQ(BrowserHostTransport::from_state_file() != nullptr, c.read) << std::oct << c.mode;
  }
  // A link in the file's place is not followed, even to a file of ours.
  const std::filesystem::path elsewhere = home_.path() / "elsewhere.json";
  // The target has valid text and the default mode 0600, so the link is the sole reason for the
  // refusal below.
  write_file(elsewhere, text);
  // The path must be free first, because create_symlink fails on a name that exists.
  std::filesystem::remove(state_file());
  std::filesystem::create_symlink(elsewhere, state_file());
  EXPECT_EQ(BrowserHostTransport::from_state_file(), nullptr);
  // Nor is a directory or an oversized file.
  std::filesystem::remove(state_file());
  std::filesystem::create_directory(state_file());
  // A directory can be opened for reading, so it is the regular-file test after the open that
  // rejects it.
  EXPECT_EQ(BrowserHostTransport::from_state_file(), nullptr);
  std::filesystem::remove(state_file());
  // The text is well-formed JSON with a good url and token. Its padding of 70000 bytes exceeds the
  // limit of 65536, so size alone makes it unusable.
  write_file(state_file(), R"({"url":"http://127.0.0.1:9/mcp","token":"t","pad":")" + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(BrowserHostTransport::from_state_file(), nullptr);
}

TEST(BrowserHostExchange, EveryRequestCarriesTheTokenAndTheIdOne) {
  FakeBrowserHost fake;
  auto host = BrowserHostTransport::make(fake.url(), fake.token());
  EXPECT_TRUE(rpc_outcome(*host).starts_with("ok "));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Bearer " + fake.token());
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Compared as text, so the order of the members is checked along with their values, and params
  // must be an empty object rather than absent.
  EXPECT_EQ(base::to_compact(requests[0].body), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
}

// Pins the wording of each failure, and which failure wins when a reply could be read in more than
// one way.
TEST(BrowserHostExchange, FailureTexts) {
  struct Case {
    const char* what;
    // With no value, nothing is queued and the fake answers by its own rules; the wrong-token case
    // relies on that.
    std::optional<FakeBrowserReply> reply;
    std::string token;
    std::string outcome;
  };
  FakeBrowserHost fake;
  // Two cases turn on presence rather than value. An "error" of null still outranks the result
  // beside it, while a "result" of null is a success and gives "ok null", unlike a reply with no
  // result at all.
  const std::vector<Case> cases = {
      {"wrong token", std::nullopt, "wrong", "error browser MCP unauthorized (token mismatch)"},
      {"401 with a JSON body", FakeBrowserReply::http_status(401, R"({"result":{}})"), fake.token(),
       "error browser MCP unauthorized (token mismatch)"},
      {"500", FakeBrowserReply::http_status(500), fake.token(), "error browser MCP HTTP 500 Internal Server Error"},
      {"503", FakeBrowserReply::http_status(503), fake.token(), "error browser MCP HTTP 503 Service Unavailable"},
      {"error null beside a result", FakeBrowserReply::raw_body(R"({"jsonrpc":"2.0","id":1,"error":null,"result":{}})"),
       fake.token(), "error MCP error"},
      {"error with a message", FakeBrowserReply::rpc_error(Json{{"code", -1}, {"message", "tab crashed"}}),
       fake.token(), "error tab crashed"},
      {"error without a message", FakeBrowserReply::rpc_error(Json{{"code", -1}}), fake.token(), "error MCP error"},
      {"neither", FakeBrowserReply::raw_body(R"({"jsonrpc":"2.0","id":1})"), fake.token(),
       "error browser MCP response missing result"},
      {"a result of null", FakeBrowserReply::raw_body(R"({"jsonrpc":"2.0","id":1,"result":null})"), fake.token(),
       "ok null"},
  };
  for (const Case& c : cases) {
    // One reply is queued for the one request the case makes, so none is left over for the next
    // case.
    if (c.reply) fake.push_tool_reply("tools/list", *c.reply);
    auto host = BrowserHostTransport::make(fake.url(), c.token);
    EXPECT_EQ(rpc_outcome(*host), c.outcome) << c.what;
  }
  fake.push_tool_reply("tools/list", FakeBrowserReply::raw_body("not json"));
  // Only the prefix is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(rpc_outcome(*BrowserHostTransport::make(fake.url(), fake.token()))
                  .starts_with("error browser MCP invalid JSON: "));
  // A reply nested deeper than a message may be is not read.
  fake.push_tool_reply("tools/list", FakeBrowserReply::raw_body(R"({"jsonrpc":"2.0","id":1,"result":)" +
                                                                std::string(600, '[') + std::string(600, ']') + "}"));
  // The 600 opening brackets are matched by 600 closing ones, so the reply is well-formed and its
  // depth alone makes it fail.
  EXPECT_TRUE(rpc_outcome(*BrowserHostTransport::make(fake.url(), fake.token()))
                  .starts_with("error browser MCP invalid JSON: "));
}

TEST(BrowserHostExchange, AHostThatIsNotThere) {
  std::string url;
  {
    // The fake lives only in this block. Its URL is copied out first, and once the block ends
    // nothing of the fake is left to answer there.
    FakeBrowserHost gone;
    url = gone.url();
  }
  auto host = BrowserHostTransport::make(url, "t");
  EXPECT_TRUE(rpc_outcome(*host).starts_with("error browser MCP request failed: ")) << rpc_outcome(*host);
}

TEST(BrowserHostListing, OnlyCatalogToolsWithTheirSchemas) {
  FakeBrowserHost fake;
  // The entries mix usable and unusable ones. "debug_dump" is well-formed but not in the catalog;
  // the empty name, the numeric name and the bare string are no usable entries. A description of 7
  // does not cost "wait" its place, it only leaves the description empty.
  fake.set_tools(Json::array({
      Json{{"name", "navigate"}, {"description", "Go"}, {"inputSchema", Json{{"type", "object"}}}},
      Json{{"name", "debug_dump"}},
      Json{{"name", "read_page"},
           {"parameters", Json{{"type", "object"}, {"properties", {{"ref", {{"type", "string"}}}}}}}},
      Json{{"name", "wait"}, {"description", 7}},
      Json{{"name", ""}},
      Json{{"name", 3}},
      Json("list_tabs"),
      Json{{"name", "evaluate"},
           {"inputSchema", nullptr},
           {"parameters", Json::object()},
           {"outputSchema", Json::object()}},
  }));
  auto host = BrowserHostTransport::make(fake.url(), fake.token());
  auto listed = runtime::testing::run([&]() { return host->list_tools(); });
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  std::vector<std::string> rows;
  for (const McpToolInfo& tool : *listed) {
    // Flattens each tool to one row, so a single comparison covers the names, their order, the
    // descriptions and the schemas. The last column stays "-" for "evaluate" too, as the listing
    // does not take over an "outputSchema".
    rows.push_back(tool.name + "|" + tool.description + "|" + base::to_compact(tool.input_schema) + "|" +
                   (tool.output_schema ? "out" : "-"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"(navigate|Go|{"type":"object"}|-)",
                      R"(read_page||{"type":"object","properties":{"ref":{"type":"string"}}}|-)",
                      R"(wait||{"type":"object","properties":{}}|-)",
                      R"(evaluate||null|-)",
                  }));
}

TEST(BrowserHostListing, EmptyAndMalformedListings) {
  struct Case {
    Json result;
    std::string outcome;
  };
  // A listing with nothing to offer is a success of size 0, whether the host sent no tools or all
  // were filtered out. It is a failure only when "tools" is absent or not an array, or when the
  // result is not an object.
  const std::vector<Case> cases = {
      {Json{{"tools", Json::array()}}, "0"},
      {Json{{"tools", Json::array({Json{{"name", "debug_dump"}}})}}, "0"},
      {Json{{"tools", Json::object()}}, "tools/list missing tools array"},
      {Json::object(), "tools/list missing tools array"},
      {Json::array(), "tools/list missing tools array"},
  };
  FakeBrowserHost fake;
  auto host = BrowserHostTransport::make(fake.url(), fake.token());
  for (const Case& c : cases) {
    fake.push_tool_reply("tools/list", FakeBrowserReply::result(c.result));
    auto listed = runtime::testing::run([&]() { return host->list_tools(); });
    EXPECT_EQ(listed ? std::to_string(listed->size()) : listed.error().display(), c.outcome) << c.result;
  }
}

TEST(BrowserHostCalls, ContentErrorsAndImages) {
  FakeBrowserHost fake;
  fake.add_page("https://example.test/", "Example", "Hello from the page");
  auto host = BrowserHostTransport::make(fake.url(), fake.token());
  // Keeps three outcomes apart: "ok" for a normal result, "error" for a result the tool marked as
  // an error, and "failed" when the exchange gave no result.
  auto call = [&](std::string name, Json args) {
    auto result = runtime::testing::run([&]() { return host->call_tool(name, args, texts); });
    if (!result) return "failed " + result.error().display();
    return std::string(result->is_error ? "error " : "ok ") + result->text;
  };
  EXPECT_EQ(call("navigate", Json{{"url", "https://example.test/"}}),
            R"(ok {"tabId":"tab-1","url":"https://example.test/","title":"Example"})");
  // Depends on the navigate call before it, which opened the page whose text is read here.
  EXPECT_EQ(call("get_web_content", Json::object()), "ok Hello from the page");
  EXPECT_EQ(call("screenshot", Json::object()), "ok [image image/png]");
  EXPECT_EQ(call("no_such_tool", Json::object()), "error unknown tool no_such_tool");
  fake.push_tool_reply("click_element", FakeBrowserReply::rpc_error(Json{{"message", "detached"}}));
  // A JSON-RPC error is no tool result, so it shows as "failed", where the unknown tool above came
  // back as a result with is_error set.
  EXPECT_EQ(call("click_element", Json::object()), "failed detached");
  const auto calls = fake.tool_calls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call is the navigate one; its arguments must reach the host unchanged.
  EXPECT_EQ(base::to_compact(calls[0]), R"({"name":"navigate","arguments":{"url":"https://example.test/"}})");
}

TEST(BrowserHostCalls, CallsMayOverlap) {
  FakeBrowserHost fake;
  // The delay of 200 ms holds the first call open long enough for the second to arrive. Without it
  // the calls could finish one after the other and the count below would be 1.
  fake.push_tool_reply("wait", FakeBrowserReply::tool_text("a").after(std::chrono::milliseconds(200)));
  fake.push_tool_reply("wait", FakeBrowserReply::tool_text("b").after(std::chrono::milliseconds(200)));
  auto host = BrowserHostTransport::make(fake.url(), fake.token());
  auto both = runtime::testing::run([&]() -> Task<std::string> {
    auto executor = co_await asio::this_coro::executor;
    // Takes the shared pointer by value, so each running call keeps the transport alive for
    // itself.
    auto one = [](std::shared_ptr<BrowserHostTransport> h) -> Task<std::string> {
      auto r = co_await h->call_tool("wait", Json::object(), texts);
      co_return r ? r->text : r.error().display();
    };
    auto first = runtime::spawn(executor, one(host));
    // Both calls are started before either is joined; joining the first any earlier would run them
    // in sequence.
    auto second = runtime::spawn(executor, one(host));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return a.value.value_or("?") + b.value.value_or("?");
  });
  // Which call gets which reply is not fixed, so both orders are right. A lost or doubled answer
  // would give neither string.
  EXPECT_TRUE(both == "ab" || both == "ba") << both;
  EXPECT_EQ(fake.most_concurrent_calls(), 2);
  // Overlapping requests share the id 1, so the two distinct answers above show that each was
  // matched by its own HTTP exchange.
  for (const auto& request : fake.requests()) EXPECT_EQ(request.body["id"], 1);
}

}  // namespace
}  // namespace mcp
