// Mid-run compaction over a scripted run: requests grow past the threshold,
// get summarised by the scripted model and go on with the summary in place
// of the cut messages.
#include "agent/mid_run/mid_run.h"

#include <gtest/gtest.h>

#include "agent/history/budget.h"
#include "agent/history/truncate.h"
#include "llm/agent_run.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/scripted_model_server.h"

namespace agent::mid_run {
namespace {

using llm::Message;
using test_support::ModelReply;
using test_support::ScriptedModelServer;
namespace model_chunks = test_support::model_chunks;

// The tests treat one word as roughly one token. n = 0 still gives one word, as the first is
// written before the loop.
std::string words(size_t n) {
  std::string out = "the";
  for (size_t i = 1; i < n; ++i) out += " the";
  return out;
}

Message call(const std::string& id, const std::string& name, base::Json args = {{"path", "f"}}) {
  return llm::AssistantMessage{{llm::ToolCallPart{id, name, *llm::ToolArguments::of_value(args)}}};
}
Message result(const std::string& id, std::string text) {
  return llm::UserMessage{{llm::ToolResultPart{id, {llm::TextPart{std::move(text)}}}}};
}

// want is the index of the first kept message, or nullopt when no valid cut lies at start + 1 or
// later.
TEST(ChooseCut, Table) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    size_t start;
    uint64_t keep;
    std::optional<size_t> want;
  };
  // In the second case indexes 4 and 3 hold results and are skipped, 2 is the call and a valid
  // cut, and the budget of 1,000 lets the walk go on to 1, the lowest index allowed for start 0.
  // In the third, index 2 alone exceeds the budget of 10 and is still chosen; index 1 then ends
  // the loop. In the fifth, two messages with start 1 leave no index to try.
  const std::vector<Case> cases = {
      {"system, user, assistant", {llm::SystemMessage{"s"}, llm::user_text("u"), llm::assistant_text("a")}, 1, 1000, 2},
      {"a tail of results moves back to the call",
       {llm::user_text("u"), llm::assistant_text("a"), call("c1", "read"), result("c1", "r"), result("c1", "r")},
       0,
       1000,
       1},
      {"the newest valid cut is taken even over the budget",
       {llm::user_text("u"), llm::assistant_text(words(500)), llm::assistant_text(words(500))},
       0,
       10,
       2},
      {"older cuts while within the budget",
       {llm::user_text("u"), llm::assistant_text("a"), llm::assistant_text("b"), llm::assistant_text("c")},
       0,
       1000,
       1},
      {"one message after the start", {llm::user_text("u"), llm::assistant_text("a")}, 1, 1000, std::nullopt},
      {"only invalid cuts",
       {llm::user_text("u"), result("c", "r"), llm::SystemMessage{"s"}, result("c", "r")},
       0,
       1000,
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_cut(c.messages, c.start, c.keep), c.want) << c.name;
}

TEST(ApplySummary, Table) {
  const std::vector<Message> with_system = {llm::SystemMessage{"s"}, llm::user_text("u"), llm::assistant_text("a"),
                                            llm::user_text("v")};
  const Message summary_message = llm::user_text(std::string(kSummaryHeader) + "sum");
  // A count of 2 covers the system message and "u"; the system message stays and only "u" gives
  // way to the summary.
  EXPECT_EQ(
      mid_run::apply(with_system, {"sum", 2, false}),
      (std::vector<Message>{llm::SystemMessage{"s"}, summary_message, llm::assistant_text("a"), llm::user_text("v")}));
  EXPECT_EQ(mid_run::apply(with_system, {"sum", 4, false}),
            (std::vector<Message>{llm::SystemMessage{"s"}, summary_message}));
  // Three inputs leave the list as it is: an empty summary, a count that covers just the system
  // message, and a count of 5 for 4 messages.
  EXPECT_EQ(mid_run::apply(with_system, {"", 3, false}), with_system);
  EXPECT_EQ(mid_run::apply(with_system, {"sum", 1, false}), with_system);
  EXPECT_EQ(mid_run::apply(with_system, {"sum", 5, false}), with_system);
  const std::vector<Message> plain = {llm::user_text("u"), llm::assistant_text("a")};
  // Without a system message k is 0, so a count of 1 already replaces a message.
  EXPECT_EQ(mid_run::apply(plain, {"sum", 1, false}),
            (std::vector<Message>{summary_message, llm::assistant_text("a")}));
  EXPECT_EQ(mid_run::apply({}, {"sum", 0, false}), std::vector<Message>{});
}

TEST(Transcript, OneLinePerPart) {
  const std::vector<Message> messages = {
      llm::SystemMessage{"hidden"},
      llm::UserMessage{{llm::TextPart{"do it"}, llm::ImagePart{"image/png", "AA", ""}}},
      llm::AssistantMessage{{llm::ReasoningPart{"think", 0, nullptr}, llm::TextPart{"ok"},
                             llm::ToolCallPart{"c", "read", *llm::ToolArguments::of_value({{"path", "a"}})}}},
      llm::UserMessage{{llm::ToolResultPart{
          "c", {llm::TextPart{"line"}, llm::ImagePart{"image/png", "AA", ""}, llm::JsonPart{{{"k", 1}}}}}}},
      result("d", std::string(2500, 'z')),
  };
  // The system message and the reasoning part leave no line. An image reads [attachment] in a user
  // turn but [image] inside a tool result, whose parts are joined by newlines under a single
  // tool_result label. The result of 2,500 bytes goes through the truncation with its limit of
  // 2,000.
  EXPECT_EQ(transcript(messages),
            "user: do it\nuser: [attachment]\nassistant: ok\ntool_call: read({\"path\":\"a\"})\n"
            "tool_result: line\n[image]\n{\"k\":1}\ntool_result: " +
                history::truncate_tool_result(std::string(2500, 'z'), 2000) + "\n");
}

TEST(ChecklistBefore, OnlyTheNewestTodoCall) {
  auto todo = [](const char* status) {
    return call("t", "todo", {{"todos", {{{"content", "write tests"}, {"status", status}}}}});
  };
  const std::vector<Message> messages = {llm::user_text("u"), todo("pending"), llm::assistant_text("a"),
                                         todo("in_progress"), llm::assistant_text("b")};
  EXPECT_EQ(open_checklist_before(messages, 4),
            "\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n"
            "- [~] write tests");
  // The newest todo call stays verbatim: no block, and the older one is not used.
  EXPECT_EQ(open_checklist_before(messages, 3), std::nullopt);
  EXPECT_EQ(open_checklist_before(std::vector<Message>{messages[0]}, 1), std::nullopt);
}

// Runs prepare() against a scripted server with one scratchpad per test, so several send() calls
// act as successive requests of one run. The reply must be pushed before the send() that asks for
// a summary, and the server's request count tells whether a summary was asked for.
class MidRunTest : public ::testing::Test {
 protected:
  MidRunTest() {
    auto http = llm::litellm_http_client("agent", server_.base_url());
    EXPECT_TRUE(http.has_value());
    settings_.summary_model = llm::chat_model(llm::OpenAiClient{"sk-test", server_.base_url(), *http}, "run-model");
    // Gives a threshold of 8,000 tokens and a budget of 2,000 for the messages kept verbatim.
    settings_.context_window = 10000;
    settings_.threshold_pct = 80;
  }

  llm::CompletionRequest send(const std::vector<Message>& messages) {
    llm::CompletionRequest request;
    request.messages = messages;
    // prepare() takes the request, settings and rewrite by value; only the scratchpad goes by
    // reference, so what one call stores is there for the next.
    return runtime::testing::run([&]() { return prepare(request, scratchpad_, settings_, "[]", rewrite_); });
  }

  // The first user turn, then `exchanges` read calls whose results hold `tokens` words each.
  static std::vector<Message> run_messages(size_t exchanges, size_t tokens, size_t first = 0) {
    // The list holds 2 + 2 × exchanges messages, with the calls at even indexes from 2 on. A
    // longer list starts with the same messages as a shorter one, so it can stand for the same run
    // at a later point.
    std::vector<Message> out{llm::SystemMessage{"You are an agent."}, llm::user_text("Refactor the parser.")};
    for (size_t i = first; i < first + exchanges; ++i) {
      out.push_back(call("c" + std::to_string(i), "edit"));
      out.push_back(result("c" + std::to_string(i), words(tokens)));
    }
    return out;
  }

  static ModelReply summary_reply(const std::string& text) {
    return ModelReply::stream().event(model_chunks::text(text)).event(model_chunks::finish("stop")).done();
  }

  std::string prompt_of(size_t request) const {
    const auto body = server_.requests().at(request).json();
    const auto& content = body["messages"][0]["content"];
    return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
  }

  ScriptedModelServer server_;
  Settings settings_;
  llm::Scratchpad scratchpad_;
  size_t rewrites_ = 0;
  // Returns the request unchanged, so a difference between the given and the sent messages can
  // only come from the summary. The counter shows how often prepare() rewrote.
  Rewrite rewrite_ = [this](llm::CompletionRequest r, const std::string& tools_json) {
    ++rewrites_;
    EXPECT_EQ(tools_json, "[]");
    return r;
  };
  telemetry::CaptureSink logs_{"debug"};
};

TEST_F(MidRunTest, ALongRunGoesOnWithTheSummaryInPlaceOfTheCutTurns) {
  // Under the threshold (8,000 tokens): sent as it is.
  auto messages = run_messages(6, 1000);
  EXPECT_EQ(send(messages).messages, messages);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(scratchpad_.get<MidRunSummary>(), nullptr);

  // The run crosses the threshold: the older part is summarised.
  server_.push(summary_reply("  First summary.  "));
  // Three more exchanges bring the results from about 6,000 to 9,000 tokens, past the threshold of
  // 8,000, and the list to 20 messages.
  for (size_t i = 6; i < 9; ++i) {
    messages.push_back(call("c" + std::to_string(i), "edit"));
    messages.push_back(result("c" + std::to_string(i), words(1000)));
  }
  const auto sent = send(messages);
  ASSERT_EQ(server_.request_count(), 1u);
  const auto* stored = scratchpad_.get<MidRunSummary>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->summary, "First summary.");
  EXPECT_FALSE(stored->failed);
  // Comes out as 18 of 20. The call at 18 is the newest valid cut; going back to the call at 16
  // would add a second result of 1,000 words and the tokens of both calls, which is more than
  // 2,000.
  const size_t cut = stored->summarized_messages;
  // 20 % of the window (2,000 tokens) stays verbatim: the last call and its result.
  EXPECT_EQ(cut, messages.size() - 2);
  EXPECT_EQ(sent.messages, mid_run::apply(messages, *stored));
  EXPECT_EQ(sent.messages[1], llm::user_text(std::string(kSummaryHeader) + "First summary."));
  EXPECT_EQ(sent.messages.size(), 4u);

  const auto body = server_.requests()[0].json();
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 1u);
  const std::string first_prompt = prompt_of(0);
  // The first attempt has no earlier summary, so the prompt says (none) where the second one
  // carries the text of the first.
  EXPECT_NE(first_prompt.find("Previous summary (for iterative context):\n(none)\n"), std::string::npos);
  EXPECT_NE(first_prompt.find("Additional instructions: " + std::string(kInstructions)), std::string::npos);
  EXPECT_NE(first_prompt.find("---\nuser: Refactor the parser.\ntool_call: edit({\"path\":\"f\"})\n"),
            std::string::npos);
  EXPECT_EQ(first_prompt.find("hidden"), std::string::npos);
  EXPECT_EQ(logs_.count("request still over the compaction threshold after clearing; summarized its older part"), 1u);

  // The next request carries the summary again, without a new call.
  messages.push_back(llm::assistant_text("Done with that file."));
  // The stored count of 18 still fits the grown list of 21, which goes out as 5 messages: the
  // system message, the summary and the last three.
  EXPECT_EQ(send(messages).messages, mid_run::apply(messages, *scratchpad_.get<MidRunSummary>()));
  EXPECT_EQ(server_.request_count(), 1u);

  // Over again: an iterative summary from the previous cut, with the previous text.
  server_.push(summary_reply("Second summary."));
  // Eight more results on top of the one already kept give about 9,000 tokens, so the request is
  // over the threshold even with the stored summary applied.
  for (size_t i = 9; i < 17; ++i) {
    messages.push_back(call("c" + std::to_string(i), "edit"));
    messages.push_back(result("c" + std::to_string(i), words(1000)));
  }
  send(messages);
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string second_prompt = prompt_of(1);
  EXPECT_NE(second_prompt.find("(for iterative context):\nFirst summary.\n"), std::string::npos);
  // The new transcript begins at the previous cut, so the first user turn, already summarized, is
  // not sent again, while the assistant text added after that cut is.
  EXPECT_EQ(second_prompt.find("Refactor the parser."), std::string::npos);
  EXPECT_NE(second_prompt.find("assistant: Done with that file."), std::string::npos);
  EXPECT_GT(scratchpad_.get<MidRunSummary>()->summarized_messages, cut);
  EXPECT_EQ(scratchpad_.get<MidRunSummary>()->summary, "Second summary.");
}

TEST_F(MidRunTest, ThresholdEquality) {
  const auto messages = run_messages(3, 300);
  // The tools text counts towards the size as well. At 100 percent the threshold equals the
  // window, so the window alone sets the boundary here.
  const uint64_t size = history::estimate_messages_tokens(messages) + history::text_tokens("[]");
  settings_.threshold_pct = 100;
  settings_.context_window = size;
  EXPECT_EQ(send(messages).messages, messages);
  EXPECT_EQ(server_.request_count(), 0u);
  server_.push(summary_reply("S."));
  // A request exactly as large as the threshold went out as it was; with one token less of window
  // the same messages are too large and get summarized.
  settings_.context_window = size - 1;
  EXPECT_NE(send(messages).messages, messages);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(MidRunTest, OffWithoutAModelOrAWindow) {
  // Twenty results of 1,000 words are far over the fixture's threshold of 8,000, so an unchanged
  // request shows that compaction is off. The rewrite still has to run, exactly once.
  const auto messages = run_messages(20, 1000);
  for (auto change : std::vector<std::function<void()>>{[&] { settings_.context_window = 0; },
                                                        [&] { settings_.summary_model.reset(); }}) {
    change();
    rewrites_ = 0;
    EXPECT_EQ(send(messages).messages, messages);
    EXPECT_EQ(rewrites_, 1u);
    EXPECT_EQ(scratchpad_.get<MidRunSummary>(), nullptr);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MidRunTest, AFailedAttemptIsNotRepeated) {
  struct Case {
    const char* name;
    std::function<void()> script;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"model refuses", [&] { server_.push(ModelReply::error(400, R"({"error":"no"})")); }, true},
      {"blank summary", [&] { server_.push(summary_reply("   ")); }, true},
  };
  for (const Case& c : cases) {
    // A fresh scratchpad starts a new run; the failed flag of the case before would otherwise
    // block this attempt. The server's request count is not reset, so the check below compares it
    // with the count taken here.
    scratchpad_ = llm::Scratchpad{};
    logs_.clear();
    const size_t before = server_.request_count();
    c.script();
    const auto messages = run_messages(12, 1000);
    EXPECT_EQ(send(messages).messages, messages) << c.name;
    const auto* stored = scratchpad_.get<MidRunSummary>();
    ASSERT_NE(stored, nullptr) << c.name;
    EXPECT_TRUE(stored->failed) << c.name;
    // With no earlier summary the stored entry has an empty text and a count of 0, so applying it
    // to later requests changes nothing.
    EXPECT_EQ(stored->summarized_messages, 0u) << c.name;
    EXPECT_EQ(logs_.count("mid-run summary failed; request sent uncompacted"), c.logged ? 1u : 0u) << c.name;
    // Still over the threshold, but no second call in this run.
    EXPECT_EQ(send(run_messages(14, 1000)).messages, run_messages(14, 1000)) << c.name;
    // One request covers both sends: the failed call is not retried, and the flag blocks an
    // attempt on the second send.
    EXPECT_EQ(server_.request_count(), before + 1) << c.name;
  }
  // The sink was last cleared at the start of the blank case, so the first warning found here
  // belongs to that case.
  auto warned = logs_.with_message("mid-run summary failed; request sent uncompacted");
  EXPECT_NE(std::get<std::string>(telemetry::find_field(warned.at(0), "error")->value())
                .find("LLM returned an empty summary"),
            std::string::npos);
}

TEST_F(MidRunTest, NoCutStoresTheFailedFlagWithoutACall) {
  // Only the system message and one huge user message: nothing to cut.
  const std::vector<Message> messages = {llm::SystemMessage{"s"}, llm::user_text(words(9000))};
  // The system message puts start at 1, and choose_cut() looks only at indexes from 2 on, which a
  // list of two messages does not have.
  EXPECT_EQ(send(messages).messages, messages);
  ASSERT_NE(scratchpad_.get<MidRunSummary>(), nullptr);
  EXPECT_TRUE(scratchpad_.get<MidRunSummary>()->failed);
  EXPECT_EQ(server_.request_count(), 0u);
  // Finding no cut stores the flag without a warning, unlike a failed model call.
  EXPECT_EQ(logs_.count("mid-run summary failed; request sent uncompacted"), 0u);
}

// What the run's request hook does with a dispatched request.
class MidRunHook final : public llm::RunHook {
 public:
  explicit MidRunHook(Settings settings) : settings_(std::move(settings)) {}
  bool observes(llm::HookEventKind kind) const override { return kind == llm::HookEventKind::ModelRequest; }
  runtime::Task<llm::ModelRequestAnswer> on_model_request(llm::RunContext& run,
                                                          const llm::ModelRequestDispatch& d) override {
    const std::string tools_json = base::to_compact(llm::tools_json(d.request.tools));
    // The scratchpad comes from the run, so a summary made on one turn is found again on the next.
    // The rewrite hands the request back as it is, which leaves the summary as the only change.
    co_return co_await prepare(d.request, run.scratchpad, settings_, tools_json,
                               [](llm::CompletionRequest r, const std::string&) { return r; });
  }

 private:
  Settings settings_;
};

class ReadTool final : public llm::Tool {
 public:
  ReadTool() : def_("read", "reads a file", base::Json{{"type", "object"}}) {}
  const llm::ToolDefinition& definition() const override { return def_; }
  bool parallel_safe() const override { return true; }
  runtime::Task<llm::ToolOutput> call(std::string, llm::ToolCallContext) override {
    co_return llm::ToolOutput::text(words(2000));
  }

 private:
  llm::ToolDefinition def_;
};

std::string text_of(const base::Json& message) {
  const auto& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  return content.is_array() && !content.empty() ? content[0].value("text", "") : "";
}

TEST(MidRunAgentLoop, ALongScriptedRunCrossesTheThresholdAndGoesOnWithTheSummary) {
  ScriptedModelServer server;
  // Two clients with different names, so the tag header of each recorded request tells agent calls
  // from summary calls.
  auto agent_http = llm::litellm_http_client("agent", server.base_url());
  auto summary_http = llm::litellm_http_client("summary", server.base_url());
  ASSERT_TRUE(agent_http && summary_http);
  auto agent_model = llm::chat_model(llm::OpenAiClient{"sk-test", server.base_url(), *agent_http}, "run-model");
  Settings settings;
  settings.context_window = 10000;  // threshold 8,000 tokens, 2,000 kept verbatim
  settings.summary_model = llm::chat_model(llm::OpenAiClient{"sk-test", server.base_url(), *summary_http}, "run-model");

  // Each turn reads a 2,000-token file; the request of turn 4 holds four of
  // them and crosses the threshold, so the summary request comes before it.
  auto read_call = [](int turn) {
    return ModelReply::stream()
        .event(model_chunks::tool_call(0, "call_" + std::to_string(turn), "read",
                                       R"({"path":"f)" + std::to_string(turn) + R"("})"))
        .event(model_chunks::finish("tool_calls"))
        .done();
  };
  // Replies are used up in the order they are pushed, so the summary text has to sit between the
  // fourth and the fifth read call.
  for (int turn = 0; turn < 4; ++turn) server.push(read_call(turn));
  server.push(ModelReply::stream()
                  .event(model_chunks::text("Read f0 to f2; f3 is next."))
                  .event(model_chunks::finish("stop"))
                  .done());
  server.push(read_call(4));
  server.push(
      ModelReply::stream().event(model_chunks::text("All files read.")).event(model_chunks::finish("stop")).done());

  llm::AgentSpec spec;
  spec.model = agent_model;
  spec.tools.push_back(std::make_shared<ReadTool>());
  spec.hooks.push_back(std::make_shared<MidRunHook>(settings));
  // Drives the run until its final response. A run error is recorded as a test failure and the
  // loop goes on; a run that ends without a final response gives nullopt and stops the test at the
  // ASSERT below.
  auto final = runtime::testing::run([&]() -> runtime::Task<std::optional<llm::RunFinalResponse>> {
    llm::AgentRun run(spec, llm::user_text("Read every file."), {});
    while (auto item = co_await run.next()) {
      if (auto* done = std::get_if<llm::RunFinalResponse>(&*item)) co_return std::move(*done);
      if (auto* error = std::get_if<llm::RunError>(&*item)) ADD_FAILURE() << error->message;
    }
    co_return std::nullopt;
  });
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->text, "All files read.");
  // The loop's own history is whole: prompt, five calls with results, answer.
  EXPECT_EQ(final->new_messages.size(), 12u);

  const auto requests = server.requests();
  // Six agent turns and one summary request: four read calls, the summary at index 4, the fifth
  // read call and the answer.
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::string> tags;
  for (const auto& r : requests) tags.push_back(r.header("x-litellm-tags").value_or(""));
  EXPECT_EQ(tags, (std::vector<std::string>{"nivra:agent", "nivra:agent", "nivra:agent", "nivra:agent", "nivra:summary",
                                            "nivra:agent", "nivra:agent"}));
  const auto summary_prompt = text_of(requests[4].json()["messages"][0]);
  EXPECT_NE(summary_prompt.find("user: Read every file.\ntool_call: read({\"path\":\"f0\"})"), std::string::npos);
  // The last call and its result stay verbatim; everything before is the summary.
  for (size_t i : {5u, 6u}) {
    const auto messages = requests[i].json()["messages"];
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(text_of(messages[0]), std::string(kSummaryHeader) + "Read f0 to f2; f3 is next.") << i;
    EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_3") << i;
    EXPECT_EQ(messages[2]["role"], "tool") << i;
  }
  // The summary, then call_3 and the fifth read call, each with its result. About 4,000 tokens of
  // results stay under the threshold, so the last turn needs no second summary.
  EXPECT_EQ(requests[6].json()["messages"].size(), 5u);
}

}  // namespace
}  // namespace agent::mid_run
