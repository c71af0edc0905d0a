/*
 * Tests how requests are prepared and how changes in their prefix are noticed. The first tests pin
 * the probe's hashes and its log lines, the next ones the state that wrapper copies, sub-agent
 * wrappers and hooks share or renew. The remaining tests send requests through a hook, which
 * rewrites them and then shows them to the probe, using a scripted model or a scripted server in
 * place of a real one. Shared state outlives a single hook, so several checks depend on the order
 * of the requests.
 */
#include "agent/vision/vision_model.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/mid_run/mid_run.h"
#include "base/siphash.h"
#include "llm/agent_run.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/scripted_completion_model.h"
#include "tests/support/scripted_model_server.h"

namespace agent::vision {
namespace {

// Expected values from CPython's own SipHash-1-3 (PYTHONHASHSEED=0 zeroes
// its key): hash(b) & (2**64 - 1).
TEST(PrefixProbeTest, FingerprintsAreSipHash13OverCompactJsonAndFF) {
  // Known answers for three input shapes: less than one 8-byte word, two full words plus one byte
  // (17 characters), and the single byte 0xff.
  EXPECT_EQ(base::siphash13("abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(base::siphash13("0123456789abcdef0"), 0xf738bb4f30801228ULL);
  EXPECT_EQ(base::siphash13("\xff"), 0x30406ea523c53defULL);

  llm::CompletionRequest req;
  req.tools.push_back(llm::ToolDefinition{"read", "Reads a file.", base::Json::parse(R"({"type":"object"})")});
  req.messages.push_back(llm::user_text("hi"));
  req.preamble = "not fingerprinted";
  // One entry for the tool list, then one per message, so this request gives two. The preamble
  // adds none.
  EXPECT_EQ(llm::PrefixProbe::fingerprint(req), (std::vector<uint64_t>{0x6991dcb479b30977ULL, 0xa64264ec3ff6aa61ULL}));
  EXPECT_EQ(llm::PrefixProbe::hash_json(base::Json::array()), 0x7904dd65836c8ff4ULL);
}

// The tools' entry is written from each definition's own text, made once:
// it stays the hash of the list's compact JSON, and a list the strict
// writer refuses (a text that is not UTF-8) hashes as the empty text.
TEST(PrefixProbeTest, TheToolEntryIsTheHashOfTheListsJson) {
  const llm::ToolDefinition read{"read", "Reads a file.", base::Json::parse(R"({"type":"object"})")};
  // Holds what a JSON writer must escape or carry through: quotes, a line break, a control
  // character, a tab and text beyond ASCII. A difference in escaping between the two ways of
  // writing the list would change the hash.
  const llm::ToolDefinition quoted{"say \"é\"", "line\nbreak \x01 😀",
                                   base::Json{{"type", "object"}, {"properties", {{"q", {{"enum", {"a\tb", 1}}}}}}}};
  // The byte 0xff cannot occur in UTF-8, and the 0xc3 in the next definition is a lead byte
  // without its continuation. One sits in the description and the other in the schema, so both
  // places are checked for refusal.
  const llm::ToolDefinition bad_text{"grep", "not \xff UTF-8", base::Json::object()};
  const llm::ToolDefinition bad_schema{"list", "", base::Json{{"enum", {"\xc3"}}}};
  // Lengths from none to three, with a repeated definition, cover the brackets and commas between
  // entries; the last two lists are the refused ones.
  const std::vector<std::vector<llm::ToolDefinition>> lists = {
      {}, {read}, {read, quoted}, {quoted, read, quoted}, {read, bad_text}, {bad_schema}};
  for (const auto& tools : lists) {
    llm::CompletionRequest req;
    req.tools = tools;
    // The tools' entry comes first, also when the list is empty.
    const uint64_t entry = llm::PrefixProbe::fingerprint(req).front();
    EXPECT_EQ(entry, llm::PrefixProbe::hash_json(llm::tools_json(tools))) << tools.size();
  }
  llm::CompletionRequest refused;
  refused.tools = {read, bad_text};
  // Pins the refused case to a fixed value, since the loop above would also pass if both sides
  // changed together.
  EXPECT_EQ(llm::PrefixProbe::fingerprint(refused).front(), base::siphash13("\xff"));
}

TEST(PrefixProbeTest, LogsWhereTheRequestPrefixChanged) {
  const llm::ToolDefinition read{"read", "", base::Json::object()};
  // Passing false drops the tool but keeps the messages, so only the first entry of the
  // fingerprint changes.
  auto request = [&](std::vector<llm::Message> messages, bool with_tool = true) {
    llm::CompletionRequest r;
    if (with_tool) r.tools.push_back(read);
    r.messages = std::move(messages);
    return r;
  };
  const llm::Message sys = llm::SystemMessage{"rules"};
  const llm::Message a = llm::user_text("a");
  const llm::Message b = llm::assistant_text("b");
  const llm::Message c = llm::user_text("c");
  struct Case {
    const char* name;
    llm::CompletionRequest previous;
    llm::CompletionRequest next;
    std::string line;  // empty: the request extends the previous one
    // For an extension, the number of messages added; for a change, the previous and the new
    // length. Lengths include the tools' entry, so {sys, a} counts 3 even without a tool.
    std::string detail;
  };
  const Case cases[] = {
      {"the same request", request({sys, a}), request({sys, a}), "", "0"},
      {"two messages added", request({sys, a}), request({sys, a, b, c}), "", "2"},
      {"a changed tool list", request({sys, a}), request({sys, a}, false), "tools", "3 3"},
      {"the first message after the system one replaced", request({sys, a, b}), request({sys, c, b}), "message 1",
       "4 4"},
      {"no system message and the first replaced", request({a, b}), request({c, b}), "message 0", "3 3"},
      {"a shorter request matching the start", request({sys, a, b}), request({sys, a}), "message 2", "4 3"},
  };
  // A new probe for each row, since the first request it sees has nothing to be compared with and
  // the second is the one under test.
  for (const Case& c_ : cases) {
    llm::PrefixProbe probe;
    telemetry::CaptureSink logs;
    probe.observe(c_.previous);
    EXPECT_TRUE(logs.records().empty()) << "the first request logs nothing";
    probe.observe(c_.next);
    auto extends = logs.with_message("request extends the previous one");
    auto changed = logs.with_message("prompt prefix changed since the previous request (cache miss from here)");
    if (c_.line.empty()) {
      // Going from {sys, a} to {sys, a, b, c} takes the length from 3 to 5, so 2 is logged as
      // appended.
      ASSERT_EQ(extends.size(), 1u) << c_.name;
      EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(extends[0], "appended")->value()), std::stoull(c_.detail))
          << c_.name;
    } else {
      ASSERT_EQ(changed.size(), 1u) << c_.name;
      // Messages are numbered from 0 with the system message included. A shorter request counts as
      // a change too: {sys, a} after {sys, a, b} diverges at message 2, the first one that is
      // gone.
      EXPECT_EQ(std::get<std::string>(telemetry::find_field(changed[0], "diverged_at")->value()), c_.line) << c_.name;
      const std::string lens =
          std::to_string(std::get<uint64_t>(telemetry::find_field(changed[0], "previous_len")->value())) + " " +
          std::to_string(std::get<uint64_t>(telemetry::find_field(changed[0], "request_len")->value()));
      EXPECT_EQ(lens, c_.detail) << c_.name;
    }
  }
}

TEST(VisionExpandingModelTest, CopiesShareStateAndSubAgentsStartAfresh) {
  auto inner = std::make_shared<test_support::ScriptedCompletionModel>();
  VisionExpandingModel m = VisionExpandingModel::with_vision_support(inner, true);
  EXPECT_FALSE(m.cache_key);
  EXPECT_EQ(m.context_window, 0u);
  EXPECT_FALSE(m.summary_model);
  // Set before the copies are made, so the checks below can tell settings that are carried over
  // from state that is renewed.
  m.context_window = 128'000;
  m.threshold_pct = 80;
  m.summary_model = inner;

  // Routing is passed in here so that the result does not depend on the environment. The call
  // returns a changed copy and leaves m without a key.
  EXPECT_EQ(m.with_cache_key("k1", true).cache_key, "k1");
  EXPECT_FALSE(m.with_cache_key("", true).cache_key);
  // Turning routing off removes a key that was set before; it does not just skip setting one.
  EXPECT_FALSE(m.with_cache_key("k1", true).with_cache_key("k1", false).cache_key);

  VisionExpandingModel copy = m;
  EXPECT_TRUE(copy.probe.same_state(m.probe));
  EXPECT_TRUE(copy.cleared_tool_calls.same_state(m.cleared_tool_calls));

  // This path reads the routing setting from the environment, but an empty key gives no key under
  // either setting.
  VisionExpandingModel child = m.for_session("");
  EXPECT_FALSE(child.probe.same_state(m.probe));
  EXPECT_FALSE(child.cleared_tool_calls.same_state(m.cleared_tool_calls));
  // The sub-agent keeps the inner model and the settings; what is new is the state tied to one
  // conversation.
  EXPECT_EQ(child.inner, m.inner);
  EXPECT_EQ(child.context_window, 128'000u);
  EXPECT_EQ(child.threshold_pct, 80);
  EXPECT_TRUE(child.vision);

  auto hook = m.hook();
  // The hook shares the wrapper's probe, so what one hook observes is there for the next hook made
  // from the same wrapper.
  EXPECT_TRUE(hook->probe().same_state(m.probe));
  EXPECT_EQ(hook->context_window(), 128'000u);
  EXPECT_TRUE(hook->vision());
  EXPECT_TRUE(hook->observes(llm::HookEventKind::ModelRequest));
  EXPECT_FALSE(hook->observes(llm::HookEventKind::ToolCall));
}

TEST(VisionRequestHookTest, EveryRequestItSendsIsFingerprinted) {
  auto model = std::make_shared<test_support::ScriptedCompletionModel>();
  // One reply for each of the two runs, queued before either starts.
  model->push(test_support::ScriptedReply().text("one").finish());
  model->push(test_support::ScriptedReply().text("two").finish());
  VisionExpandingModel vm = VisionExpandingModel::with_vision_support(model, false);
  telemetry::CaptureSink logs;
  for (const char* prompt : {"first", "second"}) {
    llm::AgentSpec spec;
    spec.model = vm.inner;
    // Each run gets its own hook, yet both come from vm and so share one probe. That is what lets
    // the second run be compared with the first.
    spec.hooks.push_back(vm.hook());
    llm::AgentRun run(spec, llm::user_text(prompt), {});
    runtime::testing::run([&]() -> runtime::Task<void> {
      while (co_await run.next()) {
      }
    });
  }
  // The second run of the session is compared with the first one's request.
  auto changed = logs.with_message("prompt prefix changed since the previous request (cache miss from here)");
  // The first run has nothing to be compared with, so one line is expected. Neither run has tools,
  // so the first difference is the prompt itself, message 0.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(std::get<std::string>(telemetry::find_field(changed[0], "diverged_at")->value()), "message 0");
  ASSERT_EQ(model->requests().size(), 2u);
  EXPECT_EQ(model->requests()[1].messages.back(), llm::user_text("second"));
}

TEST(VisionRequestHookTest, ARequestOverTheThresholdGoesOutWithTheRunSummary) {
  test_support::ScriptedModelServer server;
  auto http = llm::litellm_http_client("agent", server.base_url());
  ASSERT_TRUE(http.has_value());
  auto chat = llm::chat_model(llm::OpenAiClient{"sk-test", server.base_url(), *http}, "run-model");
  std::string file = "the";
  // Together with the first word this makes 2000 words per file, so the five results are large
  // against the window of 10000 and its 80 percent threshold.
  for (int i = 1; i < 2000; ++i) file += " the";
  llm::CompletionRequest request;
  request.messages.push_back(llm::user_text("Read the files."));
  // After the opening message at index 0, call i lands at 1 + 2i and its result at 2 + 2i. That
  // makes 11 messages, with the last call at index 9 and its result at 10.
  for (int i = 0; i < 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    request.messages.push_back(llm::AssistantMessage{{llm::ToolCallPart{id, "read", llm::ToolArguments()}}});
    request.messages.push_back(llm::UserMessage{{llm::ToolResultPart{id, {llm::TextPart{file}}}}});
  }

  // The pass without a summary model comes first and shows that the same oversized request then
  // goes out unchanged.
  for (bool compaction : {false, true}) {
    VisionExpandingModel vm = VisionExpandingModel::with_vision_support(chat, false);
    vm.context_window = 10000;
    vm.threshold_pct = 80;
    if (compaction) vm.summary_model = chat;
    auto hook = vm.hook();
    // Made once per pass and kept across both rounds, because the summary of the first round is
    // stored here for the second.
    llm::Scratchpad scratchpad;
    llm::RunContext ctx{scratchpad};
    // A single reply is queued for two rounds, as the second round must not call the model.
    if (compaction) {
      server.push(test_support::ModelReply::stream()
                      .event(test_support::model_chunks::text("Read c0 to c3."))
                      .event(test_support::model_chunks::finish("stop"))
                      .done());
    }
    for (int round = 0; round < 2; ++round) {
      // The request is passed by value, so both rounds start from the same full list of messages.
      auto sent = runtime::testing::run([&]() { return hook->prepare(request, ctx); });
      if (!compaction) {
        EXPECT_EQ(sent.messages, request.messages);
        continue;
      }
      // The last call and its result stay; the first round made the summary,
      // the second applies it again without a call.
      ASSERT_EQ(sent.messages.size(), 3u) << round;
      // The summary stands in for messages 0 to 8: the opening message and the first four calls
      // with their results.
      EXPECT_EQ(sent.messages[0], llm::user_text(std::string(mid_run::kSummaryHeader) + "Read c0 to c3.")) << round;
      EXPECT_EQ(sent.messages[1], request.messages[9]) << round;
    }
    EXPECT_EQ(scratchpad.get<mid_run::MidRunSummary>() != nullptr, compaction);
  }
  // Counts both passes: no call without a summary model, and one call over the two rounds with it.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(VisionRequestHookTest, TheRoutingKeyJoinsTheAdditionalParameters) {
  // The inner model can be null because rewrite makes no model call.
  const auto model = VisionExpandingModel::with_vision_support(nullptr, false).with_cache_key("k", true);
  const auto hook = model.hook();
  struct Case {
    std::optional<base::Json> params;
    std::optional<base::Json> expected;
  };
  // Missing parameters become an object with both keys, a key that is already there keeps its
  // value, and parameters that are not an object are left alone.
  const Case cases[] = {
      {std::nullopt, base::Json::parse(R"({"prompt_cache_key":"k","session_id":"k"})")},
      {base::Json::parse(R"({"prompt_cache_key":"old"})"),
       base::Json::parse(R"({"prompt_cache_key":"old","session_id":"k"})")},
      {base::Json::parse("[1]"), base::Json::parse("[1]")},
  };
  for (const auto& c : cases) {
    llm::CompletionRequest request;
    request.additional_params = c.params;
    // The wrapper has no context window, so the clearing of tool results is skipped and the tool
    // text "[]" plays no part.
    EXPECT_EQ(hook->rewrite(request, "[]").additional_params, c.expected);
  }
  // Without routing the parameters stay as they were.
  const auto plain = VisionExpandingModel::with_vision_support(nullptr, false).hook();
  // Without a key the parameters stay absent; not even an empty object is created.
  EXPECT_FALSE(plain->rewrite(llm::CompletionRequest{}, "[]").additional_params.has_value());
}

}  // namespace
}  // namespace agent::vision
