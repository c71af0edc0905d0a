// Click recovery: which host actions are clicks, the short ladder of stronger
// delivery modes a failed click climbs (foreground delivery, then bringing
// the window to the front), whether a failed host result deserves the next
// rung, the recovery hint that goes with a failure, and the driver's effect
// signals lifted into the result as "cua_effect".
//
// The decisions are pure functions of JSON values and texts (safe from any
// thread). walk_click_ladder sends the retries through the caller's host
// call; it lives on the loop like the connection it calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runtime/task.h"

namespace computer_use {

// One rung of the click ladder, in climbing order.
enum class ClickRung {
  Foreground,    // the same action again with "delivery_mode": "foreground"
  BringToFront,  // "bring_to_front" for the window, then the foreground retry
};

// The rung's text in the attempt lines of "nivra_escalation".
std::string_view click_rung_label(ClickRung rung);

// "click", "right_click" and "double_click", exactly.
bool is_clickish_action(std::string_view name);

// The rungs a click with these shaped arguments may climb: Foreground unless
// it already asks for foreground delivery, BringToFront when it names a
// window (pid and window_id).
std::vector<ClickRung> click_escalation_rungs(const base::Json& args);

// A copy with "delivery_mode": "foreground" (in place, or appended); a
// non-object comes back unchanged.
base::Json with_foreground_delivery(const base::Json& args);

// Whether a failed click result justifies the next rung.
bool should_climb_click_ladder(const base::Json& result);

// The next step the driver recommends ("foreground", "pixel", ...), in lower
// case: from "structuredContent".escalation, else from the first content text
// that is a JSON object with an "escalation" object.
std::optional<std::string> driver_escalation_target(const base::Json& result);

// The driver refused a window it cannot address exactly.
bool is_exact_target_refusal(std::string_view text);
// The driver could not deliver the click where it was aimed.
bool is_delivery_failure(std::string_view text);

// "isError" is the boolean true.
bool rpc_result_is_error(const base::Json& result);

// Appended to a failed result: the refusal hint (any action) or, for a click
// that could not be delivered, the retries hint. `text` is what the model
// will read.
std::optional<std::string_view> click_recovery_hint(std::string_view action, std::string_view text);

// The driver's "effect", "escalation", "verified" and "path" (from "route"
// when "path" is absent) of the structured content, else "effect" and
// "escalation" of the text read as a JSON object; none when empty.
std::optional<base::Json> extract_driver_effect_signals(const base::Json* structured, std::string_view text);

inline constexpr std::string_view kRefusalHint =
    "\n\nNivra recovery: Cua exact-target refused this window-addressed action (same-PID sibling, wrong owner, "
    "minimized/off-Space, or element outside the target window). Do **not** retry with "
    "delivery_mode:\"foreground\" or bring_to_front \u2014 re-run list_windows / get_window_state, always pass "
    "the correct window_id, and re-target. For keyboard on multi-window apps prefer element_token on the focused "
    "field in that window.";

inline constexpr std::string_view kRetriesHint =
    "\n\nNivra recovery: the foreground / bring_to_front retries have already been attempted automatically (see "
    "nivra_escalation) \u2014 do not repeat them. Re-run get_window_state for a fresh element_token (prefer a "
    "labeled AXButton/AXRow over an unlabeled AXCell) and retry that. If the target is only visible on the "
    "screenshot and missing from labeled elements, use PNG pixel x,y from that screenshot (match "
    "screenshot_width/height).";

// Said instead of the retries hint when no retry was made.
inline constexpr std::string_view kFollowDriverEscalationHint =
    "\n\nNivra recovery: follow cua_effect.escalation when present \u2014 `pixel`/`px`: click PNG pixel x,y read "
    "off the same snapshot's screenshot (match screenshot_width/height); `page`: web content \u2014 use "
    "get_browser_state + browser_* (or Nivra `browser` for in-app tabs); `foreground`: retry only this action "
    "with delivery_mode:\"foreground\". Without an escalation hint, re-run get_window_state for a fresh "
    "element_token (prefer a labeled AXButton/AXRow).";

inline constexpr std::string_view kEscalationNote =
    "Nivra retried this click automatically; no need to repeat the foreground / bring_to_front steps yourself.";

// One host tool call ("tools/call" with name and arguments): the host's
// result, or the exchange's error.
using AttemptCall = std::function<runtime::Task<base::Result<base::Json>>(std::string name, base::Json arguments)>;

struct LadderOutcome {
  base::Json result;                  // the last result that counts
  std::vector<std::string> attempts;  // "{label} — {outcome}", in order
};

// Climbs the rungs for a click whose first result is `result`: before each
// rung the current result must deserve it; a BringToFront rung first brings
// the window to the front (its reply is not looked at); a retry's transport
// error is recorded and ends the climb, a success ends it too.
runtime::Task<LadderOutcome> walk_click_ladder(AttemptCall attempt, std::string bare_name, base::Json shaped_args,
                                               base::Json result);

// The field "nivra_escalation" for the recorded attempts.
base::Json escalation_record(const std::vector<std::string>& attempts);

// What a failed result's text gets appended: the click hint (the follow-the-
// driver hint in place of the retries hint when the ladder made no attempt),
// then the browser hint of typed browser actions.
std::string failed_result_hints(std::string_view bare_name, std::string_view text, bool ladder_made_attempts);

}  // namespace computer_use
