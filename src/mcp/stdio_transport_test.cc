// The stdio transport against a scripted server (what real servers will not
// do on request: junk, big lines, bad answers, their own requests, dying
// mid-request) and against the pinned reference servers.
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "config/test_env.h"
#include "mcp/mcp_test_support.h"
#include "mcp/protocol.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"
#include "tests/support/temp_dir.h"

namespace mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using runtime::Task;

// Text items as they are, images as "[image <type> <bytes of data>]".
std::string render(const std::vector<Json>& items) {
  // Parts are joined with a newline only once something is already in the output, so texts "a", ""
  // and "b" give "a\nb" with no blank line for the empty one.
  std::string out;
  for (const auto& item : items) {
    std::string part;
    // The type is tested before the text, so an image item that also has a text still shows as the
    // image marker. The number in the marker counts the characters of "data" as carried in the
    // JSON, without decoding them. A member that is absent reads as "".
    if (item.value("type", "") == "image") {
      part = "[image " + item.value("mimeType", "") + " " + std::to_string(item.value("data", "").size()) + "]";
    } else if (item.contains("text") && item["text"].is_string()) {
      part = item["text"].get<std::string>();
    }
    // Items that are neither an image nor a string text arrive here with an empty part and leave
    // no trace in the output.
    if (part.empty()) continue;
    if (!out.empty()) out += "\n";
    out += part;
  }
  return out;
}

// Malformed text makes the parse throw, so callers must pass complete JSON.
Json args(std::string_view text) { return Json::parse(text); }

// Reads the messages the fake server has logged so far, one per line. Each call opens the file
// afresh, so tests can poll it while the server runs. A file that does not exist yet gives an
// empty list, because the first getline fails.
std::vector<Json> read_log(const std::filesystem::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // A blank line would fail to parse, so it is dropped before the parser sees it.
    if (!base::trim(line).empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

// Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
// this turns true only after the process has been reaped. Any other error, such as EPERM, means
// that the process is there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls up to 500 times, 20 ms apart, so it gives up after about 10 seconds, well beyond the
// 2-second grace before SIGKILL. It waits by suspending instead of blocking the thread, so the
// loop can go on with other work meanwhile.
Task<bool> eventually_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) co_return true;
    co_await runtime::sleep_for(20ms);
  }
  // One more look after the last sleep, so a process that ended during that sleep still counts.
  co_return process_gone(pid);
}

// Runs the scripted Python server with a log in the test's own temporary directory. The tests read
// that log to see what the transport really wrote, often by counting its lines.
class StdioFake : public ::testing::Test {
 protected:
  // The mode reaches the script as its second argument, and is passed even when empty. The timeout
  // applies to the initialize request as well as to the later calls.
  StdioLaunch launch(std::string mode = "", std::chrono::milliseconds timeout = 10s) {
    StdioLaunch l;
    l.server = "fake";
    l.command = "python3";
    l.args = {testing::fake_stdio_server(), std::move(mode)};
    // The log path has to be configured here: the child starts from an empty environment, so a
    // variable set in the test process would not reach it unless it is on the pass-through list.
    l.env = {{"FAKE_MCP_LOG", log_path().string()}};
    l.timeout = timeout;
    return l;
  }
  std::filesystem::path log_path() const { return dir_.path() / "received.jsonl"; }

  // Held by the fixture, so the log can still be read after the loop has finished and the
  // transport has been released.
  test_support::TempDir dir_;
};

// Sends "tools/call" through send_request rather than call_tool, so the test sees the raw result
// JSON. The transport is taken by reference and must outlive the task; the strings are taken by
// value, so a spawned call keeps its own copies.
Task<base::Result<base::Json>> call(StdioMcpTransport& t, std::string name, std::string arguments = "{}") {
  Json params = Json::object();
  params["name"] = std::move(name);
  params["arguments"] = args(arguments);
  co_return co_await t.send_request("tools/call", std::move(params));
}

TEST_F(StdioFake, HandshakeCarriesIdOneThenOneInitializedNotificationAndIdsRise) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch());
    CO_ASSERT_OK(connected);
    EXPECT_EQ(connected->initialize_result["serverInfo"]["name"], "fake");
    // A second request is needed to show that ids rise: the handshake used 1, and the notification
    // between them takes no id, so this one must carry 2.
    auto listed = co_await connected->transport->send_request("tools/list", Json::object());
    CO_ASSERT_OK(listed);
  });
  const auto lines = read_log(log_path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(base::to_compact(lines[0]["params"]), base::to_compact(initialize_params("2024-11-05")));
  // The whole message is compared, which also shows that the notification has no "id" member.
  EXPECT_EQ(base::to_compact(lines[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2]["method"], "tools/list");
  EXPECT_EQ(lines[2]["id"], 2);
}

TEST_F(StdioFake, BannersBlankLinesAndBatchesAreSkipped) {
  // Captured from the lowest level up, so the record is found whichever level the junk line is
  // logged at.
  telemetry::CaptureSink sink("trace");
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch("banner"));
    CO_ASSERT_OK(connected);
    // An answer to this call shows that the reader went on past the junk instead of closing the
    // connection.
    auto echoed = co_await call(*connected->transport, "echo", R"({"text":"still here"})");
    CO_ASSERT_OK(echoed);
    EXPECT_EQ((*echoed)["content"][0]["text"], "still here");
  });
  const auto junk = sink.with_message("MCP stdio server sent non-JSON line; ignoring");
  // Exactly one record is expected, so whatever else is skipped on the way must not be logged as a
  // non-JSON line.
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_EQ(std::get<std::string>(telemetry::find_field(junk[0], "prefix")->value()), "Fake MCP server v1 starting");
}

TEST_F(StdioFake, AnswersAreReadByTheirMembers) {
  struct Case {
    const char* tool;
    bool ok;
    const char* want;  // the result's JSON or the error text
  };
  // What counts is whether a member is present, not its value. A null "error" is still a failure,
  // with the fallback text "MCP error"; a null "result" is still a success; with both, the error
  // wins. An answer whose id is a string does not match our numeric id, so that request runs into
  // its time limit.
  const Case cases[] = {
      {"error_null", false, "MCP error"},
      {"result_null", true, "null"},
      {"both", false, "both"},
      {"neither", false, "MCP stdio 'tools/call' response missing result"},
      {"unknown", false, "unknown tool unknown"},
      {"string_id", false, "MCP stdio request 'tools/call' timed out"},
  };
  runtime::testing::run([&]() -> Task<void> {
    // The string_id case has to wait for the whole limit, so the limit is short, yet it must still
    // hold the server's start and handshake.
    auto connected = co_await StdioMcpTransport::connect(launch("", 1500ms));
    CO_ASSERT_OK(connected);
    for (const Case& c : cases) {
      auto got = co_await call(*connected->transport, c.tool);
      // Stops here on a mismatch, since the next line reads either the value or the error
      // according to c.ok, and the wrong one would not be there.
      CO_ASSERT_EQ(got.has_value(), c.ok);
      EXPECT_EQ(c.ok ? base::to_compact(*got) : got.error().display(), c.want) << c.tool;
    }
  });
}

TEST_F(StdioFake, ATimedOutRequestLeavesTheConnectionUsableAndItsLateAnswerIsSkipped) {
  runtime::testing::run([&]() -> Task<void> {
    // Margins wide enough for a loaded machine: the limit must hold the
    // handshake and the second call, and the late answer must come before it.
    auto connected = co_await StdioMcpTransport::connect(launch("", 1500ms));
    CO_ASSERT_OK(connected);
    // The call fails at about 1.5 seconds and its answer comes at about 2.0. The sleep below ends
    // at about 2.5, so the late answer has been read by the time the next call is sent. It must
    // neither complete that call nor break the connection.
    auto slow = co_await call(*connected->transport, "sleep", R"({"seconds":2.0,"text":"late"})");
    CO_ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(), "MCP stdio request 'tools/call' timed out");
    co_await runtime::sleep_for(1000ms);  // the late answer arrives meanwhile
    auto next = co_await call(*connected->transport, "echo", R"({"text":"next"})");
    CO_ASSERT_OK(next);
    EXPECT_EQ((*next)["content"][0]["text"], "next");
  });
}

TEST_F(StdioFake, LinesUpToTheLimitAreReadAndLongerOnesSkippedWithOneWarning) {
  telemetry::CaptureSink sink("warn");
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch());
    CO_ASSERT_OK(connected);
    // The two sizes asked for are one apart, which pins the edge exactly: kMaxMessageBytes - 1 is
    // delivered and kMaxMessageBytes is skipped.
    const std::string fits = R"({"size":)" + std::to_string(kMaxMessageBytes - 1) + "}";
    auto got = co_await call(*connected->transport, "big_line", fits);
    CO_ASSERT_OK(got);
    EXPECT_EQ((*got)["content"][0]["text"], "big");
    // Checked before the second call, so the single warning counted at the end must come from the
    // longer line.
    EXPECT_EQ(sink.count("MCP stdio server sent an oversized line; skipped"), 0u);
    const std::string too_long = R"({"size":)" + std::to_string(kMaxMessageBytes) + "}";
    // The server follows the oversized line with a normal answer to the same request. Receiving it
    // shows that reading resumes at the start of the next line.
    got = co_await call(*connected->transport, "big_line", too_long);
    CO_ASSERT_OK(got);
    EXPECT_EQ((*got)["content"][0]["text"], "after the big line");
  });
  EXPECT_EQ(sink.count("MCP stdio server sent an oversized line; skipped"), 1u);
}

// A message nested deeper than we read would take the reader (and whoever
// writes or renders it later) as deep into recursion: it is skipped like a
// line that is not JSON.
TEST_F(StdioFake, MessagesNestedTooDeepAreSkipped) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch());
    CO_ASSERT_OK(connected);
    // A depth of 511 is still within what the reader accepts, and the nested array itself comes
    // back as the result.
    auto within = co_await call(*connected->transport, "deep", R"({"depth":511})");
    CO_ASSERT_OK(within);
    EXPECT_TRUE(within->is_array());
    // The deep line is dropped without failing the request, which stays waiting and is completed
    // by the ordinary answer that follows.
    auto deep = co_await call(*connected->transport, "deep", R"({"depth":200000})");
    CO_ASSERT_OK(deep);
    EXPECT_EQ((*deep)["content"][0]["text"], "after the deep line");
  });
}

TEST_F(StdioFake, ThePingOfTheServerIsAnsweredAndOtherRequestsAreRefused) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch());
    CO_ASSERT_OK(connected);
    // This tool makes the server send requests of its own while our call is waiting, then return
    // the replies it read as text. The ids must come back with their own types, 7 as a number and
    // "x" as a string, or the server could not match them.
    auto got = co_await call(*connected->transport, "server_asks");
    CO_ASSERT_OK(got);
    EXPECT_EQ((*got)["content"][0]["text"].get<std::string>(),
              R"([{"jsonrpc":"2.0","id":7,"result":{}},)"
              R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}}])");
  });
  // The notification got no answer: the server read exactly the two replies.
  size_t replies = 0;
  // The requests we send carry "method" and neither of these members, so the sum counts only our
  // replies to the server.
  for (const auto& line : read_log(log_path())) replies += line.contains("result") || line.contains("error");
  EXPECT_EQ(replies, 2u);
}

TEST_F(StdioFake, AnswersArriveInAnyOrderAndReachTheirOwnRequests) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch());
    CO_ASSERT_OK(connected);
    auto transport = connected->transport;
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited, because its answer is held back until "release" is called;
    // awaiting it here would block the test until the time limit.
    auto held = runtime::spawn(ex, call(*transport, "hold"));
    // Three logged lines are initialize, the initialized notification and "hold". Waiting for them
    // ensures that the server has the first call before "release" is sent.
    co_await runtime::testing::yield_until([&] { return read_log(log_path()).size() == 3; });
    auto released = co_await call(*transport, "release");
    CO_ASSERT_OK(released);
    EXPECT_EQ((*released)["content"][0]["text"], "released");
    auto first = co_await held.join();
    // There are two layers to check: the join says whether the task itself finished, and its value
    // is the request's own result, hence the double dereference below.
    CO_ASSERT_TRUE(first.ok() && *first.value);
    EXPECT_EQ((**first.value)["content"][0]["text"], "held");
  });
}

TEST_F(StdioFake, AServerThatExitsFailsEveryWaitingAndLaterRequestAtOnce) {
  runtime::testing::run([&]() -> Task<void> {
    // The long limit keeps timeouts out of the picture: failures that arrive within 30 seconds
    // must come from the closed output.
    auto connected = co_await StdioMcpTransport::connect(launch("", 60s));
    CO_ASSERT_OK(connected);
    auto transport = connected->transport;
    const runtime::Executor ex = co_await asio::this_coro::executor;
    auto a = runtime::spawn(ex, call(*transport, "hold"));
    auto b = runtime::spawn(ex, call(*transport, "hold"));
    // Four lines are the two of the handshake and both "hold" calls, so both requests are waiting
    // at the server when "exit" goes out.
    co_await runtime::testing::yield_until([&] { return read_log(log_path()).size() == 4; });
    const auto started = std::chrono::steady_clock::now();
    auto gone = co_await call(*transport, "exit");
    for (auto* handle : {&a, &b}) {
      auto joined = co_await handle->join();
      CO_ASSERT_TRUE(joined.ok());
      CO_ASSERT_FALSE(*joined.value);
      EXPECT_EQ(joined.value->error().display(), "MCP stdio server closed before responding");
    }
    CO_ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "MCP stdio server closed before responding");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // not the 60-second limit
    // The log length is taken before the later call and compared after it: a request on a closed
    // connection must fail without reaching the server.
    const size_t written = read_log(log_path()).size();
    auto later = co_await call(*transport, "echo");
    CO_ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), "MCP stdio server closed before responding");
    EXPECT_EQ(read_log(log_path()).size(), written);
  });
}

TEST_F(StdioFake, TheChildGetsTheSearchPathThePassThroughListAndItsConfigurationOnly) {
  // The variables must be set before connect, which builds the child's environment from ours.
  config::test::ScopedEnv env;
  env.set("WORKSPACE_TOKEN", "ws-secret");
  env.set("OPENAI_API_KEY", "sk-secret");
  env.set("AGENT_SENTRY_DSN", "https://dsn-secret@sentry.example/1");
  env.set("HOME", dir_.path().string());
  // Set but empty: the child must see LANG as "", not lose it.
  env.set("LANG", "");
  Json child_env;
  runtime::testing::run([&]() -> Task<void> {
    StdioLaunch l = launch();
    // Replaces the PATH that would come from the child search path, since configured entries are
    // laid over the inherited ones.
    l.env["PATH"] = "/usr/bin:/bin";
    l.env["EXTRA"] = "configured";
    auto connected = co_await StdioMcpTransport::connect(std::move(l));
    CO_ASSERT_OK(connected);
    auto got = co_await call(*connected->transport, "env");
    CO_ASSERT_OK(got);
    child_env = Json::parse((*got)["content"][0]["text"].get<std::string>());
  });
  EXPECT_EQ(child_env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(child_env["EXTRA"], "configured");
  EXPECT_EQ(child_env["HOME"], dir_.path().string());
  EXPECT_EQ(child_env["LANG"], "");
  for (const char* hidden : {"WORKSPACE_TOKEN", "OPENAI_API_KEY", "AGENT_SENTRY_DSN"}) {
    EXPECT_FALSE(child_env.contains(hidden)) << hidden;
  }
  // With nothing configured, PATH is still there and comes first in the list.
  EXPECT_EQ(stdio_child_env({}).front().first, "PATH");
}

TEST_F(StdioFake, ReleasingTheLastHandleEndsTheWholeProcessGroupAndLeavesNoZombie) {
  runtime::testing::run([&]() -> Task<void> {
    // Declared outside the inner block, because the ids are needed after the transport has gone.
    pid_t leader = -1;
    pid_t grandchild = -1;
    {
      // This result holds the only handle, so the end of the block releases the transport and
      // starts the shutdown of the group.
      auto connected = co_await StdioMcpTransport::connect(launch());
      CO_ASSERT_OK(connected);
      leader = connected->transport->pid();
      auto got = co_await call(*connected->transport, "grandchild");
      CO_ASSERT_OK(got);
      grandchild = std::stoi((*got)["content"][0]["text"].get<std::string>());
      // Shows that the grandchild was running before the release; otherwise the check that it is
      // gone would prove nothing.
      EXPECT_FALSE(process_gone(grandchild));
    }
    EXPECT_TRUE(co_await eventually_gone(grandchild));
    EXPECT_TRUE(co_await eventually_gone(leader));  // reaped, not a zombie
  });
}

// On release the group gets SIGTERM and the whole grace before SIGKILL,
// even when the server itself exits at once: a child's clean-up on SIGTERM
// runs to its end, and a child that ignores SIGTERM is still ended.
TEST_F(StdioFake, ReleasedServersChildrenGetTheGraceBeforeTheKill) {
  struct Case {
    const char* name;
    bool ignores_term;
  };
  for (const Case& c : {Case{"cleans up on SIGTERM", false}, Case{"ignores SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's directory, so each has its own marker name; otherwise the
    // file left by the first would be found by the second.
    const std::filesystem::path marker = dir_.path() / (std::string(c.ignores_term ? "ignored" : "cleaned"));
    runtime::testing::run([&]() -> Task<void> {
      pid_t child = -1;
      {
        auto connected = co_await StdioMcpTransport::connect(launch());
        CO_ASSERT_OK(connected);
        Json arguments = Json::object();
        arguments["marker"] = marker.string();
        arguments["ignore"] = c.ignores_term;
        auto got = co_await call(*connected->transport, "term_cleanup", arguments.dump());
        CO_ASSERT_OK(got);
        child = std::stoi((*got)["content"][0]["text"].get<std::string>());
      }
      // The marker is read only once the child is gone, when it can no longer be writing to it.
      // The poll of about 10 seconds covers the 2-second grace that the child ignoring SIGTERM
      // uses up.
      EXPECT_TRUE(co_await eventually_gone(child));
    });
    if (c.ignores_term) {
      // A child that ignores SIGTERM does no clean-up, so a marker here would mean that it had
      // reacted to the signal after all.
      EXPECT_FALSE(std::filesystem::exists(marker));
    } else {
      std::ifstream in(marker);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "cleaned") << "the clean-up was cut short by SIGKILL";
    }
  }
}

TEST_F(StdioFake, WhatTheServerWritesToItsStandardErrorNeverReachesOurs) {
  const std::filesystem::path captured = dir_.path() / "stderr.txt";
  // Keeps a copy of our standard error so that it can be restored. Descriptor 2 points at the file
  // before the child starts, so a child that inherited it would write its noise there.
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(launch("stderr"));
    EXPECT_TRUE(connected);
    if (connected) {
      // A full round trip, so the server has started and is answering before the captured file is
      // examined.
      EXPECT_TRUE(co_await call(*connected->transport, "echo"));
    }
  });
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(captured);
  std::stringstream text;
  text << in.rdbuf();
  // Looks for the server's own words instead of an empty file, since our process may write to
  // standard error too.
  EXPECT_EQ(text.str().find("noise on stderr"), std::string::npos);
}

// Covers three ways for connect to fail: the program cannot be started, the server exits before
// answering initialize, and the server stays silent until the limit.
TEST_F(StdioFake, StartAndHandshakeFailuresLeaveNothingRunning) {
  runtime::testing::run([&]() -> Task<void> {
    StdioLaunch missing = launch();
    missing.command = "no-such-mcp-server-program";
    auto spawned = co_await StdioMcpTransport::connect(std::move(missing));
    CO_ASSERT_FALSE(spawned);
    // Only the fixed start of the message is compared; the reason after the colon is left open.
    EXPECT_TRUE(spawned.error().display().starts_with("failed to spawn MCP server 'no-such-mcp-server-program': "))
        << spawned.error().display();
    auto exited = co_await StdioMcpTransport::connect(launch("exit_at_start"));
    CO_ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().display(), "MCP stdio server closed before responding");
    // The short limit keeps the wait to 300 ms, as the handshake has to run into it.
    auto silent = co_await StdioMcpTransport::connect(launch("no_initialize", 300ms));
    CO_ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().display(), "MCP stdio request 'initialize' timed out");
  });
}

// ---- the reference servers ----

class StdioReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::npm_peers_installed()) return;
  }
  // No environment is configured, so the child has just PATH and the pass-through variables, which
  // is what the environment test below relies on.
  StdioLaunch everything(std::chrono::milliseconds timeout = 30s) {
    StdioLaunch l;
    l.server = "everything";
    l.command = "node";
    l.args = {testing::everything_server()};
    l.timeout = timeout;
    return l;
  }
};

// Unlike call, this goes through call_tool, so the answer comes back as text with an error flag,
// rendered by the function above. The transport must outlive the task here too.
Task<base::Result<ToolCallResult>> tool(StdioMcpTransport& t, std::string name, std::string arguments = "{}") {
  co_return co_await t.call_tool(std::move(name), args(arguments), render);
}

TEST_F(StdioReference, EverythingServerListsAndAnswersEveryKindOfResult) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(everything());
    CO_ASSERT_OK(connected);
    StdioMcpTransport& t = *connected->transport;
    EXPECT_EQ(connected->initialize_result["serverInfo"]["name"], "mcp-servers/everything");
    auto listed = co_await t.send_request("tools/list", Json::object());
    CO_ASSERT_OK(listed);
    std::vector<std::string> names;
    for (const auto& entry : (*listed)["tools"]) names.push_back(entry["name"]);
    // Checks for the tools wanted rather than the exact list, so further tools on the server do no
    // harm.
    for (const char* want : {"echo", "get-env", "get-tiny-image", "get-structured-content"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }

    auto text = co_await tool(t, "echo", R"({"message":"hi"})");
    CO_ASSERT_OK(text);
    EXPECT_EQ(*text, (ToolCallResult{"Echo: hi", false}));
    // The default arguments "{}" lack the required "message". The server reports this inside a
    // normal result, so the call succeeds and is_error carries the failure.
    auto invalid = co_await tool(t, "echo");
    CO_ASSERT_OK(invalid);
    EXPECT_TRUE(invalid->is_error);
    EXPECT_NE(invalid->text.find("message"), std::string::npos);
    auto image = co_await tool(t, "get-tiny-image");
    CO_ASSERT_OK(image);
    EXPECT_NE(image->text.find("[image image/png "), std::string::npos) << image->text;
    auto structured = co_await tool(t, "get-structured-content", R"({"location":"New York"})");
    CO_ASSERT_OK(structured);
    EXPECT_TRUE(Json::parse(structured->text).contains("temperature")) << structured->text;
    auto unknown = co_await tool(t, "no-such-tool");
    // Accepts either form of refusal: a JSON-RPC error, which fails the call, or a result marked
    // as an error.
    EXPECT_TRUE(!unknown || unknown->is_error);
  });
}

TEST_F(StdioReference, GetEnvShowsTheScrubbedEnvironment) {
  config::test::ScopedEnv env;
  env.set("WORKSPACE_TOKEN", "ws-secret");
  env.set("LITELLM_API_KEY", "sk-litellm-secret");
  env.set("OPENAI_API_KEY", "sk-openai-secret");
  env.set("LLM_FALLBACK_API_KEY", "sk-fallback-secret");
  env.set("AGENT_SENTRY_DSN", "https://dsn-secret@sentry.example/1");
  std::string shown;
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(everything());
    CO_ASSERT_OK(connected);
    auto got = co_await tool(*connected->transport, "get-env");
    CO_ASSERT_OK(got);
    shown = got->text;
  });
  const Json seen = Json::parse(shown);
  EXPECT_TRUE(seen.contains("PATH"));
  for (const char* hidden :
       {"WORKSPACE_TOKEN", "LITELLM_API_KEY", "OPENAI_API_KEY", "LLM_FALLBACK_API_KEY", "AGENT_SENTRY_DSN"}) {
    EXPECT_FALSE(seen.contains(hidden)) << hidden;
  }
  // All the values set above contain this word, so searching the raw text also catches one that
  // was passed on under another name. A variable added to this test should keep to that.
  EXPECT_EQ(shown.find("secret"), std::string::npos);
}

// The limit covers the initialize exchange too, so it leaves room for node's
// start on a busy machine; the call takes far longer than the limit.
TEST_F(StdioReference, ALongRunningCallMeetsTheTimeLimit) {
  runtime::testing::run([&]() -> Task<void> {
    auto connected = co_await StdioMcpTransport::connect(everything(4s));
    CO_ASSERT_OK(connected);
    // The operation is asked to take 20 seconds against a limit of 4, so the limit is certain to
    // come first.
    auto got = co_await tool(*connected->transport, "trigger-long-running-operation", R"({"duration":20,"steps":1})");
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "MCP stdio request 'tools/call' timed out");
    // Sent right after the timeout, at about 4 seconds, and with a limit of 4 of its own, so it
    // has to be answered before the 20 seconds of the first operation are over.
    auto after = co_await tool(*connected->transport, "echo", R"({"message":"after"})");
    CO_ASSERT_OK(after);
    EXPECT_EQ(after->text, "Echo: after");
  });
}

TEST_F(StdioReference, FilesystemServerListsADirectoryItWasGiven) {
  test_support::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(dir.path() / "hello.txt") << "hi";
  runtime::testing::run([&]() -> Task<void> {
    StdioLaunch l;
    l.server = "files";
    l.command = "node";
    // The directory given at start is the same one that is listed below. The time limit stays at
    // its default of 60 seconds.
    l.args = {testing::filesystem_server(), dir.path().string()};
    auto connected = co_await StdioMcpTransport::connect(std::move(l));
    CO_ASSERT_OK(connected);
    // Built as JSON rather than pasted into a string, so that characters in the path are escaped
    // properly.
    Json a = Json::object();
    a["path"] = dir.path().string();
    auto got = co_await connected->transport->call_tool("list_directory", std::move(a), render);
    CO_ASSERT_OK(got);
    EXPECT_FALSE(got->is_error) << got->text;
    EXPECT_NE(got->text.find("hello.txt"), std::string::npos) << got->text;
  });
}

}  // namespace
}  // namespace mcp
