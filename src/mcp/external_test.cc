// Connecting a run's servers: the sorting into connected, unavailable and
// clashing servers, paging, the connection cache (reuse without a request,
// lifetime, stale connections given up), and what the logs may show.
#include "mcp/external.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "base/utf8.h"
#include "mcp/mcp_test_support.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"
#include "tests/support/temp_dir.h"

namespace mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using runtime::Task;
using testing::FakeMcpHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

McpServerConfig remote(std::string name, std::string url, uint64_t timeout_secs = 0) {
  McpServerConfig c;
  c.name = std::move(name);
  c.timeout_secs = timeout_secs;
  c.transport = RemoteTransportConfig{std::move(url), {}, std::nullopt};
  return c;
}

McpServerConfig fake_stdio(std::string name, std::map<std::string, std::string> env = {}) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport = StdioTransportConfig{"python3", {testing::fake_stdio_server()}, std::move(env)};
  return c;
}

Json id_of(const FakeRequest& r) {
  return r.message.is_object() && r.message.contains("id") ? r.message["id"] : Json();
}

std::vector<std::string> names(const std::vector<UnavailableMcpServer>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.name + ": " + u.reason);
  return out;
}

std::string field(const telemetry::LogRecord& record, std::string_view name) {
  const auto* value = telemetry::find_field(record, name);
  return value ? std::get<std::string>(value->value()) : "";
}

TEST(McpConnectServers, OutcomesAreSortedInConfigurationOrder) {
  FakeMcpHttpServer listing_fails([](const FakeRequest& r) {
    if (r.method() == "tools/list") return FakeReply::status_only(500);
    return testing::standard_reply(r, "s1");
  });
  FakeMcpHttpServer lists_nothing([](const FakeRequest& r) {
    if (r.method() == "tools/list") {
      return FakeReply::json(testing::result_message(id_of(r), Json::object({{"tools", Json::array()}})));
    }
    return testing::standard_reply(r, "s1");
  });
  FakeMcpHttpServer lists_twice([](const FakeRequest& r) {
    if (r.method() == "tools/list") {
      return FakeReply::json(testing::result_message(
          id_of(r), Json::parse(R"({"tools":[{"name":"b","description":"first"},{"name":"a"},{"name":"b"}]})")));
    }
    return testing::standard_reply(r, "s1");
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/mcp";
  const std::vector<McpServerConfig> configs = {
      remote("docs.v2", listing_fails.url()),  // fails to list: does not take the name
      remote("docs v2", lists_twice.url()),    // same key, accepted
      fake_stdio("docs-v2"),                   // same key again: clashes
      remote("café", closed),                  // cannot connect
      remote("", lists_nothing.url()),         // skipped without trace
      remote("empty", lists_nothing.url()),    // neither connected nor unavailable
  };
  telemetry::CaptureSink sink("warn");
  ConnectionCache cache;
  ExternalMcp mcp;
  runtime::testing::run([&]() -> Task<void> { mcp = co_await connect_external_mcp(configs, cache); });
  ASSERT_EQ(mcp.servers.size(), 1u);
  EXPECT_EQ(mcp.servers[0].name, "mcp_docs_v2");
  ASSERT_EQ(mcp.servers[0].tools.size(), 2u);
  EXPECT_EQ(mcp.servers[0].tools[0].name, "a");
  EXPECT_EQ(mcp.servers[0].tools[1].description, "first");
  EXPECT_EQ(mcp.server_names, std::vector<std::string>{"docs_v2"});
  EXPECT_EQ(names(mcp.unavailable),
            (std::vector<std::string>{"docs_v2: could not list its tools",
                                      "docs_v2: its name clashes with another server", "caf_: could not connect"}));
  std::vector<std::string> skill_servers;
  for (const auto& s : mcp.skill_servers) skill_servers.push_back(s.configured_name);
  EXPECT_EQ(skill_servers, (std::vector<std::string>{"docs.v2", "docs v2", "empty"}));
  EXPECT_EQ(sink.count("skipping MCP server with empty/invalid name"), 1u);
  EXPECT_EQ(sink.count("MCP ListTools failed"), 1u);
  EXPECT_EQ(sink.count("duplicate MCP tool name; keeping the first"), 1u);
  const auto clash = sink.with_message("another MCP server already uses this name after sanitizing; keeping the first");
  ASSERT_EQ(clash.size(), 1u);
  EXPECT_EQ(field(clash[0], "server"), "docs-v2");
}

// Two servers whose handshakes each wait for the other's: connected one
// after the other, the first would run into its limit.
TEST(McpConnectServers, AllServersOfARunAreConnectedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto meeting = [&](const FakeRequest& r) {
    if (r.method() == "initialize") {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    }
    return testing::standard_reply(r, "s1");
  };
  FakeMcpHttpServer one(meeting);
  FakeMcpHttpServer two(meeting);
  const std::vector<McpServerConfig> configs = {remote("one", one.url(), 3), remote("two", two.url(), 3)};
  ConnectionCache cache;
  ExternalMcp mcp;
  runtime::testing::run([&]() -> Task<void> { mcp = co_await connect_external_mcp(configs, cache); });
  EXPECT_EQ(mcp.server_names, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(mcp.unavailable.empty());
}

// How many tasks run on the loop when it is destroyed.
struct LiveTasksAtEnd {
  const runtime::detail::TaskRegistry& tasks;
  size_t& seen;
  ~LiveTasksAtEnd() { seen = tasks.live(); }
};

// The runner's form: the configurations belong to the frame of the task that
// connects them; `live_as_configs_go` is set as they are about to go.
Task<ExternalMcp> connect_owned(std::vector<McpServerConfig> configs, ConnectionCache& cache,
                                size_t& live_as_configs_go) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  LiveTasksAtEnd note{runtime::detail::registry_of(ex), live_as_configs_go};
  co_return co_await connect_external_mcp(configs, cache);
}

// Every fetch reads its configuration and the cache by reference: aborted
// while servers are still answering its handshakes, the connection passes
// the abort on only once none of its fetches is left running, so the
// configurations outlive them.
TEST(McpConnectServers, AnAbortedConnectionEndsEveryFetchBeforeItsConfigurationsGo) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  auto held = [&](const FakeRequest& r) {
    if (r.method() == "initialize") {
      std::unique_lock lock(mu);
      ++arrived;
      cv.wait_for(lock, 10s, [&] { return released; });
    }
    return testing::standard_reply(r, "s1");
  };
  FakeMcpHttpServer one(held);
  FakeMcpHttpServer two(held);
  ConnectionCache cache;
  runtime::testing::run([&]() -> Task<void> {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    const size_t running_before = runtime::detail::registry_of(ex).live();
    size_t live_as_configs_go = 0;
    std::vector<McpServerConfig> configs = {remote("one", one.url()), remote("two", two.url())};
    auto connecting = runtime::spawn(ex, connect_owned(std::move(configs), cache, live_as_configs_go));
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (arrived == 2) break;
      }
      co_await runtime::sleep_for(5ms);
    }
    connecting.abort();
    auto joined = co_await connecting.join();
    EXPECT_TRUE(joined.aborted());
    // This test's task and the one connecting, which is ending.
    EXPECT_EQ(live_as_configs_go, running_before + 1);
  });
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(McpConnectServers, ConnectionFailuresAreLoggedWithoutUserInfoOrQuery) {
  telemetry::CaptureSink sink("warn");
  const std::string port = std::to_string(testing::free_port());
  const std::vector<McpServerConfig> configs = {
      remote("secretive", "http://alice:hunter2@127.0.0.1:" + port + "/mcp?api_key=q-secret")};
  ConnectionCache cache;
  ExternalMcp mcp;
  runtime::testing::run([&]() -> Task<void> { mcp = co_await connect_external_mcp(configs, cache); });
  EXPECT_EQ(names(mcp.unavailable), std::vector<std::string>{"secretive: could not connect"});
  const auto failed = sink.with_message("failed to connect to MCP server");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "url"), "http://127.0.0.1:" + port + "/mcp");
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("q-secret"), std::string::npos) << line;
  }
}

TEST(McpListing, PagesAreFollowedUpToTheLimit) {
  struct Case {
    std::string name;
    std::function<Json(int page)> answer;  // the result of the page-th request
    size_t requests;
    std::string want;  // "<n> entries" or the error text
  };
  auto page = [](Json cursor) {
    Json r = Json::parse(R"({"tools":[{"name":"t"}]})");
    r["nextCursor"] = std::move(cursor);
    return r;
  };
  const Case cases[] = {
      {"always a cursor", [&](int n) { return page("c" + std::to_string(n)); }, 100, "100 entries"},
      {"empty cursor", [&](int) { return page(""); }, 1, "1 entries"},
      {"numeric cursor", [&](int) { return page(5); }, 1, "1 entries"},
      {"two pages", [&](int n) { return n == 1 ? page("next") : page(nullptr); }, 2, "2 entries"},
      {"null answer", [](int) { return Json(nullptr); }, 1, "tools/list missing tools array"},
      {"tools is an object", [](int) { return Json::parse(R"({"tools":{}})"); }, 1, "tools/list missing tools array"},
      {"no tools", [](int) { return Json::parse(R"({"tools":[]})"); }, 1, "0 entries"},
  };
  for (const Case& c : cases) {
    std::atomic<int> pages{0};
    FakeMcpHttpServer server([&](const FakeRequest& r) {
      if (r.method() == "tools/list") return FakeReply::json(testing::result_message(id_of(r), c.answer(++pages)));
      return testing::standard_reply(r, "s1");
    });
    telemetry::CaptureSink sink("warn");
    runtime::testing::run([&]() -> Task<void> {
      auto connected = co_await connect(remote("p", server.url()), 10s);
      CO_ASSERT_OK(connected);
      auto listed = co_await connected->first->list_all("tools/list", "tools");
      const std::string got = listed ? std::to_string(listed->size()) + " entries" : listed.error().display();
      EXPECT_EQ(got, c.want) << c.name;
    });
    std::vector<std::string> params;
    for (const auto& r : server.requests()) {
      if (r.method() == "tools/list") params.push_back(base::to_compact(r.message["params"]));
    }
    ASSERT_EQ(params.size(), c.requests) << c.name;
    EXPECT_EQ(params[0], "{}") << c.name;
    if (c.requests == 100) {
      EXPECT_EQ(params[99], R"({"cursor":"c99"})");
      const auto warned = sink.with_message("MCP list still paginating; truncated");
      ASSERT_EQ(warned.size(), 1u);
    }
  }
}

class NoRequests final : public LocalHttpMcpTransport {
 public:
  Task<base::Result<std::vector<McpToolInfo>>> list_tools() override { co_return std::vector<McpToolInfo>{}; }
  Task<base::Result<ToolCallResult>> call_tool(std::string, Json, ContentRenderer) override {
    co_return ToolCallResult{};
  }
};

TEST(McpListing, TheLocalHostsTakeNoGenericRequest) {
  const McpToolTransport local(std::make_shared<NoRequests>());
  runtime::testing::run([&]() -> Task<void> {
    auto got = co_await local.request("resources/read", Json::object());
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "MCP method resources/read is not supported on this transport");
    co_await local.settle_after_step("click", Json::object());  // returns at once
  });
}

TEST(McpSkillsListing, TheExtensionInTheInitializeResultAsksForSkills) {
  struct Case {
    const char* capabilities;
    bool asked;
  };
  const Case cases[] = {
      {R"({"extensions":{"io.modelcontextprotocol/skills":null}})", true},
      {R"({"extensions":{"io.modelcontextprotocol/skills":{}}})", true},
      {R"({"extensions":[]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    FakeMcpHttpServer server([&](const FakeRequest& r) {
      if (r.method() == "initialize") {
        Json result = Json::object();
        result["capabilities"] = Json::parse(c.capabilities);
        return FakeReply::json(testing::result_message(id_of(r), std::move(result)), "s1");
      }
      if (r.method() == "skills/list") {
        return FakeReply::json(testing::result_message(id_of(r), Json::parse(R"({"skills":[{"name":"x"}]})")));
      }
      return testing::standard_reply(r, "s1");
    });
    ConnectionCache cache;
    std::optional<FetchedServer> fetched;
    runtime::testing::run([&]() -> Task<void> { fetched = co_await fetch_server(remote("s", server.url()), cache); });
    ASSERT_TRUE(fetched) << c.capabilities;
    EXPECT_EQ(server.count("skills/list"), c.asked ? 1u : 0u) << c.capabilities;
    EXPECT_EQ(fetched->skills.has_value(), c.asked) << c.capabilities;
  }
}

// ---- the connection cache ----

TEST(McpConnectionCacheUse, ARemoteServerIsReusedWithinItsLifetimeWithoutARequest) {
  FakeMcpHttpServer server([](const FakeRequest& r) { return testing::standard_reply(r, "s1"); });
  base::ManualClock clock;
  ConnectionCache cache(clock, std::chrono::seconds(600));
  const std::vector<McpServerConfig> configs = {remote("docs", server.url())};
  telemetry::CaptureSink sink("debug");
  auto run_once = [&] {
    ExternalMcp mcp;
    runtime::testing::run([&]() -> Task<void> { mcp = co_await connect_external_mcp(configs, cache); });
    return mcp;
  };
  const ExternalMcp first = run_once();
  ASSERT_EQ(first.server_names, std::vector<std::string>{"docs"});
  const size_t after_first = server.requests().size();
  EXPECT_EQ(after_first, 3u);  // initialize, initialized, tools/list
  sink.clear();
  clock.advance(std::chrono::seconds(599));
  const ExternalMcp second = run_once();
  EXPECT_EQ(server.requests().size(), after_first);
  ASSERT_EQ(second.servers.size(), 1u);
  EXPECT_EQ(second.servers[0].transport, first.servers[0].transport);
  EXPECT_EQ(sink.count("reusing cached MCP server connection"), 1u);
  EXPECT_EQ(sink.count("MCP server connected and listed"), 0u);
  clock.advance(std::chrono::seconds(1));
  const ExternalMcp third = run_once();
  EXPECT_EQ(server.count("initialize"), 2u);
  EXPECT_NE(third.servers[0].transport, first.servers[0].transport);
}

TEST(McpConnectionCacheUse, AFailedListingIsNotCached) {
  std::atomic<bool> fail_listing{true};
  FakeMcpHttpServer server([&](const FakeRequest& r) {
    if (r.method() == "tools/list" && fail_listing) return FakeReply::status_only(500);
    return testing::standard_reply(r, "s1");
  });
  ConnectionCache cache;
  const std::vector<McpServerConfig> configs = {remote("docs", server.url())};
  for (int run = 0; run < 2; ++run) {
    runtime::testing::run([&]() -> Task<void> { co_await connect_external_mcp(configs, cache); });
  }
  EXPECT_EQ(server.count("initialize"), 2u);
  EXPECT_EQ(cache.size(), 0u);
}

// A cached connection whose session the server can no longer serve is given
// up, so the next run connects afresh instead of failing until the lifetime
// ends.
TEST(McpConnectionCacheUse, AConnectionThatStillFailsAfterRenewalLeavesTheCache) {
  struct Case {
    std::string name;
    int status;  // what every request of the first session gets once forgotten
  };
  const Case cases[] = {{"404 after renewal", 404}, {"400 for an unknown session", 400}};
  for (const Case& c : cases) {
    std::atomic<bool> forgotten{false};
    std::atomic<int> sessions{0};
    FakeMcpHttpServer server([&](const FakeRequest& r) {
      if (r.method() == "initialize") return testing::standard_reply(r, "s" + std::to_string(++sessions));
      if (forgotten && r.method() == "tools/call") return FakeReply::status_only(c.status);
      return testing::standard_reply(r, r.header("Mcp-Session-Id").value_or(""));
    });
    ConnectionCache cache;
    const std::vector<McpServerConfig> configs = {remote("docs", server.url())};
    runtime::testing::run([&]() -> Task<void> {
      ExternalMcp first = co_await connect_external_mcp(configs, cache);
      CO_ASSERT_EQ(first.servers.size(), 1u);
      forgotten = true;
      Json args = Json::object({{"text", "x"}});
      auto called = co_await first.servers[0].transport->call_tool(
          "echo", args, [](const std::vector<Json>&) { return std::string("rendered"); });
      EXPECT_FALSE(called) << c.name;
      forgotten = false;
      ExternalMcp second = co_await connect_external_mcp(configs, cache);
      CO_ASSERT_EQ(second.servers.size(), 1u);
      EXPECT_NE(second.servers[0].transport, first.servers[0].transport) << c.name;
    });
    EXPECT_EQ(server.count("tools/list"), 2u) << c.name;
  }
}

TEST(McpConnectionCacheUse, AStdioServerIsStartedByEveryRun) {
  test_support::TempDir dir;
  const std::string log = (dir.path() / "received.jsonl").string();
  ConnectionCache cache;
  const std::vector<McpServerConfig> configs = {fake_stdio("local", {{"FAKE_MCP_LOG", log}})};
  for (int run = 0; run < 2; ++run) {
    runtime::testing::run([&]() -> Task<void> {
      ExternalMcp mcp = co_await connect_external_mcp(configs, cache);
      EXPECT_EQ(mcp.server_names, std::vector<std::string>{"local"});
    });
  }
  std::ifstream in(log);
  size_t initializes = 0;
  for (std::string line; std::getline(in, line);) initializes += line.find("\"initialize\"") != std::string::npos;
  EXPECT_EQ(initializes, 2u);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace mcp
