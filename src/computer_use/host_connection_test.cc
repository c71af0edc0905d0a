// The computer-use host connection against the fake host on 127.0.0.1:
// discovery from the environment and the state file, the request envelope,
// the sorting of failures and the one re-read of the state file after a
// refused connection or a 401 (a host restarted on a new port with a new
// token is found again), and the switches the computer stages read.
#include "computer_use/host_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/secrets.h"
#include "runtime/testing.h"
#include "tests/support/fake_computer_host.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace computer_use {
namespace {

using base::Json;
using runtime::Task;
using test_support::FakeComputerHost;
using test_support::FakeHostReply;
using test_support::ScopedEnvVar;
using test_support::TempDir;

constexpr std::string_view kNotAvailable = kComputerUseNotAvailable;

// Creates missing parent directories and sets the mode with chmod, because the mode of a newly
// created file is cut down by the umask and a case such as 0620 could lose its group-write bit.
void write_text(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the text is on file before the mode changes and before
    // a test reads it.
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

void write_state(const std::filesystem::path& path, const std::string& url, const std::string& token,
                 mode_t mode = 0600) {
  write_text(path, Json{{"url", url}, {"token", token}}.dump(), mode);
}

// Runs one exchange to its end on a test loop. The lambda captures by reference, which works
// because the call does not return before the coroutine has finished.
base::Result<Json> rpc(ComputerHttpMcpTransport& t, std::string method, Json params = Json::object()) {
  return runtime::testing::run(
      [&]() -> Task<base::Result<Json>> { co_return co_await t.rpc(std::move(method), std::move(params)); });
}

// The "ok: " prefix keeps an unexpected success from passing as an error text, and lets one table
// hold both outcomes.
std::string error_of(const base::Result<Json>& r) { return r ? "ok: " + r->dump() : r.error().display(); }

// ---- discovery ----

TEST(HostDiscovery, EnvironmentAndStateFileDecideTheEndpoint) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool state_file;
    std::optional<BridgeEndpoint> expected;
  };
  // Nothing has to listen at this address: discovery reads the settings and sends no request.
  const BridgeEndpoint from_file{"http://127.0.0.1:1/file", "file-token"};
  const std::vector<Case> cases = {
      {"both set, trimmed", "  http://127.0.0.1:9/env \t", " env-token ", true,
       BridgeEndpoint{"http://127.0.0.1:9/env", "env-token"}},
      {"token unset", "http://127.0.0.1:9/env", std::nullopt, true, from_file},
      {"token blank", "http://127.0.0.1:9/env", "   ", true, from_file},
      {"token not UTF-8", "http://127.0.0.1:9/env", "\xff\xfe", true, from_file},
      {"url blank", " ", "env-token", true, from_file},
      {"nothing anywhere", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so a state file written by one cannot supply the endpoint of the
    // next.
    TempDir home;
    ScopedEnvVar h("HOME", home.path().string());
    ScopedEnvVar u("COMPUTER_MCP_URL", c.url);
    ScopedEnvVar k("COMPUTER_MCP_TOKEN", c.token);
    if (c.state_file) write_state(home.path() / ".nivra/computer-mcp.json", from_file.url, from_file.token);
    auto t = ComputerHttpMcpTransport::discover();
    EXPECT_EQ(t->current_endpoint(), c.expected);
    // The state path is kept even when the environment gave the endpoint.
    EXPECT_EQ(t->state_path(), home.path() / ".nivra/computer-mcp.json");
  }
}

TEST(HostDiscovery, WithoutAnyHostEveryExchangeIsNotAvailableWithoutARequest) {
  TempDir home;
  ScopedEnvVar h("HOME", home.path().string());
  ScopedEnvVar u("COMPUTER_MCP_URL", std::nullopt);
  ScopedEnvVar k("COMPUTER_MCP_TOKEN", std::nullopt);
  auto t = ComputerHttpMcpTransport::discover();
  EXPECT_FALSE(t->current_endpoint());
  // The exchange looks for the state file once more, finds none and gives up before send, so the
  // id counter does not move.
  EXPECT_EQ(error_of(rpc(*t, "tools/list")), kNotAvailable);
  EXPECT_EQ(t->next_id(), 1u);  // no request was made

  // Here there is not even a state path, so the refresh ends at its first check instead of at a
  // missing file.
  auto none = ComputerHttpMcpTransport::with_endpoint(std::nullopt, std::nullopt);
  EXPECT_EQ(error_of(rpc(*none, "tools/call")), kNotAvailable);
  EXPECT_EQ(none->next_id(), 1u);
}

// ---- the state file ----

TEST(HostStateFile, OnlyAWellFormedFileOfTheUsersOwnGivesAnEndpoint) {
  // Apart from the file's mode the cases differ in content alone. The faults all give the same
  // empty result, so the name in the trace is what tells them apart.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::optional<BridgeEndpoint> expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"url":"http://127.0.0.1:5/mcp","token":"t"})", 0600, BridgeEndpoint{"http://127.0.0.1:5/mcp", "t"}},
      {"trimmed, extra members ignored", R"({"url":"  http://127.0.0.1:5/mcp ","token":" t\n","pid":7,"x":[1]})", 0600,
       BridgeEndpoint{"http://127.0.0.1:5/mcp", "t"}},
      {"readable by others is fine", R"({"url":"https://h/mcp","token":"t"})", 0644,
       BridgeEndpoint{"https://h/mcp", "t"}},
      {"empty token", R"({"url":"http://127.0.0.1:5/mcp","token":""})", 0600, std::nullopt},
      {"blank token", R"({"url":"http://127.0.0.1:5/mcp","token":"   "})", 0600, std::nullopt},
      {"numeric url", R"({"url":5,"token":"t"})", 0600, std::nullopt},
      {"missing token", R"({"url":"http://127.0.0.1:5/mcp"})", 0600, std::nullopt},
      {"array at the top", R"([{"url":"http://127.0.0.1:5/mcp","token":"t"}])", 0600, std::nullopt},
      {"not JSON", "url=http://127.0.0.1:5", 0600, std::nullopt},
      {"trailing garbage", R"({"url":"http://127.0.0.1:5/mcp","token":"t"} x)", 0600, std::nullopt},
      {"empty file", "", 0600, std::nullopt},
      // Anyone who may write the file could point our token at their server.
      {"group writable", R"({"url":"http://127.0.0.1:5/mcp","token":"t"})", 0620, std::nullopt},
      {"world writable", R"({"url":"http://127.0.0.1:5/mcp","token":"t"})", 0602, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "computer-mcp.json";
    // Each file belongs to the user running the test, so the ownership check passes and the mode
    // or the text decides.
    write_text(path, c.text, c.mode);
    EXPECT_EQ(endpoint_from_state_file(path), c.expected);
  }
  TempDir dir;
  EXPECT_EQ(endpoint_from_state_file(dir.path() / "missing.json"), std::nullopt);
  // Opening a directory read-only succeeds, so it is the regular-file check that turns it away.
  EXPECT_EQ(endpoint_from_state_file(dir.path()), std::nullopt);  // a directory
}

// A token is listed among the secrets as soon as it is read, though no
// endpoint comes of it; the variable's once the process lists it at start.
TEST(HostStateFile, ATokenReadIsListedEvenWithoutAnEndpoint) {
  TempDir dir;
  const auto path = dir.path() / "computer-mcp.json";
  // The blank URL rules out an endpoint, yet the token must still be redacted, and in its trimmed
  // form, since that is how it would appear in other text.
  write_text(path, R"({"url":"  ","token":" state-token-without-url "})");
  EXPECT_EQ(endpoint_from_state_file(path), std::nullopt);
  EXPECT_EQ(base::redact_secrets("x state-token-without-url y"), "x [redacted] y");
  ScopedEnvVar token("COMPUTER_MCP_TOKEN", " computer-variable-value-at-start ");
  // Setting the variable registers nothing by itself; this guards against the check after
  // register_env_token passing for another reason.
  EXPECT_FALSE(base::contains_secret("computer-variable-value-at-start"));
  register_env_token();
  EXPECT_EQ(base::redact_secrets("x computer-variable-value-at-start y"), "x [redacted] y");
}

TEST(HostStateFile, AHugeFileIsNotRead) {
  TempDir dir;
  const auto path = dir.path() / "computer-mcp.json";
  std::string text = R"({"url":"http://127.0.0.1:5/mcp","token":"t","pad":")";
  // Two MiB of padding against a limit of one. The JSON is otherwise complete and valid, so the
  // size is the sole ground for refusing it.
  text.append(2u << 20, 'a');
  text += "\"}";
  write_text(path, text);
  EXPECT_EQ(endpoint_from_state_file(path), std::nullopt);
}

// ---- requests ----

TEST(HostExchange, TheFirstRequestCarriesIdOneTheEnvelopeAndTheBearerToken) {
  FakeComputerHost host("secret-token");
  auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), "secret-token"}, std::nullopt);
  auto r = rpc(*t, "tools/call", Json{{"name", "list_apps"}, {"arguments", Json::object()}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(r->contains("structuredContent"));
  auto second = rpc(*t, "tools/list");
  ASSERT_TRUE(second);
  ASSERT_EQ(host.request_count(), 2u);
  const auto requests = host.requests();
  // Compares the raw text, which fixes the order of the envelope's members and the compact form as
  // well as the values.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_apps","arguments":{}}})");
  // The id comes from a counter in the transport, so it goes on rising across calls with different
  // methods.
  EXPECT_EQ(requests[1].envelope["id"], 2);
  EXPECT_EQ(requests[0].authorization, "Bearer secret-token");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // No MCP handshake: the first request is the call itself, with no session
  // or protocol-version header.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_NE(name, "mcp-session-id");
    EXPECT_NE(name, "mcp-protocol-version");
  }
}

TEST(HostExchange, RepliesAreSortedIntoResultsAndErrorTexts) {
  struct Case {
    const char* name;
    FakeHostReply reply;
    std::string expected;  // "ok: <result>" or the error text
  };
  // The cases follow the order of checks in send: the status comes first, then "error", then
  // "result". An "error" of any shape is a failure, and its text is used only when "message" is a
  // string, be it an empty one.
  const std::vector<Case> cases = {
      {"result", FakeHostReply::result(Json{{"a", 1}}), R"(ok: {"a":1})"},
      {"null result", FakeHostReply::result(nullptr), "ok: null"},
      {"error message", FakeHostReply::rpc_error("window gone"), "window gone"},
      {"error as a string", FakeHostReply::raw_error("boom"), "MCP error"},
      {"error null", FakeHostReply::raw_error(nullptr), "MCP error"},
      {"error message empty", FakeHostReply::raw_error(Json{{"message", ""}}), ""},
      {"error message not a string", FakeHostReply::raw_error(Json{{"message", 5}}), "MCP error"},
      {"error wins over result", FakeHostReply::raw_body(R"({"result":1,"error":{"message":"no"}})"), "no"},
      {"no result", FakeHostReply::raw_body(R"({"jsonrpc":"2.0","id":1})"), "computer MCP response missing result"},
      {"an array", FakeHostReply::raw_body(R"([1,2])"), "computer MCP response missing result"},
      {"status 500", FakeHostReply::http_status(500), "computer MCP HTTP 500 Internal Server Error"},
      {"status 403", FakeHostReply::http_status(403), "computer MCP HTTP 403 Forbidden"},
      {"status without a phrase", FakeHostReply::http_status(599), "computer MCP HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputerHost host;
    host.push_method_reply("nivra/checkPolicy", c.reply);
    auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), host.token()}, std::nullopt);
    EXPECT_EQ(error_of(rpc(*t, "nivra/checkPolicy")), c.expected);
    // The host answered, so the exchange must end after one request, whatever the answer was.
    EXPECT_EQ(host.request_count(), 1u);
  }
  // An empty body and an HTML page with a good status both fail at parsing. Only the start of the
  // text is compared, as the rest is the parser's own wording.
  for (const char* body : {"", "<html>oops</html>"}) {
    SCOPED_TRACE(body);
    FakeComputerHost host;
    host.push_method_reply("tools/list", FakeHostReply::raw_body(body));
    auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), host.token()}, std::nullopt);
    EXPECT_TRUE(error_of(rpc(*t, "tools/list")).starts_with("computer MCP invalid JSON: ")) << error_of(rpc(*t, "x"));
  }
}

TEST(HostExchange, AnOrdinaryFailureIsReturnedWithoutReReadingTheStateFile) {
  FakeComputerHost host;
  FakeComputerHost other;
  TempDir dir;
  const auto state = dir.path() / "computer-mcp.json";
  // The state file names a second, working host. A wrong re-read would therefore show up as a
  // changed endpoint and a request arriving there.
  other.write_state_file(state);
  host.push_method_reply("tools/list", FakeHostReply::http_status(500));
  auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), host.token()}, state);
  EXPECT_EQ(error_of(rpc(*t, "tools/list")), "computer MCP HTTP 500 Internal Server Error");
  // The endpoint in use must be the original one still, since a status of 500 does not suggest
  // that the host has moved.
  EXPECT_EQ(t->current_endpoint()->url, host.url());
  EXPECT_EQ(other.request_count(), 0u);
}

// ---- finding the host again ----

TEST(HostRefresh, AHostRestartedOnANewPortWithANewTokenIsFoundThroughTheStateFile) {
  TempDir home;
  ScopedEnvVar h("HOME", home.path().string());
  ScopedEnvVar u("COMPUTER_MCP_URL", std::nullopt);
  ScopedEnvVar k("COMPUTER_MCP_TOKEN", std::nullopt);
  const auto state = home.path() / ".nivra/computer-mcp.json";
  FakeComputerHost host("first-token");
  host.write_state_file(state);
  auto t = ComputerHttpMcpTransport::discover();
  ASSERT_TRUE(rpc(*t, "tools/list"));
  const std::string old_url = host.url();
  // Put in by hand so that the check after the restart can tell whether adopting the new endpoint
  // cleared the table.
  t->tables().driver_sessions.insert("nivra-computer");

  host.restart("second-token");
  // The test needs a new port: on the old one the first attempt would reach the host and get a 401
  // instead of a refused connection.
  ASSERT_NE(host.url(), old_url);
  host.write_state_file(state);
  // Drops the request made before the restart, so the counts below cover what came after it.
  host.clear_requests();

  auto r = rpc(*t, "tools/call", Json{{"name", "list_apps"}, {"arguments", Json::object()}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(t->current_endpoint(), (BridgeEndpoint{host.url(), "second-token"}));
  EXPECT_TRUE(t->tables().driver_sessions.empty());
  // The refused request took id 2, the retry id 3.
  const auto requests = host.requests();
  // Two ids were used but one request is recorded, because the refused attempt did not reach the
  // host.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].envelope["id"], 3);
  EXPECT_EQ(requests[0].authorization, "Bearer second-token");
  // The adopted endpoint stays in use.
  ASSERT_TRUE(rpc(*t, "tools/list"));
  EXPECT_EQ(host.request_count(), 2u);
}

TEST(HostRefresh, ARejectedTokenIsRetriedWithTheStateFilesNewToken) {
  FakeComputerHost host("new-token");
  TempDir dir;
  const auto state = dir.path() / "computer-mcp.json";
  host.write_state_file(state);
  // The address is right and the token is out of date, so the retry is set off by a 401 and not by
  // a failed connection.
  auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), "old-token"}, state);
  auto r = rpc(*t, "tools/list");
  ASSERT_TRUE(r) << error_of(r);
  const auto requests = host.requests();
  // Both attempts reach the same host here, so it records the two of them with their different
  // tokens.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer old-token");
  EXPECT_EQ(requests[1].authorization, "Bearer new-token");
  EXPECT_EQ(requests[1].envelope["id"], 2);
}

TEST(HostRefresh, WhenTheStateFileHasNothingNewTheFirstFailureDecides) {
  struct Case {
    const char* name;
    bool host_stopped;     // else: the host rejects the token
    bool state_unchanged;  // else: no state file at all
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"401, same endpoint in the file", false, true, "computer MCP unauthorized (token mismatch)"},
      {"401, no state file", false, false, "computer MCP unauthorized (token mismatch)"},
      {"refused, same endpoint in the file", true, true, std::string(kNotAvailable)},
      {"refused, no state file", true, false, std::string(kNotAvailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputerHost host("right-token");
    TempDir dir;
    const auto state = dir.path() / "computer-mcp.json";
    // A stopped host is paired with the right token and a running one with a wrong token, so each
    // case has exactly one cause of failure.
    const BridgeEndpoint used{host.url(), c.host_stopped ? "right-token" : "wrong-token"};
    // Without this call the path handed to the transport names a file that does not exist, which
    // the refresh treats like an unchanged one: nothing to adopt.
    if (c.state_unchanged) write_state(state, used.url, used.token);
    if (c.host_stopped) host.stop();
    auto t = ComputerHttpMcpTransport::with_endpoint(used, state);
    EXPECT_EQ(error_of(rpc(*t, "tools/list")), c.expected);
    // Id 1 was used and id 2 is still free, which shows that no retry was made, even where the
    // host was down and could not record anything.
    EXPECT_EQ(t->next_id(), 2u);  // one request only
    EXPECT_EQ(t->current_endpoint(), used);
  }
}

TEST(HostRefresh, ARetryThatIsRejectedTooIsNotAvailable) {
  FakeComputerHost gone;
  const std::string gone_url = gone.url();
  // Stopping the host leaves an address that was valid a moment ago and now refuses connections.
  gone.stop();
  FakeComputerHost other("other-token");
  TempDir dir;
  const auto state = dir.path() / "computer-mcp.json";
  // The file leads to a running host but with a token it rejects, so the first attempt ends in a
  // refused connection and the second in a 401.
  write_state(state, other.url(), "stale-token");
  auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{gone_url, "t"}, state);
  // A 401 on the retry gives the general text, unlike a 401 on a first attempt with nothing new in
  // the file.
  EXPECT_EQ(error_of(rpc(*t, "tools/list")), kNotAvailable);
  EXPECT_EQ(other.request_count(), 1u);
  // Ids 1 and 2 were used, one for each attempt; a third attempt would have moved the counter to
  // 4.
  EXPECT_EQ(t->next_id(), 3u);
  // The file's endpoint was adopted all the same.
  EXPECT_EQ(t->current_endpoint()->url, other.url());
}

TEST(HostRefresh, AStateFileWrittenAfterDiscoveryIsAdoptedWithoutAFailedRequest) {
  FakeComputerHost host;
  TempDir dir;
  const auto state = dir.path() / "computer-mcp.json";
  auto t = ComputerHttpMcpTransport::with_endpoint(std::nullopt, state);
  // Fails without sending anything, so the request recorded further down still carries id 1.
  EXPECT_EQ(error_of(rpc(*t, "tools/list")), kNotAvailable);
  host.write_state_file(state);
  ASSERT_TRUE(rpc(*t, "tools/list"));
  EXPECT_EQ(host.request_count(), 1u);
  EXPECT_EQ(host.requests()[0].envelope["id"], 1);
}

// ---- where the token may go ----

TEST(HostToken, GoesOnlyToHttpsOrToLoopbackHttp) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://host.example/mcp", true},
      {"HTTPS://host.example/mcp", true},
      {"http://127.0.0.1:4000/mcp", true},
      {"http://localhost:4000/mcp", true},
      {"http://LOCALHOST/mcp", true},
      {"http://[::1]:4000/mcp", true},
      {"http://host.example/mcp", false},
      {"http://127.0.0.1.host.example/mcp", false},
      {"http://localhost.host.example/mcp", false},
      {"http://host.example#@127.0.0.1/mcp", false},
      {"http://10.0.0.5:4000/mcp", false},
      {"ftp://127.0.0.1/mcp", false},
      {"127.0.0.1:4000/mcp", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(token_may_go_to(url), allowed) << url;
}

TEST(HostToken, AnEndpointOffThisMachineOverPlainHttpGetsNoRequest) {
  // A listener that would see the token if it were sent.
  FakeComputerHost listener;
  const std::string off_loopback = "http://127.0.0.1.nip.invalid:" + std::to_string(listener.port()) + "/mcp";
  auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{off_loopback, "very-secret"}, std::nullopt);
  const std::string text = error_of(rpc(*t, "tools/list"));
  EXPECT_TRUE(text.starts_with("computer MCP request refused: ")) << text;
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(listener.request_count(), 0u);
}

// Covers a failure reported after the host answered and one reported by the HTTP client, since the
// two texts are built in different places.
TEST(HostToken, FailureTextsNeverCarryTheToken) {
  FakeComputerHost host("right-token");
  const std::string secret = "s3cr3t-t0ken-value";
  std::vector<std::string> texts;
  {
    auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), secret}, std::nullopt);
    texts.push_back(error_of(rpc(*t, "tools/list")));  // 401
  }
  {
    // The secret stands in the user part and the query of the URL as well as in the token, so a
    // failure text that quoted the address in full would be caught.
    auto t = ComputerHttpMcpTransport::with_endpoint(
        BridgeEndpoint{"http://user:" + secret + "@127.0.0.1:1/mcp?token=" + secret, secret}, std::nullopt);
    texts.push_back(error_of(rpc(*t, "tools/list")));  // refused connection
  }
  for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// ---- switches ----

TEST(HostSwitches, OnlyTheFourOffWordsTurnASwitchOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true},     {"1", true},        {"yes", true}, {"disable", true}, {"2", true},
      {"\xff", true},       {"OFF", false}, {" false ", false}, {"No", false}, {"0", false},      {"\toff\n", false},
  };
  for (const auto& [value, on] : cases) {
    // Sets the variable, or unsets it for an empty optional, for one round of the loop; the
    // function reads the environment on each call, so nothing carries over.
    ScopedEnvVar v("NIVRA_COMPUTER_EFFECT_CHECK", value);
    EXPECT_EQ(env_flag_enabled("NIVRA_COMPUTER_EFFECT_CHECK"), on) << value.value_or("<unset>");
  }
}

TEST(HostSwitches, TheEffectTimeoutIsWholeMillisecondsOr800) {
  using std::chrono::milliseconds;
  // The last two values sit on either side of the unsigned 64-bit limit: one too many falls back
  // to 800 ms, while the maximum itself is accepted and becomes kForever when converted to
  // nanoseconds.
  const std::vector<std::pair<std::optional<std::string>, base::Nanos>> cases = {
      {std::nullopt, milliseconds(800)},
      {"1500", milliseconds(1500)},
      {"+250", milliseconds(250)},
      {" 250 ", milliseconds(250)},
      {"0", milliseconds(800)},
      {"-5", milliseconds(800)},
      {"1.5", milliseconds(800)},
      {"abc", milliseconds(800)},
      {"", milliseconds(800)},
      {"++5", milliseconds(800)},
      {"18446744073709551616", milliseconds(800)},  // above the unsigned 64-bit range
      {"18446744073709551615", base::kForever},     // no upper bound: saturates
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnvVar v("NIVRA_COMPUTER_EFFECT_TIMEOUT_MS", value);
    EXPECT_EQ(effect_check_timeout(), expected) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace computer_use
