// The MCP client's pure pieces: messages and answers, listed tools, tool
// results, event-stream answers, request headers, cache keys, tool
// de-duplication and the connection cache's lifetime.
#include <gtest/gtest.h>

#include "mcp/external.h"
#include "mcp/protocol.h"
#include "mcp/remote_transport.h"
#include "mcp/tool_info.h"
#include "mcp/tool_result.h"
#include "telemetry/capture_sink.h"

namespace mcp {
namespace {

using base::Json;

Json J(std::string_view text) { return Json::parse(text); }

std::string texts_only(const std::vector<Json>& items) {
  std::string out;
  for (const auto& item : items) {
    if (item.is_object() && item.contains("text") && item["text"].is_string()) {
      if (!out.empty()) out += "\n";
      out += item["text"].get<std::string>();
    }
  }
  return out;
}

TEST(McpMessages, RequestsNotificationsAndRepliesKeepTheirMemberOrder) {
  EXPECT_EQ(base::to_compact(request_message(3, "tools/list", Json::object())),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})");
  EXPECT_EQ(base::to_compact(notification_message("notifications/initialized", Json::object())),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(base::to_compact(initialize_params("2024-11-05")),
            R"({"protocolVersion":"2024-11-05","capabilities":{"extensions":{"io.modelcontextprotocol/skills":{}}},)"
            R"("clientInfo":{"name":"nivra-vostrel","version":"0.1.0"}})");
  EXPECT_EQ(base::to_compact(server_request_reply("ping", Json(7))), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(base::to_compact(server_request_reply("tools/list", Json("x"))),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(base::to_compact(server_request_reply("Ping", Json(nullptr))),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(McpMessages, AnswersGiveTheirResultOrTheServersErrorText) {
  struct Case {
    const char* answer;
    bool ok;
    const char* want;  // the result's JSON, or the error text
  };
  const Case cases[] = {
      {R"({"id":3,"result":null})", true, "null"},
      {R"({"id":3,"result":{"a":1}})", true, R"({"a":1})"},
      {R"({"id":3,"error":null})", false, "MCP error"},
      {R"({"id":3,"error":{"code":1,"message":"boom"}})", false, "boom"},
      {R"({"id":3,"error":{"code":1,"message":5}})", false, "MCP error"},
      {R"({"id":3,"error":"text"})", false, "MCP error"},
      {R"({"id":3,"result":{},"error":{"message":"both"}})", false, "both"},
      {R"({"id":3})", false, "missing"},
  };
  for (const Case& c : cases) {
    auto r = answer_result(J(c.answer), "missing");
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? base::to_compact(*r) : r.error().display(), c.want) << c.answer;
  }
}

TEST(McpMessages, OnlyIntegerIdsThatFitSixtyFourBitsPairAnAnswer) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {R"({"id":3})", 3},
      {R"({"id":-4})", -4},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":"3"})", std::nullopt},
      {R"({"id":3.0})", std::nullopt},
      {R"({"id":3e0})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(answer_id(J(text)), want) << text;
}

TEST(McpMessages, MessagesNestedDeeperThanTheBoundAreRefused) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_message(nested(kMaxMessageNesting)));
  EXPECT_FALSE(parse_message(nested(kMaxMessageNesting + 1)));
  EXPECT_FALSE(parse_message(R"({"a":)" + nested(kMaxMessageNesting) + "}"));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parse_message(R"({"a":")" + std::string(1000, '[') + R"(\"[[["})"));
  EXPECT_FALSE(parse_message("{nope"));
}

TEST(McpToolList, EntriesAreReadOrSkippedByTheirMembers) {
  const std::vector<Json> entries = {
      J(R"("a string")"),
      J(R"({})"),
      J(R"({"name":5})"),
      J(R"({"name":""})"),
      J(R"({"name":"d","description":7})"),
      J(R"({"name":"n","inputSchema":null,"outputSchema":null})"),
      J(R"({"name":"full","description":"does","inputSchema":{"type":"object"},"outputSchema":{"x":1},"other":2})"),
  };
  const auto tools = parse_tools_list(entries);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].name, "");
  EXPECT_EQ(base::to_compact(tools[0].input_schema), R"({"type":"object","properties":{}})");
  EXPECT_FALSE(tools[0].output_schema);
  EXPECT_EQ(tools[1].description, "");
  EXPECT_TRUE(tools[2].input_schema.is_null());
  ASSERT_TRUE(tools[2].output_schema);
  EXPECT_TRUE(tools[2].output_schema->is_null());
  EXPECT_EQ(tools[3].description, "does");
  EXPECT_EQ(base::to_compact(*tools[3].output_schema), R"({"x":1})");
  EXPECT_TRUE(parse_tools_list({}).empty());
}

TEST(McpToolResult, ContentTextOrTheWholeResultAsJson) {
  struct Case {
    const char* result;
    const char* text;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"done"}]})", "done", false},
      {R"({"content":[{"type":"text","text":"done"}],"isError":true})", "done", true},
      {R"({"content":[],"structuredContent":{"a":1}})", R"({"content":[],"structuredContent":{"a":1}})", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"x"}}]})",
       R"({"content":[{"type":"resource","resource":{"uri":"x"}}]})", false},
      {R"({"isError":true})", R"({"isError":true})", true},
      {R"({"content":[{"type":"text","text":"t"}],"isError":"true"})", "t", false},
      {R"({"content":"not an array"})", R"({"content":"not an array"})", false},
      {"null", "null", false},
      {"42", "42", false},
      {R"("text")", R"("text")", false},
  };
  for (const Case& c : cases) {
    const ToolCallResult r = parse_tool_call_result(J(c.result), texts_only);
    EXPECT_EQ(r.text, c.text) << c.result;
    EXPECT_EQ(r.is_error, c.is_error) << c.result;
  }
}

TEST(McpEventStream, TheAnswerIsTheEventThatCarriesTheRequestsId) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string want;  // the answer's result JSON, or the error text
  };
  const std::string missing = "MCP remote SSE response missing result";
  const Case cases[] = {
      {"notification first", "data: {\"method\":\"notifications/progress\"}\n\ndata: {\"id\":5,\"result\":1}\n\n", true,
       "1"},
      {"split over data lines", "data: {\"id\":5,\ndata: \"result\":2}\n\n", true, "2"},
      {"no space and many spaces", "data:{\"id\":5,\"result\":3}\n\n", true, "3"},
      {"several spaces", "data:    {\"id\":5,\"result\":4}\r\n\r\n", true, "4"},
      {"no trailing blank line", "event: message\ndata: {\"id\":5,\"result\":5}", true, "5"},
      {"priming and keep-alive comments",
       "id: e1\nretry: 500\ndata: \n\n: keep-alive\n\n: ping\ndata: {\"id\":5,\"result\":6}\n\n", true, "6"},
      {"another request's answer is skipped",
       "data: {\"id\":4,\"result\":\"theirs\"}\n\ndata: {\"id\":5,\"result\":\"ours\"}\n\n", true, "\"ours\""},
      {"a string id is not ours", "data: {\"id\":\"5\",\"result\":1}\n\n", false, missing},
      {"only notifications", "data: {\"method\":\"x\"}\n\n", false, missing},
      {"invalid json and arrays", "data: {nope\n\ndata: [1]\n\n", false, missing},
      {"an error answer is the answer", "data: {\"id\":5,\"error\":{\"message\":\"bad\"}}\n\n", true,
       "{\"message\":\"bad\"}"},
  };
  for (const Case& c : cases) {
    auto answer = parse_sse_response(c.body, 5);
    ASSERT_EQ(answer.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(answer.error().display(), c.want) << c.name;
      continue;
    }
    const Json& got = answer->contains("result") ? (*answer)["result"] : (*answer)["error"];
    EXPECT_EQ(base::to_compact(got), c.want) << c.name;
  }
}

TEST(McpRemoteHeaders, DefaultsThenConfiguredHeadersWhichMustStillCarryWhatTheTransportNeeds) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> configured;
    http::Headers want;
    std::vector<std::string> replaced;
  };
  const http::Header ct{"Content-Type", "application/json"};
  const http::Header accept{"Accept", "application/json, text/event-stream"};
  const Case cases[] = {
      {"none", {}, {ct, accept}, {}},
      {"extra", {{"X-Key", "v"}}, {ct, accept, {"X-Key", "v"}}, {}},
      {"lower-case accept that carries both replaces the default",
       {{"accept", "text/event-stream, application/json;q=0.9"}},
       {ct, {"accept", "text/event-stream, application/json;q=0.9"}},
       {}},
      {"accept without event streams keeps the default", {{"Accept", "application/json"}}, {ct, accept}, {"Accept"}},
      {"content type with a charset",
       {{"content-type", "Application/JSON; charset=utf-8"}},
       {accept, {"content-type", "Application/JSON; charset=utf-8"}},
       {}},
      {"content type of another kind keeps the default",
       {{"Content-Type", "text/plain"}},
       {ct, accept},
       {"Content-Type"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> replaced;
    auto headers = remote_headers(c.configured, &replaced);
    ASSERT_TRUE(headers) << c.name;
    EXPECT_EQ(*headers, c.want) << c.name;
    EXPECT_EQ(replaced, c.replaced) << c.name;
  }
  auto bad_name = remote_headers({{"Bad Name", "v"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().display(), "invalid MCP header name 'Bad Name': not a valid HTTP header name");
  auto bad_value = remote_headers({{"X-Key", "secret\nInjected: 1"}});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().display(), "invalid MCP header value for 'X-Key': contains a control character");
  EXPECT_TRUE(remote_headers({{"X-Key", "tab\tand \xc3\xa9"}}));
  EXPECT_FALSE(remote_headers({{"X-Key", std::string("del\x7f")}}));
}

TEST(McpRemoteHeaders, PlainHttpOffLoopbackIsTold) {
  const std::pair<const char*, bool> cases[] = {
      {"http://mcp.example.com/mcp", true},
      {"HTTP://10.0.0.2:8080/mcp", true},
      {"https://mcp.example.com/mcp", false},
      {"http://127.0.0.1:3001/mcp", false},
      {"http://127.8.9.1/mcp", false},
      {"http://localhost/mcp", false},
      {"http://[::1]:9/mcp", false},
      {"http://127.0.0.1.evil.example/mcp", true},
      {"http://[::ffff:127.0.0.1]:9/mcp", false},
      {"http://[0:0:0:0:0:0:0:1]/mcp", false},
      {"http://[::ffff:10.0.0.2]/mcp", true},
      {"http://[fe80::1]/mcp", true},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_plain_http_off_loopback(url), want) << url;
}

McpServerConfig remote(std::string name, std::map<std::string, std::string> headers, uint64_t timeout = 0) {
  McpServerConfig c;
  c.name = std::move(name);
  c.timeout_secs = timeout;
  c.transport = RemoteTransportConfig{"https://m.example/mcp", std::move(headers), std::nullopt};
  return c;
}

TEST(McpCacheKey, NameUrlSortedHeadersAndTheConfiguredTimeout) {
  EXPECT_EQ(remote_cache_key(remote("my srv", {{"b", "2"}, {"a", "é"}})),
            R"(["my srv","https://m.example/mcp",{"a":"é","b":"2"},0])");
  EXPECT_EQ(remote_cache_key(remote("x", {{"X-Key", "1"}})), remote_cache_key(remote("x", {{"X-Key", "1"}})));
  EXPECT_NE(remote_cache_key(remote("x", {{"X-Key", "1"}})), remote_cache_key(remote("x", {{"x-key", "1"}})));
  EXPECT_NE(remote_cache_key(remote("x", {}, 0)), remote_cache_key(remote("x", {}, 5)));
  McpServerConfig stdio;
  stdio.name = "s";
  stdio.transport = StdioTransportConfig{"cmd", {}, {}};
  EXPECT_FALSE(remote_cache_key(stdio));
}

TEST(McpToolDedupe, SortedByBytesAndTheFirstListedOfANameKept) {
  telemetry::CaptureSink sink("warn");
  std::vector<McpToolInfo> tools = {
      {"b", "first b", Json(), {}}, {"a", "", Json(), {}}, {"b", "second b", Json(), {}}, {"B", "", Json(), {}}};
  dedupe_tools(tools);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "B");
  EXPECT_EQ(tools[1].name, "a");
  EXPECT_EQ(tools[2].description, "first b");
  const auto warned = sink.with_message("duplicate MCP tool name; keeping the first");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(std::get<std::string>(telemetry::find_field(warned[0], "tool")->value()), "b");
}

CachedServer cached_server() {
  auto stdio_less = std::make_shared<const McpToolTransport>(std::shared_ptr<LocalHttpMcpTransport>());
  return CachedServer{{}, std::nullopt, Json::object(), stdio_less};
}

TEST(McpConnectionCache, AnEntryServesLookupsYoungerThanItsLifetime) {
  base::ManualClock clock;
  ConnectionCache cache(clock, std::chrono::seconds(600));
  cache.store("k", cached_server());
  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(cache.find("k"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.find("k"));
  EXPECT_EQ(cache.size(), 1u);  // an expired entry stays until a store
  cache.store("other", cached_server());
  EXPECT_EQ(cache.size(), 1u);

  ConnectionCache one_second(clock, std::chrono::seconds(1));
  one_second.store("k", cached_server());
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(one_second.find("k"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(one_second.find("k"));
}

}  // namespace
}  // namespace mcp
