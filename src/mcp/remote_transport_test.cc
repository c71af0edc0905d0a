// The streamable-HTTP transport against a scripted server (sessions and
// their renewal, event streams, statuses, sizes, headers, time limits) and
// against the reference "everything" server over HTTP on 127.0.0.1.
#include "mcp/remote_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "mcp/mcp_test_support.h"
#include "mcp/protocol.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"
#include "tests/support/test_certificates.h"

#include <httplib.h>

namespace mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using runtime::Task;
using testing::FakeMcpHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

// The content renderer handed to call_tool: it joins the text items without a separator and skips
// the others.
std::string render(const std::vector<Json>& items) {
  std::string out;
  for (const auto& item : items) {
    if (item.contains("text") && item["text"].is_string()) out += item["text"].get<std::string>();
  }
  return out;
}

RemoteLaunch launch(std::string url, std::chrono::milliseconds timeout = 10s,
                    std::map<std::string, std::string> headers = {}) {
  return RemoteLaunch{"remote", std::move(url), std::move(headers), timeout};
}

// Gives null for a message without an id, which is how notifications show up in the recorded
// requests.
Json id_of(const FakeRequest& r) {
  return r.message.is_object() && r.message.contains("id") ? r.message["id"] : Json();
}

// Takes the transport by reference, so the caller has to keep it alive until the task is done; the
// tests that spawn this hold a shared pointer meanwhile.
Task<base::Result<Json>> echo(RemoteMcpTransport& t, std::string text) {
  Json params = Json::object();
  params["name"] = "echo";
  params["arguments"] = Json::object();
  params["arguments"]["text"] = std::move(text);
  co_return co_await t.rpc("tools/call", std::move(params));
}

// Folds success and failure into one string, so that a failed comparison prints the transport's
// error text.
std::string echoed(const base::Result<Json>& r) {
  if (!r) return "error: " + r.error().display();
  return (*r)["content"][0]["text"].get<std::string>();
}

// The server picks another version (2025-06-18) than the one offered (2025-11-25), so the check
// shows that the later requests carry the negotiated version and not the transport's own.
TEST(RemoteSession, TheSessionAndNegotiatedVersionGoWithEveryRequestAfterInitialize) {
  FakeMcpHttpServer server([](const FakeRequest& r) { return testing::standard_reply(r, "s1"); });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
    CO_ASSERT_OK(connected);
    EXPECT_EQ(echoed(co_await echo(*connected->transport, "hi")), "hi");
  });
  const auto requests = server.requests();
  // Three requests: initialize, the initialized notification and the call. ASSERT stops the test
  // here, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method(), "initialize");
  EXPECT_FALSE(requests[0].header("Mcp-Session-Id"));
  EXPECT_FALSE(requests[0].header("MCP-Protocol-Version"));
  EXPECT_EQ(requests[0].message["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Index 1 is the notification and 2 the call: the session and version have to be in place before
  // the handshake's own second message.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "s1");
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-06-18");
  }
  EXPECT_EQ(base::to_compact(requests[1].message),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(RemoteSession, WithoutASessionHeaderNoneIsSentAndA404IsNotRenewed) {
  FakeMcpHttpServer server([](const FakeRequest& r) {
    if (r.method() == "initialize") {
      // This answer leaves out both the session header and protocolVersion, so the transport has
      // no session and falls back to the version it offered.
      return FakeReply::json(testing::result_message(id_of(r), Json::object({{"capabilities", Json::object()}})));
    }
    if (r.method() == "tools/call") return FakeReply::status_only(404);
    return testing::standard_reply(r, std::nullopt);
  });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
    CO_ASSERT_OK(connected);
    // No session id was sent with the call, so its 404 is reported as it is; the single initialize
    // counted below confirms that no renewal ran.
    EXPECT_EQ(echoed(co_await echo(*connected->transport, "x")), "error: MCP remote HTTP 404 Not Found");
  });
  EXPECT_EQ(server.count("initialize"), 1u);
  for (const auto& r : server.requests()) {
    EXPECT_FALSE(r.header("Mcp-Session-Id"));
    if (r.method() != "initialize") {
      EXPECT_EQ(r.header("MCP-Protocol-Version"), "2025-11-25");
    }
  }
}

// A server that forgets session s1 after its first tools/call and hands out
// s2 on the next initialize; `resend_also_404` keeps refusing.
struct ForgetfulServer {
  // Atomic because the handler can be running for two requests at once, as the test with
  // call_delay needs.
  std::atomic<int> sessions{0};
  std::atomic<bool> resend_also_404{false};
  std::chrono::milliseconds call_delay{0};

  FakeReply operator()(const FakeRequest& r) {
    if (r.method() == "initialize") {
      // Each initialize opens the next session: s1 for the handshake, s2 for the first renewal.
      const int n = ++sessions;
      return testing::standard_reply(r, "s" + std::to_string(n));
    }
    const std::string session = r.header("Mcp-Session-Id").value_or("");
    if (r.method() == "tools/call") {
      std::this_thread::sleep_for(call_delay);
      // Every call on s1 is refused, not just the first, so two calls already under way on s1 both
      // get a 404. With resend_also_404 set, calls on s2 are refused as well.
      if (session == "s1" || resend_also_404) return FakeReply::status_only(404);
    }
    return testing::standard_reply(r, session);
  }
};

// The whole sequence is compared, since the order matters: the new session's notification has to
// go out before the call is sent again. The transport must also not be stale afterwards, or the
// connection would be given up after a renewal that worked.
TEST(RemoteSession, AForgottenSessionIsRenewedOnceAndTheSameRequestSentAgain) {
  ForgetfulServer behaviour;
  FakeMcpHttpServer server([&](const FakeRequest& r) { return behaviour(r); });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
    CO_ASSERT_OK(connected);
    EXPECT_EQ(echoed(co_await echo(*connected->transport, "again")), "again");
    EXPECT_EQ(connected->transport->session_id(), "s2");
    EXPECT_FALSE(connected->transport->stale());
  });
  const auto requests = server.requests();
  std::vector<std::string> methods;
  // "-" stands for a request without a session header, so both initialize entries show that no old
  // id was sent along.
  for (const auto& r : requests) methods.push_back(r.method() + "@" + r.header("Mcp-Session-Id").value_or("-"));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize@-", "notifications/initialized@s1", "tools/call@s1",
                                               "initialize@-", "notifications/initialized@s2", "tools/call@s2"}));
  EXPECT_EQ(requests[2].body, requests[5].body);  // the same request, sent again
  // The renewal's initialize drops the session id but still carries the version from the first
  // handshake, unlike the very first request, which has none.
  EXPECT_EQ(requests[3].header("MCP-Protocol-Version"), "2025-06-18");
}

// Here the new session is refused too. The second 404 must not start another renewal, or a server
// that keeps refusing would be asked without end: two handshakes and two calls are the limit.
TEST(RemoteSession, AResendThatMeets404AgainFailsAndMarksTheConnectionStale) {
  ForgetfulServer behaviour;
  behaviour.resend_also_404 = true;
  FakeMcpHttpServer server([&](const FakeRequest& r) { return behaviour(r); });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
    CO_ASSERT_OK(connected);
    EXPECT_EQ(echoed(co_await echo(*connected->transport, "x")), "error: MCP remote HTTP 404 Not Found");
    EXPECT_TRUE(connected->transport->stale());
  });
  EXPECT_EQ(server.count("initialize"), 2u);
  EXPECT_EQ(server.count("tools/call"), 2u);
}

// Covers the check behind the renewal lock. Both calls carry s1 and both hear 404; the one that
// gets the lock first renews to s2, and the other finds the id changed and just sends again.
TEST(RemoteSession, TwoRequestsMeetingTheSame404RenewTheSessionOnce) {
  ForgetfulServer behaviour;
  behaviour.call_delay = 100ms;  // both are in flight before either hears 404
  FakeMcpHttpServer server([&](const FakeRequest& r) { return behaviour(r); });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
    CO_ASSERT_OK(connected);
    auto t = connected->transport;
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // Both tasks are spawned before either is joined. Joining the first right away would let it
    // renew alone, and the second would start on s2.
    auto a = runtime::spawn(ex, echo(*t, "a"));
    auto b = runtime::spawn(ex, echo(*t, "b"));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // There are two layers: ok() tells whether the task itself ended normally, and the value
    // inside is the request's own result, which echoed reads.
    CO_ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(echoed(*ra.value), "a");
    EXPECT_EQ(echoed(*rb.value), "b");
  });
  EXPECT_EQ(server.count("initialize"), 2u);  // the handshake and one renewal
  // Two calls refused on s1 and the same two sent again on s2.
  EXPECT_EQ(server.count("tools/call"), 4u);
}

TEST(RemoteRequestIds, OneCounterPerTransportKeepsRisingAcrossRenewals) {
  ForgetfulServer behaviour;
  FakeMcpHttpServer server([&](const FakeRequest& r) { return behaviour(r); });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
    CO_ASSERT_OK(connected);
    // This call starts on s1 and goes through the renewal; the next one starts on s2 and is sent
    // once.
    EXPECT_EQ(echoed(co_await echo(*connected->transport, "1")), "1");  // renews
    EXPECT_EQ(echoed(co_await echo(*connected->transport, "2")), "2");
  });
  std::vector<int64_t> ids;
  for (const auto& r : server.requests()) {
    // The two notifications carry no id and drop out, which leaves five ids from seven requests.
    if (id_of(r).is_number_integer()) ids.push_back(id_of(r).get<int64_t>());
  }
  // handshake 1, the call 2, the renewal's initialize 3, the resend 2 again,
  // the next call 4.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 2, 4}));
}

// Answers a call as an event stream that first carries another request's
// answer, then ours after a pause, then keeps the stream open.
TEST(RemoteEventStream, ConcurrentCallsOnOneSessionEachGetTheirOwnAnswer) {
  // Both calls wait on their streams at the same time, and each stream also carries an answer
  // meant for someone else. A transport that took the first answer it saw would return "not
  // yours".
  FakeMcpHttpServer server([](const FakeRequest& r) {
    if (r.method() != "tools/call") return testing::standard_reply(r, "s1");
    const Json id = id_of(r);
    const std::string text = r.message["params"]["arguments"]["text"];
    FakeReply reply;
    reply.content_type = "text/event-stream";
    reply.headers.emplace_back("Mcp-Session-Id", "s1");
    // Adding 100 keeps this id clear of the ones in use: the two calls have ids 2 and 3, so the
    // foreign answers have 102 and 103.
    const Json theirs = testing::result_message(Json(id.get<int64_t>() + 100), testing::text_result("not yours"));
    const Json ours = testing::result_message(id, testing::text_result(text));
    // The first event has blank data and the second piece is just a comment; neither may be taken
    // for an answer or a parse failure. The last piece comes after 3 s, beyond the 2 s limit set
    // below, so the test passes only if reading stops at the answer.
    reply.chunks = {{0ms, "id: e1\nretry: 500\ndata: \n\n"},
                    {20ms, ": keep-alive\n\n"},
                    {0ms, "data: " + theirs.dump() + "\n\n"},
                    {50ms, "event: message\ndata: " + ours.dump() + "\n\n"},
                    {3000ms, ": the stream stays open\n\n"}};
    return reply;
  });
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server.url(), 2s));
    CO_ASSERT_OK(connected);
    auto t = connected->transport;
    const runtime::Executor ex = co_await asio::this_coro::executor;
    auto a = runtime::spawn(ex, echo(*t, "first"));
    auto b = runtime::spawn(ex, echo(*t, "second"));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    CO_ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(echoed(*ra.value), "first");
    EXPECT_EQ(echoed(*rb.value), "second");
  });
}

// One table for how a reply becomes a result or an error text. Each case has its own server and
// transport; tools/list gets the case's reply and the other methods a normal one, so the handshake
// succeeds and the reply under test is the first odd one.
TEST(RemoteAnswers, StatusesBodiesAndContentTypes) {
  struct Case {
    std::string name;
    std::function<FakeReply(const Json& id)> reply;
    std::string want;  // "ok:<result JSON>" or the error text (a prefix when it ends in "...")
  };
  const std::string big_text(kMaxMessageBytes - 64, 'x');
  // Pads the message with spaces after the JSON, which a parser ignores, so the size alone decides
  // the outcome. `size` must not be below the length of the message, or the subtraction would wrap
  // around.
  auto sized = [](const Json& id, size_t size) {
    std::string body = testing::result_message(id, Json(nullptr)).dump();
    body.append(size - body.size(), ' ');
    FakeReply r;
    r.body = std::move(body);
    return r;
  };
  // Sends the same bytes in pieces of 1 MiB to reach the path that counts what arrives. 32 MiB
  // makes 32 pieces; one byte more makes a 33rd piece of a single byte, and that one has to trip
  // the limit.
  auto chunked = [](FakeReply r) {
    std::string body = std::move(r.body);
    r.body.clear();
    for (size_t at = 0; at < body.size(); at += 1u << 20) r.chunks.emplace_back(0ms, body.substr(at, 1u << 20));
    return r;
  };
  const Case cases[] = {
      {"307 is not followed",
       [](const Json&) {
         // The redirect names a target, so a client that followed it would report something other
         // than the 307.
         FakeReply r = FakeReply::status_only(307);
         r.headers.emplace_back("Location", "/elsewhere");
         return r;
       },
       "MCP remote HTTP 307 Temporary Redirect"},
      {"500", [](const Json&) { return FakeReply::status_only(500); }, "MCP remote HTTP 500 Internal Server Error"},
      {"202 without a body", [](const Json&) { return FakeReply::status_only(202); }, "MCP remote invalid JSON: ..."},
      {"event stream with a charset",
       [](const Json& id) {
         // Parameters after the media type must not send the body down the JSON path.
         FakeReply r = FakeReply::sse({testing::result_message(id, Json(3))});
         r.content_type = "text/event-stream; charset=utf-8";
         return r;
       },
       "ok:3"},
      {"an event stream in capitals is read as JSON",
       [](const Json& id) {
         // The media type is matched in lower case only, so this body goes to the JSON parser,
         // which fails on the "data:" framing.
         FakeReply r = FakeReply::sse({testing::result_message(id, Json(3))});
         r.content_type = "TEXT/EVENT-STREAM";
         return r;
       },
       "MCP remote invalid JSON: ..."},
      {"an event stream without our answer",
       [](const Json&) { return FakeReply::sse({Json::parse(R"({"jsonrpc":"2.0","method":"x"})")}); },
       "MCP remote SSE response missing result"},
      {"error with a message",
       [](const Json& id) {
         return FakeReply::json(
             Json::parse(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"error":{"code":-32000,"message":"nope"}})"));
       },
       "nope"},
      {"error without a message",
       [](const Json& id) {
         // With no message to show, the text falls back to a fixed one.
         return FakeReply::json(Json::parse(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"error":{"code":1}})"));
       },
       "MCP error"},
      {"a batch array", [](const Json&) { return FakeReply::json(Json::parse("[1]")); },
       "MCP remote response missing result"},
      {"result null", [](const Json& id) { return FakeReply::json(testing::result_message(id, Json(nullptr))); },
       "ok:null"},
      {"exactly 32 MiB declared", [&](const Json& id) { return sized(id, kMaxMessageBytes); }, "ok:null"},
      {"one byte more declared", [&](const Json& id) { return sized(id, kMaxMessageBytes + 1); },
       "MCP remote response is larger than 32 MB"},
      {"exactly 32 MiB chunked", [&](const Json& id) { return chunked(sized(id, kMaxMessageBytes)); }, "ok:null"},
      {"one byte more chunked", [&](const Json& id) { return chunked(sized(id, kMaxMessageBytes + 1)); },
       "MCP remote response is larger than 32 MB"},
  };
  for (const Case& c : cases) {
    // The handler refers to the case `c`, which outlives the server, as both are local to one turn
    // of the loop.
    FakeMcpHttpServer server([&](const FakeRequest& r) {
      if (r.method() == "tools/list") return c.reply(id_of(r));
      return testing::standard_reply(r, "s1");
    });
    runtime::testing::run([&]() -> Task<void> {
      auto connected = co_await RemoteMcpTransport::connect(launch(server.url()));
      CO_ASSERT_OK(connected);
      auto got = co_await connected->transport->rpc("tools/list", Json::object());
      // The "ok:" prefix keeps a null result ("ok:null") apart from every error text in the table.
      const std::string text = got ? "ok:" + base::to_compact(*got) : got.error().display();
      // The parser words the rest of such a text itself, so the comparison stops at the three
      // dots.
      if (c.want.ends_with("...")) {
        EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << text;
      } else {
        EXPECT_EQ(text, c.want) << c.name;
      }
    });
    // Counted to show that none of these replies, failed statuses included, makes the transport
    // send the request again.
    EXPECT_EQ(server.count("tools/list"), 1u) << c.name;
  }
}

// Three connects against one server. The refused one sends nothing and the other two send
// initialize and the notification, which makes four requests; index 0 belongs to the wide Accept
// and index 2 to the narrowed one.
TEST(RemoteConnect, HeadersAreCheckedBeforeAnyRequestAndAcceptMayBeReplaced) {
  FakeMcpHttpServer server([](const FakeRequest& r) { return testing::standard_reply(r, "s1"); });
  telemetry::CaptureSink sink("warn");
  runtime::testing::run([&]() -> Task<void> {
    const std::map<std::string, std::string> bad = {{"X-Key", "a\nb"}};
    // The name is in lower case on purpose: it has to displace the default "Accept", not stand
    // beside it. The value names both needed types, so it is kept as written, extra type included.
    const std::map<std::string, std::string> wide = {{"accept", "application/json, text/event-stream, */*"}};
    // Lacks text/event-stream, so the transport's own value is sent and one warning is logged.
    const std::map<std::string, std::string> narrowed = {{"Accept", "application/json"}};
    auto refused = co_await RemoteMcpTransport::connect(launch(server.url(), 10s, bad));
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid MCP header value for 'X-Key': contains a control character");
    EXPECT_EQ(server.requests().size(), 0u);
    auto lower = co_await RemoteMcpTransport::connect(launch(server.url(), 10s, wide));
    CO_ASSERT_OK(lower);
    auto narrow = co_await RemoteMcpTransport::connect(launch(server.url(), 10s, narrowed));
    CO_ASSERT_OK(narrow);
  });
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream, */*");
  EXPECT_EQ(requests[2].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(sink.count("configured MCP header lacks what the transport needs; sending the transport's value instead"),
            1u);
}

// Three connects, one warning. Credentials to a distant host warn; credentials to the local server
// and a distant host without credentials do not, so both conditions are needed.
TEST(RemoteConnect, CredentialsOverPlainHttpOffLoopbackAreWarnedOfOnce) {
  FakeMcpHttpServer server([](const FakeRequest& r) { return testing::standard_reply(r, "s1"); });
  telemetry::CaptureSink sink("warn");
  const std::string warning =
      "MCP server credentials go unencrypted over plain http to a host that is not loopback; anyone on the path can "
      "read them";
  runtime::testing::run([&]() -> Task<void> {
    // 192.0.2.0/24 is never routed: the attempt only runs into its limit.
    const std::map<std::string, std::string> lower_auth = {{"authorization", "Bearer t"}};
    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer t"}};
    // The header name is in lower case, which the credentials check has to accept. The connect
    // fails after its 300 ms limit, but the warning is logged before anything is sent.
    auto far = co_await RemoteMcpTransport::connect(launch("http://user:pw@192.0.2.1:9/mcp?key=q", 300ms, lower_auth));
    EXPECT_FALSE(far);
    auto near = co_await RemoteMcpTransport::connect(launch(server.url(), 10s, auth));
    EXPECT_TRUE(near);
    auto no_credentials = co_await RemoteMcpTransport::connect(launch("http://192.0.2.1:9/mcp", 300ms));
    EXPECT_FALSE(no_credentials);
  });
  const auto warned = sink.with_message(warning);
  ASSERT_EQ(warned.size(), 1u);
  // The user info and the query of the configured URL may hold secrets, so the logged form must
  // have lost "user:pw@" and "?key=q".
  EXPECT_EQ(std::get<std::string>(telemetry::find_field(warned[0], "url")->value()), "http://192.0.2.1:9/mcp");
}

// Verification stays on: a server whose certificate no trusted root signed
// is never sent the handshake (nor the credentials in its headers).
TEST(RemoteConnect, AnHttpsServerOutsideTheTrustedRootsIsRefused) {
  const test_support::TestCertificates certs;
  httplib::SSLServer server(certs.server_cert_file().c_str(), certs.server_key_file().c_str());
  // Raised on the server's side and read by the test, hence atomic.
  std::atomic<int> served{0};
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  // Binding comes before the thread starts, so the port is known and the URL can be built. The
  // port is checked at this point too: ASSERT returns early, and there is no thread yet that would
  // have to be joined.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  runtime::testing::run([&]() -> Task<void> {
    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer t"}};
    auto connected =
        co_await RemoteMcpTransport::connect(launch("https://127.0.0.1:" + std::to_string(port) + "/mcp", 10s, auth));
    CO_ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().display().starts_with("MCP remote request failed: ")) << connected.error().display();
    // The prefix alone would also fit a refused connection; the word "certificate" shows that the
    // TLS check was the reason.
    EXPECT_NE(connected.error().display().find("certificate"), std::string::npos) << connected.error().display();
  });
  server.stop();
  // A std::thread that is still joinable when destroyed ends the program, so the server is stopped
  // first, which lets listen_after_bind return.
  thread.join();
  // The handler did not run, so neither the handshake nor the Authorization header got through.
  EXPECT_EQ(served.load(), 0);
}

// Two failures that come before a response exists: nobody listening on the port, and a server
// silent past the time limit. Both must carry the request text, in contrast to a limit that
// strikes while a body is being read.
TEST(RemoteConnect, UnreachableAndSlowServersFailWithTheRequestText) {
  FakeMcpHttpServer slow([](const FakeRequest& r) {
    // Only the call is slow: the handshake stays within the 500 ms limit, and the call's 1500 ms
    // go well past it.
    if (r.method() == "tools/call") std::this_thread::sleep_for(1500ms);
    return testing::standard_reply(r, "s1");
  });
  runtime::testing::run([&]() -> Task<void> {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/mcp";
    auto refused = co_await RemoteMcpTransport::connect(launch(closed));
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("MCP remote request failed: ")) << refused.error().display();
    auto connected = co_await RemoteMcpTransport::connect(launch(slow.url(), 500ms));
    CO_ASSERT_OK(connected);
    auto late = co_await echo(*connected->transport, "late");
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().display().starts_with("MCP remote request failed: ")) << late.error().display();
    EXPECT_NE(late.error().display().find("timed out"), std::string::npos) << late.error().display();
  });
}

// ---- the reference server over HTTP ----

class RemoteReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::npm_peers_installed()) return;
    server_ = std::make_unique<testing::EverythingHttpServer>();
  }
  // gtest builds a new fixture for each test, so no session carries over from one test to the
  // next.
  std::unique_ptr<testing::EverythingHttpServer> server_;
};

// Goes through call_tool rather than rpc, so the rendering of the content is covered too. The
// arguments are given as JSON text to keep the calls short.
Task<base::Result<ToolCallResult>> tool(RemoteMcpTransport& t, std::string name, std::string arguments) {
  co_return co_await t.call_tool(std::move(name), Json::parse(arguments), render);
}

TEST_F(RemoteReference, HandshakeListingAndCalls) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server_->url()));
    CO_ASSERT_OK(connected);
    EXPECT_TRUE(connected->transport->session_id());
    auto listed = co_await connected->transport->rpc("tools/list", Json::object());
    CO_ASSERT_OK(listed);
    // A lower bound, not an exact count, so the test does not depend on the full list of tools the
    // server offers.
    EXPECT_GE((*listed)["tools"].size(), 5u);
    auto said = co_await tool(*connected->transport, "echo", R"({"message":"over http"})");
    CO_ASSERT_OK(said);
    EXPECT_EQ(said->text, "Echo: over http");
    auto structured = co_await tool(*connected->transport, "get-structured-content", R"({"location":"Chicago"})");
    CO_ASSERT_OK(structured);
    // Only the field's name is looked for; its value is left open.
    EXPECT_NE(structured->text.find("temperature"), std::string::npos);
  });
}

// The same promise as in the scripted test, here with a real server: a call that takes a second
// and a quick one share a session, and neither may receive or hold up the other's answer.
TEST_F(RemoteReference, TwoConcurrentCallsOnOneSessionEachGetTheirOwnAnswer) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server_->url()));
    CO_ASSERT_OK(connected);
    auto t = connected->transport;
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // The slow call is spawned first, so it is already under way when the quick one goes out.
    auto slow = runtime::spawn(ex, tool(*t, "trigger-long-running-operation", R"({"duration":1,"steps":2})"));
    auto quick = runtime::spawn(ex, tool(*t, "echo", R"({"message":"quick"})"));
    auto rq = co_await quick.join();
    auto rs = co_await slow.join();
    CO_ASSERT_TRUE(rq.ok() && rs.ok());
    // Both joins ended normally, but a failed call would still be an error inside the value; this
    // check has to come before ->text is read.
    CO_ASSERT_OK(*rq.value);
    CO_ASSERT_OK(*rs.value);
    EXPECT_EQ((*rq.value)->text, "Echo: quick");
    EXPECT_NE((*rs.value)->text.find("Long running operation completed"), std::string::npos) << (*rs.value)->text;
  });
}

// The operation takes 3 s against a limit of 1 s. The limit covers each exchange with its body, so
// receiving the headers in time does not stop the clock, and the failure comes from read_result
// instead of post.
TEST_F(RemoteReference, ALongRunningCallMeetsTheTimeLimit) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await RemoteMcpTransport::connect(launch(server_->url(), 1s));
    CO_ASSERT_OK(connected);
    auto got = co_await tool(*connected->transport, "trigger-long-running-operation", R"({"duration":3,"steps":1})");
    CO_ASSERT_FALSE(got);
    // The server streams its answer: the limit strikes while the body is read.
    EXPECT_TRUE(got.error().display().starts_with("MCP remote response failed: ")) << got.error().display();
    // The prefix alone would also fit a dropped connection, so the text has to name the time limit
    // as well.
    EXPECT_NE(got.error().display().find("timed out"), std::string::npos) << got.error().display();
  });
}

}  // namespace
}  // namespace mcp
