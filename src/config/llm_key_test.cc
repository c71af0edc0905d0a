#include "config/llm_key.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/secrets.h"
#include "config/test_env.h"
#include "telemetry/capture_sink.h"

namespace config::llm_key {
namespace {

// A state whose notices are recorded instead of written to standard output.
struct RecordingState {
  std::vector<std::string> notices;
  State state{[this](std::string_view line) { notices.emplace_back(line); }};
};

struct InitialKeyCase {
  const char* litellm;
  const char* openai;
  const char* fallback;
  std::string expected;
};

TEST(LlmKeyTest, InitialKeyComesFromTheFirstSetVariable) {
  const std::vector<InitialKeyCase> cases = {
      {"lite", "open", "fall", "lite"},
      {"", "open", nullptr, ""},  // set but empty still counts as set
      {"  spaced  ", nullptr, nullptr, "  spaced  "},
      {nullptr, "open", "fall", "open"},
      {"\xff\xfe", "open", nullptr, "open"},  // not UTF-8: treated as unset
      {nullptr, nullptr, "fall", "fall"},
      {nullptr, nullptr, nullptr, std::string(kPlaceholderKey)},
  };
  for (const InitialKeyCase& c : cases) {
    test::ScopedEnv env;
    env.put("LITELLM_API_KEY", c.litellm);
    env.put("OPENAI_API_KEY", c.openai);
    env.put(std::string(kFallbackKeyVariable), c.fallback);
    RecordingState s;
    EXPECT_EQ(s.state.current(), c.expected) << (c.litellm ? c.litellm : "(unset)");
    EXPECT_EQ(s.state.generation(), 0u);
  }
}

// Every key the process holds is listed among its secrets, so that an
// echo of it is redacted; the placeholder is not, so it stays a word.
TEST(LlmKeyTest, HeldKeysAreRedactedAndThePlaceholderIsNot) {
  test::ScopedEnv env;
  env.put("LITELLM_API_KEY", nullptr);
  env.put("OPENAI_API_KEY", "sk-initial-key-for-redaction");
  env.put(std::string(kFallbackKeyVariable), "sk-fallback-key-for-redaction");
  RecordingState s;
  ASSERT_TRUE(s.state.set("  sk-replaced-key-for-redaction "));
  for (const char* key :
       {"sk-initial-key-for-redaction", "sk-fallback-key-for-redaction", "sk-replaced-key-for-redaction"}) {
    EXPECT_EQ(base::redact_secrets(std::string("echo ") + key + "!"), "echo [redacted]!") << key;
  }
  test::ScopedEnv none;
  none.put("LITELLM_API_KEY", nullptr);
  none.put("OPENAI_API_KEY", nullptr);
  none.put(std::string(kFallbackKeyVariable), nullptr);
  RecordingState placeholder;
  EXPECT_EQ(placeholder.state.current(), kPlaceholderKey);
  EXPECT_EQ(base::redact_secrets("use no-key-needed here"), "use no-key-needed here");
}

TEST(LlmKeyTest, PlaceholderHasTheShapeOfAKey) {
  ASSERT_EQ(kPlaceholderKey.size(), 13u);
  EXPECT_EQ(kPlaceholderKey[2], '-');
  EXPECT_EQ(kPlaceholderKey[6], '-');
}

TEST(LlmKeyTest, SetTrimsAndCountsGenerations) {
  RecordingState s;
  auto first = s.state.set("  sk-one \n");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(s.state.current(), "sk-one");
  auto second = s.state.set("sk-two");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(s.state.snapshot().key, "sk-two");
  EXPECT_EQ(s.state.snapshot().generation, 2u);
}

TEST(LlmKeyTest, BlankKeyIsRefusedAndChangesNothing) {
  RecordingState s;
  ASSERT_TRUE(s.state.set("kept").has_value());
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    auto result = s.state.set(blank);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "empty llm key");
  }
  EXPECT_EQ(s.state.current(), "kept");
  EXPECT_EQ(s.state.generation(), 1u);
}

TEST(LlmKeyTest, RecognisesRejectionWordings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Unauthorized", true},
      {"litellm.AuthenticationError: INVALID API KEY given", true},
      {"{\"type\":\"authentication_error\"}", true},
      {"Authentication Error from provider", true},
      {"expired key", true},
      {"ExpiredKeyError: key has expired", true},
      {"http client: status 401 from endpoint", true},
      {"status 403 forbidden", false},
      {"error 4011 at offset", false},
      {"rate limited", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_key_rejection(text), expected) << text;
}

TEST(LlmKeyTest, ReportsOncePerGenerationWithNoticeAndWarning) {
  telemetry::CaptureSink sink;
  RecordingState s;
  EXPECT_TRUE(s.state.report_rejection("401 Unauthorized"));
  EXPECT_FALSE(s.state.report_rejection("invalid api key"));
  EXPECT_FALSE(s.state.report_rejection("rate limited"));
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0], R"({"type":"llm_key_expired"})");

  ASSERT_TRUE(s.state.set("fresh").has_value());
  EXPECT_TRUE(s.state.report_rejection("Unauthorized"));
  EXPECT_EQ(s.notices.size(), 2u);

  auto warnings = sink.with_message("llm key rejected, requesting refresh from host");
  ASSERT_EQ(warnings.size(), 2u);
  const telemetry::FieldValue* generation = telemetry::find_field(warnings[1], "generation");
  ASSERT_NE(generation, nullptr);
  EXPECT_EQ(*generation, telemetry::FieldValue(uint64_t{1}));
}

// A request made with key generation 1 fails only after the host has set key
// generation 2: that rejection says nothing about the new key, so it must not
// use up the new key's one report.
TEST(LlmKeyTest, StaleRejectionDoesNotUseUpTheNewKeysReport) {
  RecordingState s;
  ASSERT_TRUE(s.state.set("first").has_value());
  const Snapshot used = s.state.snapshot();
  ASSERT_TRUE(s.state.set("second").has_value());

  EXPECT_FALSE(s.state.report_rejection("Unauthorized", used.generation));
  EXPECT_TRUE(s.notices.empty());

  // The new key is rejected in turn: that report still goes out.
  EXPECT_TRUE(s.state.report_rejection("Unauthorized", s.state.generation()));
  EXPECT_EQ(s.notices.size(), 1u);
  // And a caller that does not know its key's generation still counts
  // against the current one, which is now reported.
  EXPECT_FALSE(s.state.report_rejection("Unauthorized"));
  EXPECT_EQ(s.notices.size(), 1u);
}

TEST(LlmKeyTest, ConcurrentReportsOfOneGenerationGiveOneNotice) {
  std::atomic<int> notices{0};
  State state([&](std::string_view) { ++notices; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { state.report_rejection("unauthorized"); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(notices.load(), 1);
}

}  // namespace
}  // namespace config::llm_key
