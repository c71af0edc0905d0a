/*
 * Checks from which turn on the hook rewrites a model request, and that it changes only the tool
 * choice and the closing message. Most cases call rewrite directly with a sample request and a
 * turn number; the last goes through the coroutine callback.
 */
#include "agent/turn_recovery/final_turn.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

#include "runtime/testing.h"

namespace agent::turn_recovery {
namespace {

// As a last turn this value means that there is no final turn.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(FinalTurnHook, LastTurnFollowsTheTurnLimit) {
  // Limits 0 and 3 are too small for a final turn, while 4 gives 4 - 1 = 3. The largest limit
  // gives kMax - 1, which is still a real turn index.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, kMax}, {3, kMax}, {4, 3}, {102, 101}, {kMax, kMax - 1}};
  for (auto [limit, last] : cases) EXPECT_EQ(last_turn_for_limit(limit), last) << limit;
}

llm::CompletionRequest sample_request() {
  llm::CompletionRequest request;
  request.preamble = "system";
  request.messages.push_back(llm::user_text("hello"));
  request.messages.push_back(llm::assistant_text("hi"));
  request.tools.push_back({"read", "reads", base::Json::object()});
  // Required differs from the None the hook sets, so the change can be seen.
  request.tool_choice = llm::ToolChoice{llm::ToolChoice::Kind::Required, {}};
  request.temperature = 0.3;
  return request;
}

TEST(FinalTurnHook, ChangesRequestsFromTheLastTurnOn) {
  // Budget 2: limit 4, turns 1 to 4; turns 3 and 4 change.
  const FinalTurnHook hook(last_turn_for_limit(4));
  const llm::CompletionRequest request = sample_request();
  for (uint64_t turn : std::initializer_list<uint64_t>{1, 2})
    EXPECT_FALSE(hook.rewrite({request, turn}).has_value()) << turn;
  // Turn 50 lies beyond the limit: the hook fires from turn 3 on, not at that turn alone.
  for (uint64_t turn : std::initializer_list<uint64_t>{3, 4, 50}) {
    const auto changed = hook.rewrite({request, turn});
    ASSERT_TRUE(changed.has_value()) << turn;
    ASSERT_TRUE(changed->tool_choice.has_value());
    EXPECT_EQ(changed->tool_choice->kind, llm::ToolChoice::Kind::None);
    EXPECT_EQ(changed->tools, request.tools);
    // The two sample messages plus the closing one.
    ASSERT_EQ(changed->messages.size(), 3u);
    EXPECT_EQ(changed->messages.back(), llm::user_text(std::string(kFinalTurnMessage)));
    // Everything else is the request as dispatched.
    llm::CompletionRequest restored = *changed;
    // Undoes the two intended changes, so any other difference would show up in the serialized
    // bodies.
    restored.messages.pop_back();
    restored.tool_choice = request.tool_choice;
    EXPECT_EQ(llm::chat_body_json(restored, "m"), llm::chat_body_json(request, "m"));
  }
}

TEST(FinalTurnHook, NeverFiresBelowALimitOfFour) {
  const FinalTurnHook hook(last_turn_for_limit(3));
  const llm::CompletionRequest request = sample_request();
  // With kMax as the turn, the hook's test for "no final turn" has to come before its turn
  // comparison, because kMax < kMax is false and the request would be rewritten.
  for (uint64_t turn : std::initializer_list<uint64_t>{1, 3, 1000, kMax - 1, kMax})
    EXPECT_FALSE(hook.rewrite({request, turn}).has_value());
}

TEST(FinalTurnHook, ObservesOnlyModelRequestsAndAnswersThroughTheCallback) {
  // Takes the turn index itself, not a limit, so turn 1 is already a final turn.
  FinalTurnHook hook(1);
  EXPECT_TRUE(hook.observes(llm::HookEventKind::ModelRequest));
  EXPECT_FALSE(hook.observes(llm::HookEventKind::ToolCall));
  const llm::CompletionRequest request = sample_request();
  llm::Scratchpad pad;
  llm::RunContext ctx{pad};
  const llm::ModelRequestDispatch dispatch{request, 1};
  auto answer = runtime::testing::run([&]() { return hook.on_model_request(ctx, dispatch); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->tool_choice->kind, llm::ToolChoice::Kind::None);
}

}  // namespace
}  // namespace agent::turn_recovery
