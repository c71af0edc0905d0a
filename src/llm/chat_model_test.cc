// The chat-completions client against the scripted model server: the body a
// server receives is the written body byte for byte, whether it went out
// whole or streamed, on the first attempt and on each repeat.
#include "llm/chat_model.h"

#include <gtest/gtest.h>

#include "llm/request.h"
#include "runtime/task.h"
#include "runtime/testing.h"
#include "tests/support/scripted_model_server.h"

namespace llm {
namespace {

using runtime::Task;
using test_support::ModelReply;
using test_support::ScriptedModelServer;
namespace chunks = test_support::model_chunks;
using namespace std::chrono_literals;

ToolCallPart raw_call(std::string id, std::string text) {
  return ToolCallPart{std::move(id), "write", ToolArguments::unparsed(SharedText(std::move(text)))};
}

TEST(ChatModelBody, ServerReceivesTheWrittenBodyOnEveryAttempt) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\"\\\x7f";
  std::string big;  // well past the size from which bodies are streamed
  while (big.size() < (4u << 20)) big += "lorem \x01\"\n\\ é €😀 ";

  struct Case {
    const char* name;
    std::vector<Message> messages;
  };
  const std::vector<Case> cases = {
      {"small", {user_text("hi " + controls), AssistantMessage{{raw_call("c1", "{" + controls)}}}},
      {"large history of calls",
       {user_text("write"), AssistantMessage{{raw_call("c1", "{\"content\":\"" + big)}},
        UserMessage{{ToolResultPart{"c1", {TextPart{"refused"}}}}},
        AssistantMessage{{raw_call("c2", big + "\xff not UTF-8"), make_tool_call("c3", "read", "")}},
        UserMessage{{ToolResultPart{"c2", {TextPart{"refused"}}}, ToolResultPart{"c3", {TextPart{"ok"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelServer server;
    server.push(ModelReply::error(503, "busy"));
    server.push(ModelReply::stream().event(chunks::text("done")).event(chunks::finish("stop")).done());
    auto http = http::Client::create({.retry = http::RetryPolicy{"127.0.0.1", {503}, 2, 0.2, 1ms}});
    ASSERT_TRUE(http.has_value());
    const auto model = chat_model(OpenAiClient{std::string("sk-test"), server.base_url(), *http}, "gpt-test");
    CompletionRequest request;
    request.preamble = "You write.";
    request.messages = c.messages;
    std::vector<StreamItem> items;
    runtime::testing::run([&]() -> Task<void> {
      auto stream = model->stream(request);
      while (auto item = co_await stream->next()) items.push_back(std::move(*item));
    });
    ASSERT_FALSE(items.empty());
    EXPECT_FALSE(std::holds_alternative<CompletionError>(items.back()));

    const std::string expected = chat_body_text(request, "gpt-test");
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) {
      EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(expected.size()));
      EXPECT_EQ(r.body.size(), expected.size());
      EXPECT_TRUE(r.body == expected);  // not printed: megabytes
    }
  }
}

// The reply names the model that answered: the provider's name when it
// gives one, else the name the request went out with (the trace records it).
TEST(ChatModelReply, NamesTheModelThatAnswered) {
  struct Case {
    const char* name;
    bool provider_names_it;
    std::string request_model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"provider's name", true, "", "scripted-model"},
      {"provider omits it", false, "", "gpt-test"},
      {"provider omits it, the request names its own", false, "gpt-other", "gpt-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelServer server;
    test_support::Json text = chunks::text("hi");
    test_support::Json finish = chunks::finish("stop");
    if (!c.provider_names_it) {
      text.erase("model");
      finish.erase("model");
    }
    server.push(ModelReply::stream().event(text).event(finish).done());
    auto http = http::Client::create({});
    ASSERT_TRUE(http.has_value());
    const auto model = chat_model(OpenAiClient{std::string("sk-test"), server.base_url(), *http}, "gpt-test");
    CompletionRequest request;
    request.model = c.request_model;
    request.messages = {user_text("hi")};
    auto result = runtime::testing::run([&]() { return model->complete(request); });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->model, c.want);
  }
}

// Model calls on one loop reach the server over one connection, counted by
// the server: a stream that ends reads the body's end before its connection
// goes back to the loop's cache, also when that end comes after the reply's
// last event (which reaches the caller without waiting for it). A rest of
// the body too long to read through closes the connection instead.
TEST(ChatModelConnections, CallsOnOneLoopReuseTheConnection) {
  const auto reply = [] { return ModelReply::stream().event(chunks::text("hi")).event(chunks::finish("stop")).done(); };
  struct Case {
    const char* name;
    ModelReply first;
    size_t connections;
  };
  const std::vector<Case> cases = {
      {"body ends with the reply", reply(), 1},
      {"body ends after the reply's last event", reply().stall(), 1},
      // Held until the reply has reached the caller: a rest already in the
      // client's buffers would be read through, however long.
      {"a long rest of the body after the reply", reply().stall().send(": " + std::string(1u << 20, 'x') + "\n"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelServer server;
    server.push(c.first);
    server.push(reply());
    auto http = http::Client::create({});
    ASSERT_TRUE(http.has_value());
    const auto model = chat_model(OpenAiClient{std::string("sk-test"), server.base_url(), *http}, "gpt-test");
    CompletionRequest request;
    request.messages = {user_text("hi")};
    runtime::testing::run([&]() -> Task<void> {
      for (size_t call = 0; call < 2; ++call) {
        auto stream = model->stream(request);
        std::optional<StreamItem> last;
        while (auto item = co_await stream->next()) last = std::move(item);
        EXPECT_TRUE(last && std::holds_alternative<FinalResponse>(*last)) << "call " << call;
        // The first reply's body may still be held: it ends now (or the
        // client has hung up on it), and the loop takes that in before the
        // next call looks for a connection.
        server.release_stalls();
        EXPECT_TRUE(co_await runtime::testing::yield_until(
            [&] { return server.replies_played() + server.client_closes() > call; }, 1'000'000));
        for (int turn = 0; turn < 100; ++turn) co_await runtime::testing::yield();
      }
    });
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.connections_opened(), c.connections);
  }
}

// A kept connection the server wrote to while it sat idle is never used
// again: the next call gets its own reply on a fresh connection, and the
// call after that reuses the fresh one. Read as a reply, the stray would
// have answered the next call, and each call after it would have taken the
// answer to the one before.
TEST(ChatModelConnections, AConnectionWrittenToWhileIdleIsNotReused) {
  const auto reply = [](const std::string& text) {
    return ModelReply::stream().event(chunks::text(text)).event(chunks::finish("stop")).done();
  };
  struct Case {
    const char* name;
    std::string stray;
  };
  const std::vector<Case> cases = {
      {"a whole response", reply("stray").as_raw_response()},
      {"the start of a response", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"},
      {"one byte", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelServer server;
    server.push(reply("reply 1").then_stray(150ms, c.stray));
    server.push(reply("reply 2"));
    server.push(reply("reply 3"));
    auto http = http::Client::create({});
    ASSERT_TRUE(http.has_value());
    const auto model = chat_model(OpenAiClient{std::string("sk-test"), server.base_url(), *http}, "gpt-test");
    CompletionRequest request;
    request.messages = {user_text("hi")};
    std::vector<std::string> answers;
    runtime::testing::run([&]() -> Task<void> {
      for (size_t call = 0; call < 3; ++call) {
        auto stream = model->stream(request);
        std::optional<StreamItem> last;
        while (auto item = co_await stream->next()) last = std::move(item);
        const auto* final = last ? std::get_if<FinalResponse>(&*last) : nullptr;
        answers.push_back(final != nullptr ? final->message.text() : "<no final response>");
        // The body's end is in before the next call looks for a connection.
        EXPECT_TRUE(co_await runtime::testing::yield_until([&] { return server.replies_played() > call; }, 1'000'000));
        for (int turn = 0; turn < 100; ++turn) co_await runtime::testing::yield();
        // The connection sits idle in the cache, and the stray reaches it.
        if (call == 0) {
          EXPECT_TRUE(server.wait_for_strays(1, 10s));
        }
      }
    });
    EXPECT_EQ(answers, (std::vector<std::string>{"reply 1", "reply 2", "reply 3"}));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.connections_opened(), 2u);
  }
}

}  // namespace
}  // namespace llm
