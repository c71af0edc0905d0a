/*
 * Decides whether and how a failed click is retried, and what the model is told about it.
 * walk_click_ladder takes the rungs from the click's arguments and, before each one, asks
 * should_climb_click_ladder about the latest result. That check rules out refusals and blocks
 * first, then follows the driver's recommendation, and falls back on known failure phrases. The
 * hints use the same text checks, so retries and explanations rest on one set of phrases. Nothing
 * is kept between calls; a walk holds its progress in its LadderOutcome.
 */
#include "computer_use/recovery.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "computer_use/appendix.h"
#include "computer_use/json_readings.h"

namespace computer_use {

namespace {

// Codes the driver writes when it refuses a window it cannot address exactly.
constexpr std::array<std::string_view, 9> kExactTargetRefusalCodes = {
    "same_pid_keyboard_ambiguity",   "window_not_found",
    "window_id_not_found",           "owner_pid_mismatch",
    "window_owner_pid_mismatch",     "minimized_or_hidden_window",
    "element_outside_target_window", "ambiguous_window_target",
    "off_space_or_ax_unresolved",
};

// How the agent's own click refusals begin; such a reply is never retried.
constexpr std::string_view kBlockPhrase = "nivra blocked this";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "target" when present (even if unusable), else "recommended"; a non-blank
// string, trimmed and lower-cased.
std::optional<std::string> escalation_choice(const base::Json& escalation) {
  const auto target = escalation.find("target");
  const base::Json* chosen = nullptr;
  if (target != escalation.end()) {
    chosen = &*target;
  } else if (const auto recommended = escalation.find("recommended"); recommended != escalation.end()) {
    chosen = &*recommended;
  }
  // An unusable "target" does not fall back to "recommended":
  // {"target":7,"recommended":"foreground"} gives nothing, and the caller goes on to other
  // sources.
  if (chosen == nullptr || !chosen->is_string()) return std::nullopt;
  std::string lowered = base::to_lower_ascii(base::trim(chosen->get_ref<const std::string&>()));
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

}  // namespace

std::string_view click_rung_label(ClickRung rung) {
  switch (rung) {
    case ClickRung::Foreground: return "retried with delivery_mode=foreground";
    case ClickRung::BringToFront: return "brought window to front, retried with delivery_mode=foreground";
  }
  // Reached only for a value outside the enum.
  return "";
}

// The name is not trimmed or lower-cased here, so " click" and "Click" are not clicks.
bool is_clickish_action(std::string_view name) {
  return name == "click" || name == "right_click" || name == "double_click";
}

// The order of the pushes is the order of climbing. With pid 812, window "w1" and delivery mode "
// Foreground ", the mode is trimmed and lower-cased to a match, the first rung is dropped and only
// BringToFront remains. Without a window the list would be empty.
std::vector<ClickRung> click_escalation_rungs(const base::Json& args) {
  std::vector<ClickRung> rungs;
  bool already_foreground = false;
  if (args.is_object()) {
    const auto mode = args.find("delivery_mode");
    if (mode != args.end() && mode->is_string()) {
      already_foreground = base::to_lower_ascii(base::trim(mode->get_ref<const std::string&>())) == "foreground";
    }
  }
  if (!already_foreground) rungs.push_back(ClickRung::Foreground);
  if (effect_target_key(args)) rungs.push_back(ClickRung::BringToFront);
  return rungs;
}

base::Json with_foreground_delivery(const base::Json& args) {
  // Only an object is edited: operator[] with a key would turn a null into an object and throw on
  // an array.
  base::Json copy = args;
  // ordered_json's operator[] replaces an existing key in place and appends
  // a new one, the order the host's argument objects keep.
  if (copy.is_object()) copy["delivery_mode"] = "foreground";
  return copy;
}

bool rpc_result_is_error(const base::Json& result) {
  if (!result.is_object()) return false;
  const auto flag = result.find("isError");
  // The kind is checked before get<bool>, which throws on other kinds; the string "true" and the
  // number 1 therefore do not count as errors.
  return flag != result.end() && flag->is_boolean() && flag->get<bool>();
}

bool is_exact_target_refusal(std::string_view text) {
  // The codes are stored in lower case, so the text has to be lowered before the substring search.
  const std::string lowered = base::to_lower_ascii(text);
  for (std::string_view code : kExactTargetRefusalCodes) {
    if (contains(lowered, code)) return true;
  }
  return false;
}

bool is_delivery_failure(std::string_view text) {
  const std::string lowered = base::to_lower_ascii(text);
  // Blocks and refusals are ruled out before the phrases are tried, since one text can hold both:
  // "window_not_found; axselected" is a refusal, not a delivery failure.
  if (contains(lowered, kBlockPhrase)) return false;
  if (is_exact_target_refusal(lowered)) return false;
  if (contains(lowered, "axselected")) return true;
  // "coordinate click" alone is too weak a sign and needs "fresh snapshot" beside it.
  if (contains(lowered, "coordinate click") && contains(lowered, "fresh snapshot")) return true;
  return contains(lowered, "retry after a fresh snapshot");
}

std::optional<std::string> driver_escalation_target(const base::Json& result) {
  if (!result.is_object()) return std::nullopt;
  if (const auto structured = result.find("structuredContent"); structured != result.end() && structured->is_object()) {
    if (const auto escalation = structured->find("escalation"); escalation != structured->end()) {
      if (escalation->is_object()) {
        // Without a usable choice here the search goes on into the content texts.
        if (auto chosen = escalation_choice(*escalation)) return chosen;
      }
    }
  }
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return std::nullopt;
  for (const base::Json& item : *content) {
    if (!item.is_object()) continue;
    const auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    const std::string_view trimmed = base::trim(text->get_ref<const std::string&>());
    // With exceptions off, text that is not JSON yields a discarded value; is_object() is false
    // for it, so ordinary prose is skipped.
    base::Json parsed = base::Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) continue;
    const auto escalation = parsed.find("escalation");
    if (escalation == parsed.end() || !escalation->is_object()) continue;
    if (auto chosen = escalation_choice(*escalation)) return chosen;
  }
  return std::nullopt;
}

bool should_climb_click_ladder(const base::Json& result) {
  if (!rpc_result_is_error(result)) return false;
  // The whole result is searched as text, so a code or phrase counts wherever it stands, in
  // structured fields as well as in the content.
  const std::string text = base::to_compact(result);
  if (is_exact_target_refusal(text)) return false;
  if (contains(base::to_lower_ascii(text), kBlockPhrase)) return false;
  // A recommendation outranks the phrases: "pixel" stops the climb even when the text says
  // "axselected", and "foreground" allows it without any phrase.
  if (const auto target = driver_escalation_target(result)) return *target == "foreground";
  return is_delivery_failure(text);
}

std::optional<std::string_view> click_recovery_hint(std::string_view action, std::string_view text) {
  // Refusals come first because their hint goes with any action, while the retries hint is for
  // clicks only.
  if (is_exact_target_refusal(text)) return kRefusalHint;
  if (is_clickish_action(action) && is_delivery_failure(text)) return kRetriesHint;
  return std::nullopt;
}

std::optional<base::Json> extract_driver_effect_signals(const base::Json* structured, std::string_view text) {
  base::Json signals = base::Json::object();
  // Null is treated like an absent key, so a signal that is copied has a value.
  auto copy_present = [&](const base::Json& from, std::string_view key, std::string_view as) {
    const auto it = from.find(key);
    if (it != from.end() && !it->is_null()) signals[std::string(as)] = *it;
  };
  if (structured != nullptr && structured->is_object()) {
    copy_present(*structured, "effect", "effect");
    copy_present(*structured, "escalation", "escalation");
    copy_present(*structured, "verified", "verified");
    // The driver's "route" is reported as "path"; a present "path", even
    // null, hides it.
    if (structured->contains("path")) {
      copy_present(*structured, "path", "path");
    } else {
      copy_present(*structured, "route", "path");
    }
  }
  // The text is a fallback for when the structured content gave nothing; the two are not merged.
  // {"verified":true} alone is enough to leave the text unread.
  if (signals.empty()) {
    const base::Json parsed = base::Json::parse(base::trim(text), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      copy_present(parsed, "effect", "effect");
      copy_present(parsed, "escalation", "escalation");
    }
  }
  if (signals.empty()) return std::nullopt;
  return signals;
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the walk suspends.
runtime::Task<LadderOutcome> walk_click_ladder(AttemptCall attempt, std::string bare_name, base::Json shaped_args,
                                               base::Json result) {
  LadderOutcome outcome;
  outcome.result = std::move(result);
  const std::vector<ClickRung> rungs = click_escalation_rungs(shaped_args);
  for (const ClickRung rung : rungs) {
    // Checked before the first rung too, so a successful first result sends nothing. After a retry
    // it judges the new failure, which may no longer deserve another rung.
    if (!should_climb_click_ladder(outcome.result)) break;
    const std::string_view label = click_rung_label(rung);
    if (rung == ClickRung::BringToFront) {
      if (const auto key = effect_target_key(shaped_args)) {
        base::Json front = base::Json::object();
        front["pid"] = key->pid;
        // This is the key's text form, so a window id given as the number 0 goes out as "0".
        front["window_id"] = key->window_id;
        // Whether the window came forward shows in the retry itself.
        (void)co_await attempt("bring_to_front", std::move(front));
      }
    }
    // The retry works on a copy, which leaves shaped_args unchanged for the next rung.
    base::Result<base::Json> retry = co_await attempt(bare_name, with_foreground_delivery(shaped_args));
    // A transport error brings no result, so the previous one stays in outcome.result and the
    // climb ends.
    if (!retry) {
      std::string line(label);
      line += " \u2014 transport error: ";
      line += retry.error().display();
      outcome.attempts.push_back(std::move(line));
      break;
    }
    // A failed retry also replaces the result, so the caller sees the latest answer of the host.
    outcome.result = std::move(*retry);
    const bool failed = rpc_result_is_error(outcome.result);
    std::string line(label);
    line += failed ? " \u2014 failed" : " \u2014 succeeded";
    outcome.attempts.push_back(std::move(line));
    if (!failed) break;
  }
  co_return outcome;
}

base::Json escalation_record(const std::vector<std::string>& attempts) {
  base::Json record = base::Json::object();
  record["attempts"] = attempts;
  record["note"] = kEscalationNote;
  return record;
}

std::string failed_result_hints(std::string_view bare_name, std::string_view text, bool ladder_made_attempts) {
  std::string hints;
  if (const auto hint = click_recovery_hint(bare_name, text)) {
    // Only the retries hint is swapped, because it claims that retries were made. The refusal hint
    // holds either way.
    hints += (*hint == kRetriesHint && !ladder_made_attempts) ? kFollowDriverEscalationHint : *hint;
  }
  // Both hints can apply, the click hint first: a browser_click whose text has "window_not_found"
  // and "stale" gets the two joined.
  if (const auto hint = browser_recovery_hint(bare_name, text)) hints += *hint;
  return hints;
}

}  // namespace computer_use
