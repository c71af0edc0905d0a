// The completion client against a scripted chat-completions endpoint on
// 127.0.0.1: wire form, assembly, retries, cancellation and the client cache.
#include "llm/litellm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/llm_key.h"
#include "runtime/task.h"
#include "runtime/testing.h"
#include "tests/support/scripted_model_server.h"

namespace llm {
namespace {

using runtime::Task;
using test_support::ModelReply;
using test_support::ScriptedModelServer;
namespace chunks = test_support::model_chunks;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-test-key-0123456789";

// Points the client at the scripted server with a known model key, and puts
// the base URL back afterwards.
class LitellmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OPENAI_BASE_URL", server_.base_url().c_str(), 1);
    ASSERT_TRUE(config::llm_key::set(kKey).has_value());
  }
  void TearDown() override { unsetenv("OPENAI_BASE_URL"); }

  std::shared_ptr<CompletionModel> model(const std::string& tag = "agent") {
    auto client = build_litellm_completions_client(tag);
    EXPECT_TRUE(client.has_value());
    return chat_model(*client, "gpt-test");
  }

  ScriptedModelServer server_;
};

CompletionRequest hello() {
  CompletionRequest r;
  r.preamble = "You are terse.";
  r.messages = {user_text("hello")};
  return r;
}

Task<std::vector<StreamItem>> drain(std::shared_ptr<CompletionModel> model, CompletionRequest request) {
  auto s = model->stream(std::move(request));
  std::vector<StreamItem> items;
  while (auto item = co_await s->next()) items.push_back(std::move(*item));
  co_return items;
}

std::vector<StreamItem> drain_blocking(std::shared_ptr<CompletionModel> model, CompletionRequest request) {
  return runtime::testing::run([&]() -> Task<std::vector<StreamItem>> { return drain(model, request); });
}

ModelReply short_reply(std::string_view text) {
  return ModelReply::stream().event(chunks::text(text)).event(chunks::finish("stop")).done();
}

TEST_F(LitellmTest, StreamedReplyWithTwoToolCallsIsAssembledExactly) {
  server_.push(ModelReply::stream()
                   .event(chunks::reasoning("Need two files."))
                   .event(chunks::text("Reading "))
                   .event(chunks::text("both."))
                   .event(chunks::tool_call(0, "call_1", "read", R"({"pa)"))
                   .event(chunks::tool_call(1, "call_2", "read", ""))
                   .event(chunks::tool_call(0, "", "", R"(th": "src/a.cc"})"))
                   .event(chunks::tool_call(1, "", "", R"({"path": "src/)"))
                   .event(chunks::tool_call(1, "", "", R"(b.cc", "limit": 40})"))
                   .event(chunks::finish("tool_calls"))
                   .event(chunks::usage({{"prompt_tokens", 1500},
                                         {"completion_tokens", 80},
                                         {"total_tokens", 1580},
                                         {"prompt_tokens_details", {{"cached_tokens", 1024}}},
                                         {"completion_tokens_details", {{"reasoning_tokens", 12}}}}))
                   .done());
  CompletionRequest request = hello();
  request.tools = {ToolDefinition{"read", "Reads a file.", base::Json{{"type", "object"}}}};
  const auto items = drain_blocking(model(), request);

  ASSERT_FALSE(items.empty());
  const auto* final_item = std::get_if<FinalResponse>(&items.back());
  ASSERT_NE(final_item, nullptr);
  const ToolCallPart a = make_tool_call("call_1", "read", R"({"path": "src/a.cc"})");
  const ToolCallPart b = make_tool_call("call_2", "read", R"({"path": "src/b.cc", "limit": 40})");
  EXPECT_EQ(final_item->message,
            (AssistantMessage{{ReasoningPart{"Need two files.", 0, nullptr}, TextPart{"Reading both."}, a, b}}));
  EXPECT_EQ(final_item->usage, (Usage{1500, 80, 1024, 0, 12}));
  EXPECT_EQ(final_item->model, "scripted-model");

  std::vector<ToolCallPart> completed;
  std::string arguments_of_second;
  for (const auto& item : items) {
    if (const auto* c = std::get_if<ToolCallComplete>(&item)) completed.push_back(c->call);
    if (const auto* d = std::get_if<ToolCallChunk>(&item); d && d->index == 1) arguments_of_second += d->arguments;
  }
  EXPECT_EQ(completed, (std::vector<ToolCallPart>{a, b}));
  EXPECT_EQ(arguments_of_second, R"({"path": "src/b.cc", "limit": 40})");

  ASSERT_EQ(server_.request_count(), 1u);
  const auto sent = server_.requests()[0];
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.header("content-type").value_or(""), "application/json");
  const auto body = sent.json();
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (test_support::Json{{"include_usage", true}}));
  EXPECT_EQ(body["messages"][0], (test_support::Json{{"role", "system"}, {"content", "You are terse."}}));
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read");
}

TEST_F(LitellmTest, TwoServiceUnavailableThenSuccessRetriesTwice) {
  server_.push(ModelReply::error(503, "busy"));
  server_.push(ModelReply::error(503, "busy"));
  server_.push(short_reply("ok"));
  const auto items = drain_blocking(model("summary"), hello());
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(std::holds_alternative<FinalResponse>(items.back()));
  EXPECT_EQ(std::get<FinalResponse>(items.back()).message.text(), "ok");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-litellm-tags").value_or(""), "nivra:summary");
    EXPECT_EQ(r.header("authorization").value_or(""), std::string("Bearer ") + kKey);
  }
}

TEST_F(LitellmTest, OnlyTransientStatusesAreRetried) {
  struct Case {
    int status;
    bool retried;
  };
  const std::vector<Case> cases = {{408, true},  {500, true},  {502, true},  {503, true},  {504, true}, {529, true},
                                   {400, false}, {401, false}, {404, false}, {429, false}, {501, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedModelServer server;  // a base URL of its own: a fresh client and budget
    setenv("OPENAI_BASE_URL", server.base_url().c_str(), 1);
    server.push(ModelReply::error(c.status, R"({"error":{"message":"scripted"}})"));
    server.push(short_reply("ok"));
    const auto items = drain_blocking(model(), hello());
    ASSERT_EQ(items.size(), c.retried ? 2u : 1u);  // text and final, or the error
    EXPECT_EQ(server.request_count(), c.retried ? 2u : 1u);
    if (!c.retried) {
      const auto* error = std::get_if<CompletionError>(&items[0]);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->status, c.status);
      EXPECT_EQ(error->body, R"({"error":{"message":"scripted"}})");
      EXPECT_THAT(error->message, HasSubstr("status " + std::to_string(c.status)));
    }
  }
}

TEST_F(LitellmTest, RetriesAtMostTwice) {
  for (int i = 0; i < 4; ++i) server_.push(ModelReply::error(502, "bad gateway"));
  const auto items = drain_blocking(model(), hello());
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<CompletionError>(items[0]));
  EXPECT_EQ(std::get<CompletionError>(items[0]).status, 502);
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(LitellmTest, FailureAfterTheFirstByteIsAStreamErrorNotARetry) {
  server_.push(ModelReply::stream().event(chunks::text("Hel")).cut());
  server_.push(short_reply("never asked for"));
  const auto items = drain_blocking(model(), hello());
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<TextChunk>(items[0]));
  EXPECT_EQ(std::get<TextChunk>(items[0]).text, "Hel");
  ASSERT_TRUE(std::holds_alternative<CompletionError>(items[1]));
  EXPECT_THAT(std::get<CompletionError>(items[1]).message, HasSubstr("connection closed"));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(LitellmTest, InStreamErrorObjectIsAnErrorItem) {
  server_.push(ModelReply::stream()
                   .event(chunks::text("a"))
                   .event({{"error", {{"message", "upstream overloaded"}, {"code", 529}}}})
                   .done());
  const auto items = drain_blocking(model(), hello());
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<CompletionError>(items[1]));
  EXPECT_EQ(std::get<CompletionError>(items[1]).message,
            "model stream returned an error (code 529): upstream overloaded");
  EXPECT_EQ(server_.request_count(), 1u);
}

Task<void> pull_until_cancelled(std::shared_ptr<CompletionModel> model, std::shared_ptr<int> items_seen) {
  auto s = model->stream(hello());
  while (auto item = co_await s->next()) ++*items_seen;
}

TEST_F(LitellmTest, CancellingAStreamMidwayClosesTheConnection) {
  server_.push(ModelReply::stream().event(chunks::text("partial")).stall_with_heartbeat());
  auto m = model();
  runtime::testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto seen = std::make_shared<int>(0);
    auto puller = runtime::spawn(ex, pull_until_cancelled(m, seen));
    EXPECT_TRUE(co_await runtime::testing::yield_until([&] { return *seen >= 1; }, 1'000'000));
    puller.abort();
    EXPECT_TRUE((co_await puller.join()).aborted());
    // Blocks the loop: the abort itself must have closed the connection.
    EXPECT_TRUE(server_.wait_for_client_closes(1, 5s));
  });
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(LitellmTest, RejectionCarriesStatusAndBodyWithoutTheKey) {
  server_.push(ModelReply::error(
      401, std::string(R"({"error":{"message":"Authentication Error, Invalid API key )") + kKey + R"("}})"));
  auto m = model();
  auto result = runtime::testing::run([&]() -> Task<CompletionResult> { return m->complete(hello()); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 401);
  EXPECT_EQ(result.error().body, R"({"error":{"message":"Authentication Error, Invalid API key [redacted]"}})");
  EXPECT_THAT(result.error().message, HasSubstr("status 401"));
  EXPECT_THAT(result.error().message, HasSubstr("Invalid API key [redacted]"));
  EXPECT_THAT(result.error().message, Not(HasSubstr(kKey)));
  EXPECT_THAT(result.error().message, Not(HasSubstr("Bearer")));
}

TEST_F(LitellmTest, CompleteReturnsTheWholeReply) {
  server_.push(short_reply("done"));
  auto m = model();
  auto result = runtime::testing::run([&]() -> Task<CompletionResult> { return m->complete(hello()); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message.text(), "done");
  EXPECT_EQ(result->finish_reason, "stop");
}

TEST_F(LitellmTest, OneHttpClientPerTagAndBase) {
  const std::string base = server_.base_url();
  auto agent = litellm_http_client("agent", base);
  auto again = litellm_http_client("agent", base);
  auto summary = litellm_http_client("summary", base);
  auto elsewhere = litellm_http_client("agent", base + "/");
  ASSERT_TRUE(agent && again && summary && elsewhere);
  EXPECT_EQ(agent->get(), again->get());
  EXPECT_NE(agent->get(), summary->get());
  EXPECT_NE(agent->get(), elsewhere->get());

  // The key the host sets is read anew for every completions client; the
  // HTTP client is not.
  ASSERT_TRUE(config::llm_key::set("first").has_value());
  auto one = build_litellm_completions_client("agent");
  ASSERT_TRUE(config::llm_key::set("  second ").has_value());
  auto two = build_litellm_completions_client("agent");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->api_key.value_or(""), "first");
  EXPECT_EQ(two->api_key.value_or(""), "second");
  EXPECT_EQ(one->http.get(), agent->get());
  EXPECT_EQ(two->http.get(), agent->get());
}

TEST_F(LitellmTest, AClientRecordsItsKeysGenerationAndItsFailuresCarryIt) {
  server_.push(ModelReply::error(401, R"({"error":{"message":"invalid api key"}})"));
  const auto k3 = config::llm_key::set("k3");
  ASSERT_TRUE(k3.has_value());
  auto client = build_litellm_completions_client("agent");
  // A newer key later does not change what this client's requests carry.
  const auto k4 = config::llm_key::set("k4");
  ASSERT_TRUE(k4.has_value());
  EXPECT_EQ(*k4, *k3 + 1);
  EXPECT_EQ(build_litellm_completions_client("agent")->key_generation, *k4);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->api_key.value_or(""), "k3");
  EXPECT_EQ(client->key_generation, *k3);
  client->base_url = server_.base_url();
  const auto items = drain_blocking(chat_model(*client, "gpt-test"), hello());
  ASSERT_FALSE(items.empty());
  const auto* error = std::get_if<CompletionError>(&items.back());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 401);
  EXPECT_EQ(error->key_generation, *k3);
  EXPECT_EQ(server_.requests()[0].header("authorization").value_or(""), "Bearer k3");
}

TEST_F(LitellmTest, TagThatIsNoHeaderValueIsRefused) {
  auto bad = litellm_http_client("run\nx", server_.base_url());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "http client: invalid value for header x-litellm-tags");
  EXPECT_TRUE(litellm_http_client("with\ttab", server_.base_url()).has_value());
  EXPECT_FALSE(build_litellm_completions_client(std::string("del\x7f", 4)).has_value());
}

TEST_F(LitellmTest, NoAuthorizationWithoutAKey) {
  server_.push(short_reply("a"));
  server_.push(short_reply("b"));
  // The key the process starts with may be empty (a variable set but empty).
  for (const std::optional<std::string>& key : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto client = build_litellm_completions_client("agent");
    ASSERT_TRUE(client);
    client->api_key = key;
    (void)drain_blocking(chat_model(*client, "gpt-test"), hello());
  }
  ASSERT_EQ(server_.request_count(), 2u);
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.header("authorization").has_value());
}

TEST(LitellmSettings, BaseUrlFromTheEnvironment) {
  unsetenv("OPENAI_BASE_URL");
  EXPECT_EQ(openai_base_url(), "http://localhost:4000/v1");
  setenv("OPENAI_BASE_URL", "", 1);
  EXPECT_EQ(openai_base_url(), "");  // used unchanged; requests then fail
  setenv("OPENAI_BASE_URL", "http://proxy:4000/v1\xff", 1);
  EXPECT_EQ(openai_base_url(), "http://localhost:4000/v1");
  setenv("OPENAI_BASE_URL", "https://llm.example.com/v1", 1);
  EXPECT_EQ(openai_base_url(), "https://llm.example.com/v1");
  unsetenv("OPENAI_BASE_URL");
}

TEST(LitellmSettings, RetryPolicyOfABase) {
  const auto policy = llm_retry_policy("http://localhost:4000/v1");
  EXPECT_EQ(policy.host, "localhost");
  EXPECT_EQ(policy.retry_statuses, (std::vector<int>{408, 500, 502, 503, 504, 529}));
  EXPECT_EQ(policy.max_retries, 2u);
  EXPECT_DOUBLE_EQ(policy.budget_ratio, 0.2);
  EXPECT_EQ(llm_retry_policy("not a url").host, "");
}

TEST(Redaction, KeyAndBearerTokens) {
  EXPECT_EQ(redact_credentials("key=abc123 and abc123", std::string("abc123")), "key=[redacted] and [redacted]");
  EXPECT_EQ(redact_credentials("Authorization: Bearer tok.en-1/2= end", std::nullopt),
            "Authorization: Bearer [redacted] end");
  EXPECT_EQ(redact_credentials("no secrets", std::string()), "no secrets");
}

}  // namespace
}  // namespace llm
