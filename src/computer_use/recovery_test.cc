// Click recovery decisions: what counts as a click, the rungs a click gets,
// which failed results climb, the hint each failure gets, the driver's effect
// signals, and the ladder walk over a scripted host call.
#include "computer_use/recovery.h"

#include <gtest/gtest.h>

#include <deque>

#include "computer_use/appendix.h"
#include "runtime/testing.h"

namespace computer_use {
namespace {

using base::Json;

// Parsing throws on malformed text, so a mistyped table row fails its test instead of passing
// unnoticed.
Json J(std::string_view text) { return Json::parse(text); }

// Case, padding and a prefix each make a name something else, and "drag" shows that other pointer
// actions do not count.
TEST(ClickRecovery, OnlyTheThreeClickNamesAreClicks) {
  const struct {
    const char* name;
    bool clickish;
  } cases[] = {
      {"click", true}, {"right_click", true},     {"double_click", true}, {"Click", false},
      {"drag", false}, {"computer_click", false}, {" click", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_clickish_action(c.name), c.clickish) << c.name;
}

// The two rungs depend on separate conditions, so the rows combine them: foreground mode with a
// window leaves only BringToFront, and without one leaves nothing. The number 0 is a valid window
// id, a blank string is not, and arguments that are not an object still get the Foreground rung.
TEST(ClickRecovery, RungsFollowTheDeliveryModeAndTheWindowKey) {
  using R = ClickRung;
  const struct {
    const char* args;
    std::vector<ClickRung> want;
  } cases[] = {
      {R"({"x":1,"y":2})", {R::Foreground}},
      {R"({"pid":812,"window_id":0})", {R::Foreground, R::BringToFront}},
      {R"({"pid":812,"window_id":"w1","delivery_mode":" Foreground "})", {R::BringToFront}},
      {R"({"pid":812,"window_id":"w1","delivery_mode":"FOREGROUND"})", {R::BringToFront}},
      {R"({"delivery_mode":"FOREGROUND"})", {}},
      {R"({"delivery_mode":"background","pid":1,"window_id":"2"})", {R::Foreground, R::BringToFront}},
      {R"({"delivery_mode":7})", {R::Foreground}},
      // a pid that is not an integer names no window
      {R"({"pid":812.0,"window_id":"w1"})", {R::Foreground}},
      {R"({"pid":"812","window_id":"w1"})", {R::Foreground}},
      {R"({"pid":812,"window_id":"  "})", {R::Foreground}},
      {R"([1,2])", {R::Foreground}},
      {R"("click")", {R::Foreground}},
  };
  for (const auto& c : cases) EXPECT_EQ(click_escalation_rungs(J(c.args)), c.want) << c.args;
}

TEST(ClickRecovery, ForegroundDeliveryKeepsKeyOrderAndLeavesTheInputAlone) {
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"x":10,"delivery_mode":"background","y":20})", R"({"x":10,"delivery_mode":"foreground","y":20})"},
      {R"({"x":10})", R"({"x":10,"delivery_mode":"foreground"})"},
      {R"([1,2])", R"([1,2])"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    const Json input = J(c.args);
    // The compact text is compared because it shows the place of the key: replaced where it stood
    // between x and y, or appended when new.
    EXPECT_EQ(base::to_compact(with_foreground_delivery(input)), c.want) << c.args;
    // The row is parsed again to show that the call left its input unchanged.
    EXPECT_EQ(input, J(c.args));
  }
}

// Strings, numbers and a missing flag all read as no error, and a flag inside an array is not
// looked for.
TEST(ClickRecovery, RpcResultIsErrorOnlyForTheBooleanTrue) {
  const struct {
    const char* result;
    bool error;
  } cases[] = {
      {R"({"isError":true})", true},
      {R"({"isError":false})", false},
      {R"({"isError":"true"})", false},
      {R"({"isError":1})", false},
      {R"({})", false},
      {R"([{"isError":true}])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_result_is_error(J(c.result)), c.error) << c.result;
}

// Each group of rows isolates one step of the decision: the phrases, the error flag, the refusals
// and blocks, then the driver's recommendation. Several rows carry "axselected", which would climb
// by itself, to show that an earlier step overrides it.
TEST(ClickRecovery, WhichFailedResultsClimbTheLadder) {
  const struct {
    const char* result;
    bool climb;
  } cases[] = {
      // delivery failures
      {R"({"isError":true,"content":[{"type":"text","text":"no stable AXSelected state"}]})", true},
      {R"({"isError":true,"content":[{"type":"text","text":"coordinate click needs a Fresh Snapshot"}]})", true},
      {R"({"isError":true,"content":[{"type":"text","text":"Retry after a fresh snapshot"}]})", true},
      {R"({"isError":true,"content":[{"type":"text","text":"coordinate click failed"}]})", false},
      {R"({"isError":true,"content":[{"type":"text","text":"something else"}]})", false},
      // not a failure at all
      {R"({"isError":false,"content":[{"type":"text","text":"axselected"}]})", false},
      {R"({"isError":"true","content":[{"type":"text","text":"axselected"}]})", false},
      {R"({"content":[{"type":"text","text":"axselected"}]})", false},
      // exact-target refusals and the agent's own blocks are never climbed
      {R"({"isError":true,"content":[{"type":"text","text":"WINDOW_NOT_FOUND; axselected"}]})", false},
      {R"({"isError":true,"content":[{"type":"text","text":"Nivra blocked this click: axselected"}]})", false},
      // the driver's own recommendation decides over the phrases
      {R"({"isError":true,"structuredContent":{"escalation":{"target":" Foreground "}}})", true},
      {R"({"isError":true,"structuredContent":{"escalation":{"recommended":"pixel"}},)"
       R"("content":[{"type":"text","text":"axselected"}]})",
       false},
      {R"({"isError":true,"structuredContent":{"escalation":{"target":"page","recommended":"foreground"}}})", false},
      // a present but unusable "target" looks in the content, not at "recommended"
      {R"({"isError":true,"structuredContent":{"escalation":{"target":7,"recommended":"foreground"}},)"
       R"("content":[{"type":"text","text":"plain"}]})",
       false},
      {R"({"isError":true,"content":[{"type":"text","text":"{\"escalation\":{\"target\":\"foreground\"}}"}]})", true},
      {R"({"isError":true,"content":[{"type":"text","text":"not json"},)"
       R"({"type":"text","text":" {\"escalation\":{\"recommended\":\"FOREGROUND\"}} "}]})",
       true},
      {R"({"isError":true,"content":[{"type":"text","text":"{\"escalation\":{\"target\":\"px\"}}"},)"
       R"({"type":"text","text":"axselected"}]})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_climb_click_ladder(J(c.result)), c.climb) << c.result;
}

// Structured content is asked first, but a blank target there lets the search go on, and "page" is
// found in the content. An escalation that is not an object, and content that is not an array,
// give nothing.
TEST(ClickRecovery, DriverEscalationTargetReadsStructuredThenContent) {
  const struct {
    const char* result;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"structuredContent":{"escalation":{"target":" Pixel "}}})", "pixel"},
      {R"({"structuredContent":{"escalation":{"recommended":"PX"}}})", "px"},
      {R"({"structuredContent":{"escalation":{"target":"   "}},)"
       R"("content":[{"type":"text","text":"{\"escalation\":{\"target\":\"page\"}}"}]})",
       "page"},
      {R"({"structuredContent":{"escalation":"foreground"}})", std::nullopt},
      {R"({"content":[{"type":"text","text":"[1]"},{"type":"text","text":"{\"escalation\":{}}"}]})", std::nullopt},
      {R"({"content":"{\"escalation\":{\"target\":\"page\"}}"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_escalation_target(J(c.result)), c.want) << c.result;
}

TEST(ClickRecovery, RefusalsAndDeliveryFailuresAreRecognisedInAnyCase) {
  for (const char* code : {"same_pid_keyboard_ambiguity", "window_not_found", "window_id_not_found",
                           "owner_pid_mismatch", "window_owner_pid_mismatch", "minimized_or_hidden_window",
                           "element_outside_target_window", "ambiguous_window_target", "off_space_or_ax_unresolved"}) {
    std::string upper(code);
    // toupper needs a value in the range of unsigned char; a negative char would be undefined
    // behaviour.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(is_exact_target_refusal("error: " + upper + " (see docs)")) << code;
    // The added "axselected" would be a delivery failure by itself, so this shows that the refusal
    // wins.
    EXPECT_FALSE(is_delivery_failure(upper + " axselected")) << code;
  }
  // The codes are matched with their underscores, so the same words with spaces are ordinary text.
  EXPECT_FALSE(is_exact_target_refusal("window not found"));
  EXPECT_FALSE(is_delivery_failure("coordinate click only"));
  // A block also wins over a phrase that would otherwise be enough.
  EXPECT_FALSE(is_delivery_failure("NIVRA BLOCKED THIS: retry after a fresh snapshot"));
}

// A refusal gets its hint for any action, even when a click text also has a delivery phrase. The
// same "AXSelected" text gives a hint for "click" and none for "drag", and blocked clicks get no
// hint.
TEST(ClickRecovery, HintsGoWithTheFailure) {
  const struct {
    const char* action;
    const char* text;
    std::optional<std::string_view> want;
  } cases[] = {
      {"type_text", "Window_Not_Found", kRefusalHint},
      {"click", "owner_pid_mismatch and axselected", kRefusalHint},
      {"click", "no AXSelected after click", kRetriesHint},
      {"double_click", "retry after a fresh snapshot", kRetriesHint},
      {"drag", "no AXSelected after click", std::nullopt},
      {"click", "Nivra blocked this click: axselected", std::nullopt},
      {"click", "timeout", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(click_recovery_hint(c.action, c.text), c.want) << c.action << c.text;
  // The sizes pin the exact wording and must change with it. They count bytes, so in UTF-8 each em
  // dash adds three.
  EXPECT_EQ(kRefusalHint.size(), 416u);
  EXPECT_EQ(kRetriesHint.size(), 426u);
}

TEST(ClickRecovery, FailedResultHintsSwapTheRetriesHintWhenNothingWasRetried) {
  // These two calls differ only in the last argument, which decides whether the model is told that
  // retries were made.
  EXPECT_EQ(failed_result_hints("click", "axselected", true), kRetriesHint);
  EXPECT_EQ(failed_result_hints("click", "axselected", false), kFollowDriverEscalationHint);
  // The refusal hint is kept even though no retry was made.
  EXPECT_EQ(failed_result_hints("type_text", "window_not_found", false), kRefusalHint);
  EXPECT_EQ(failed_result_hints("browser_click", "the ref is STALE", false), kBrowserRecoveryHint);
  // A text with both a refusal code and a stale reference gets both hints, in this order.
  EXPECT_EQ(failed_result_hints("browser_click", "window_not_found stale", false),
            std::string(kRefusalHint) + std::string(kBrowserRecoveryHint));
  EXPECT_EQ(failed_result_hints("click", "nothing known", true), "");
}

// The rows show that nulls are dropped, that "route" comes out as "path" only when "path" is
// absent, and that a null "path" hides a route. The text is read only when the structured part
// yields nothing, and its "verified" is ignored.
TEST(ClickRecovery, DriverEffectSignals) {
  const struct {
    const char* structured;  // nullptr: none
    const char* text;
    const char* want;  // nullptr: none
  } cases[] = {
      {R"({"route":"ax","effect":null,"verified":false})", "", R"({"verified":false,"path":"ax"})"},
      {R"({})", R"({"effect":"changed","verified":true})", R"({"effect":"changed"})"},
      {nullptr, "", nullptr},
      {R"({"path":null,"route":"ax"})", "", nullptr},
      {R"({"path":"px","route":"ax","escalation":{"target":"pixel"},"effect":{"a":1}})", "",
       R"({"effect":{"a":1},"escalation":{"target":"pixel"},"path":"px"})"},
      {R"([1])", R"(  {"escalation":{"target":"foreground"},"effect":null} )",
       R"({"escalation":{"target":"foreground"}})"},
      {R"({"verified":true})", R"({"effect":"changed"})", R"({"verified":true})"},
      {nullptr, "not json", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Json> structured;
    if (c.structured) structured = J(c.structured);
    // The pointer is null when a row has no structured content, which is a different input from an
    // empty object.
    const auto got = extract_driver_effect_signals(structured ? &*structured : nullptr, c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.structured << " " << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      // Comparing text also fixes the output order: effect, escalation, verified, path, whatever
      // the order of the input.
      EXPECT_EQ(base::to_compact(*got), c.want);
    }
  }
}

// A host call that answers from a script and records what it was sent.
struct ScriptedAttempts {
  // One reply is used up per call, in order. A script must hold enough of them, because front() on
  // an empty deque is undefined behaviour.
  std::deque<base::Result<Json>> replies;
  // Name and arguments of each call, in the order sent.
  std::vector<std::pair<std::string, Json>> sent;

  // The lambda holds a pointer to this struct, so the struct must stay in place until the walk
  // ends. The closure must outlive its coroutine as well, which holds because walk_click_ladder
  // keeps the callable as its own parameter.
  AttemptCall call() {
    return [this](std::string name, Json arguments) -> runtime::Task<base::Result<Json>> {
      // Recorded before the reply is taken, so calls that end in a transport error are listed too.
      sent.emplace_back(std::move(name), std::move(arguments));
      base::Result<Json> reply = std::move(replies.front());
      replies.pop_front();
      co_return reply;
    };
  }
};

// Each walk in the table below starts from this failure; the phrase "AXSelected" is what makes it
// climb.
const char* const kDeliveryFailed = R"({"isError":true,"content":[{"type":"text","text":"no AXSelected"}]})";
const char* const kDone = R"({"content":[{"type":"text","text":"clicked"}]})";

// In the first row the plain retry fails, the window is brought forward and the second retry
// succeeds, so three calls make two attempt lines. The clicks keep the window id as the number 0,
// while bring_to_front gets the text "0". Where a refusal comes back, the walk stops after one
// call although a second rung was available.
TEST(ClickLadder, WalksThePlainThenTheBringToFrontRung) {
  const struct {
    const char* name;
    const char* args;
    std::vector<const char*> replies;  // "!" marks a transport error
    // Each call is written as its name, a space and its compact arguments.
    std::vector<std::string> want_sent;
    // Lines appear for retries only; a bring_to_front call leaves none.
    std::vector<std::string> want_attempts;
    const char* want_result;
  } cases[] = {
      {"click",
       R"({"pid":812,"window_id":0,"x":1})",
       {kDeliveryFailed, "{}", kDone},
       {R"(click {"pid":812,"window_id":0,"x":1,"delivery_mode":"foreground"})",
        R"(bring_to_front {"pid":812,"window_id":"0"})",
        R"(click {"pid":812,"window_id":0,"x":1,"delivery_mode":"foreground"})"},
       {"retried with delivery_mode=foreground \u2014 failed",
        "brought window to front, retried with delivery_mode=foreground \u2014 succeeded"},
       kDone},
      {"right_click",
       R"({"x":1,"y":2})",
       {kDone},
       {R"(right_click {"x":1,"y":2,"delivery_mode":"foreground"})"},
       {"retried with delivery_mode=foreground \u2014 succeeded"},
       kDone},
      // the first retry fails in a way that no longer deserves a rung
      {"click",
       R"({"pid":1,"window_id":"w"})",
       {R"({"isError":true,"content":[{"type":"text","text":"window_not_found"}]})"},
       {R"(click {"pid":1,"window_id":"w","delivery_mode":"foreground"})"},
       {"retried with delivery_mode=foreground \u2014 failed"},
       R"({"isError":true,"content":[{"type":"text","text":"window_not_found"}]})"},
      // a transport error ends the climb and keeps the first result
      {"click",
       R"({"pid":1,"window_id":"w"})",
       {"!"},
       {R"(click {"pid":1,"window_id":"w","delivery_mode":"foreground"})"},
       {"retried with delivery_mode=foreground \u2014 transport error: host gone"},
       kDeliveryFailed},
      // a bring-to-front failure is not looked at
      {"double_click",
       R"({"pid":5,"window_id":"9","delivery_mode":"foreground"})",
       {"!", kDeliveryFailed},
       {R"(bring_to_front {"pid":5,"window_id":"9"})",
        R"(double_click {"pid":5,"window_id":"9","delivery_mode":"foreground"})"},
       {"brought window to front, retried with delivery_mode=foreground \u2014 failed"},
       kDeliveryFailed},
      // already foreground and no window: nothing to climb
      {"click", R"({"delivery_mode":"foreground"})", {}, {}, {}, kDeliveryFailed},
  };
  for (const auto& c : cases) {
    // A new host for each row keeps scripts and recorded calls apart.
    ScriptedAttempts host;
    for (const char* reply : c.replies) {
      // The mark becomes an error of the exchange itself, unlike a reply whose "isError" is true.
      if (std::string_view(reply) == "!") {
        host.replies.push_back(base::fail("host gone"));
      } else {
        host.replies.push_back(J(reply));
      }
    }
    // The lambda refers to host and the row; both outlive the walk, since run gives back the
    // finished outcome.
    const LadderOutcome outcome = runtime::testing::run([&]() -> runtime::Task<LadderOutcome> {
      co_return co_await walk_click_ladder(host.call(), c.name, J(c.args), J(kDeliveryFailed));
    });
    std::vector<std::string> sent;
    for (const auto& [name, args] : host.sent) sent.push_back(name + " " + base::to_compact(args));
    EXPECT_EQ(sent, c.want_sent) << c.args;
    EXPECT_EQ(outcome.attempts, c.want_attempts) << c.args;
    EXPECT_EQ(outcome.result, J(c.want_result)) << c.args;
    // Leftover replies would mean that the walk stopped earlier than the script expects.
    EXPECT_TRUE(host.replies.empty()) << c.args;
  }
}

// The arguments name a window, so two rungs are available, but a result without "isError" does not
// deserve the first one. The call returns the result it was given, with no attempt recorded.
TEST(ClickLadder, ASucceededFirstCallIsNotRetried) {
  ScriptedAttempts host;
  const LadderOutcome outcome = runtime::testing::run([&]() -> runtime::Task<LadderOutcome> {
    co_return co_await walk_click_ladder(host.call(), "click", J(R"({"pid":1,"window_id":"w"})"), J(kDone));
  });
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(outcome.attempts.empty());
  EXPECT_EQ(outcome.result, J(kDone));
}

// The exact text fixes the order of the fields and of the attempts.
TEST(ClickLadder, EscalationRecordListsTheAttemptsAndTheNote) {
  EXPECT_EQ(base::to_compact(escalation_record({"a", "b"})),
            R"({"attempts":["a","b"],"note":"Nivra retried this click automatically; no need to repeat the )"
            R"(foreground / bring_to_front steps yourself."})");
}

}  // namespace
}  // namespace computer_use
