/*
 * Corrects tool arguments before a host call and reshapes the texts and schemas that come back,
 * each as a separate step with no required order between them. Arguments are taken by value and
 * returned changed, while the schema functions edit the caller's description and schema in place.
 * Token clean-up is the one longer path: it tries the strict token pattern, then an existing
 * integer index, then a number read out of the text, and fails only when none of these helps.
 * Nothing mutable is shared; the two patterns are function-local statics, built on first use.
 */
#include "computer_use/args.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "computer_use/json_readings.h"
#include "runtime/timer.h"

namespace computer_use {
namespace {

// RE2's \s and \d are ASCII only; the host's texts may carry Unicode white
// space and digits, which these classes take as the element lists do.
#define UNICODE_SPACE "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]"
#define UNICODE_DIGIT "\\p{Nd}"

// The hex part must be lower-case ASCII, but the index after the colon may use decimal digits of
// any script.
const RE2& token_pattern() {
  static const RE2 re("^s[0-9a-f]{8}:" UNICODE_DIGIT "+$");
  return re;
}

// Group 1 is the indent and bullet, group 2 the index, group 3 the rest of the line. Group 3 may
// not contain a quotation mark, and that is how a labelled cell such as - [12] AXCell "Inbox"
// escapes the match. (?m) lets ^ and $ work on every line of the snapshot.
const RE2& cell_line_pattern() {
  static const RE2 re("(?m)^(" UNICODE_SPACE "*-" UNICODE_SPACE "*)\\[(" UNICODE_DIGIT "+)\\]" UNICODE_SPACE
                      "*AXCell([^\"\\n]*)$");
  return re;
}

// Puts back groups 1 and 3 but not 2, so the index disappears from the line and the model is given
// no number to click for that cell.
constexpr std::string_view kCellReplacement =
    "\\1AXCell (non-clickable container — use nested AXButton/AXRow token)\\3";

// Must stay the opening words of kScrollParagraph: steer_scroll_schema looks for it to see whether
// the paragraph is already there, and would otherwise add it again on each listing.
constexpr std::string_view kScrollMarker = "Nivra scroll:";
constexpr std::string_view kScrollParagraph =
    "Nivra scroll: prefer `by: \"page\"` for navigation (~1 viewport per unit); use `by: \"line\"` only for fine "
    "nudges. `amount` is 1–50 (Nivra defaults omitted `by`→page and omitted `amount`→5). Target nested scrollers "
    "with `element_token` or window-local `x,y`. For jump-to-edge use press_key home/end/pagedown.";
constexpr std::string_view kScrollByDescription =
    "Scroll granularity. Prefer \"page\" (~1 viewport per unit) for navigation; \"line\" only for fine nudges. Nivra "
    "defaults omitted by to \"page\".";
constexpr std::string_view kScrollAmountDescription =
    "Repetitions / wheel notches (1–50). With by=page each unit is ~1 viewport. Nivra defaults omitted amount to 5.";

// Tied to kAddressingParagraph in the same way, for steer_element_token_schema.
constexpr std::string_view kAddressingMarker = "Nivra addressing:";
constexpr std::string_view kAddressingParagraph =
    "Nivra addressing: prefer `element_token` copied **verbatim** from the last `get_window_state` `elements` JSON "
    "(shape `sXXXXXXXX:N`). Prefer labeled AXButton/AXRow; skip unlabeled AXCell and `offscreen: true` until "
    "scrolled into view (Chromium/Electron lists). If the screenshot shows a control whose label is NOT in that "
    "elements list (e.g. custom-drawn cards in an Electron app), click with PNG pixel x,y — do not guess a nearby "
    "AX index. Alternative: `element_index` + matching `snapshot_id` + `window_id`. Never invent tokens. Pixel x,y "
    "must match `screenshot_width`/`screenshot_height` of the image you were shown (Nivra may downscale Retina "
    "captures for vision and remaps clicks to native); never use AX frame / get_screen_size points. Set "
    "`from_zoom: true` after zoom.";
constexpr std::string_view kTokenDescription =
    "Opaque per-snapshot handle from the last get_window_state `elements` JSON (field element_token). Shape "
    "sXXXXXXXX:N. Copy verbatim only — never invent. Preferred over element_index; carries snapshot identity. When "
    "using element_index instead, also pass snapshot_id + window_id.";

// The scroll paragraph and the amount description both tell the model this number in words, so a
// change here has to be made there too.
constexpr int64_t kScrollDefaultAmount = 5;

// A decimal int64 with an optional sign, ASCII digits only, as the
// model's "12" / "+12" are read; negative results are refused.
std::optional<int64_t> non_negative_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // 2^63, one more than the largest int64, so a magnitude of exactly 2^63 passes the loop and is
  // refused after it.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the unsigned value cannot wrap. With value 922337203685477580
    // a digit of 8 still passes, as (2^63 - 8) / 10 is that same number, but a 9 is refused at
    // once.
    if (value > (kLimit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // "-0" reads as 0; any other negative number is refused.
  if (negative) return value == 0 ? std::optional<int64_t>(0) : std::nullopt;
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Expects text that is already trimmed; white space inside the brackets or after the prefix is
// trimmed here.
std::optional<int64_t> element_number_from(std::string_view t) {
  if (auto n = non_negative_i64(t)) return n;
  // The length test comes first because front() and back() need a non-empty view and size() - 2
  // must not wrap below zero.
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') {
    if (auto n = non_negative_i64(base::trim(t.substr(1, t.size() - 2)))) return n;
  }
  // Both prefixes are 14 characters long, which is the 14 cut off below. A bare prefix leaves an
  // empty rest, which non_negative_i64 refuses.
  if (t.size() > 13 && (t.starts_with("element_index:") || t.starts_with("element_index="))) {
    if (auto n = non_negative_i64(base::trim(t.substr(14)))) return n;
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<std::string> run_duration_wait(double seconds, std::string note, HostSleep sleep) {
  // NaN, infinity, zero and negative values skip the sleep but still report success.
  if (std::isfinite(seconds) && seconds > 0) {
    // Saturating, because a finite number of seconds can still be too large for a count of
    // nanoseconds.
    const auto d = base::to_nanos_saturating(std::chrono::duration<double>(seconds));
    if (sleep) {
      co_await sleep(d);
    } else {
      co_await runtime::sleep_for(d);
    }
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  // JSON has no NaN or infinity, so those are written as null; a negative number is reported as it
  // was given.
  out["waited_seconds"] = std::isfinite(seconds) ? base::Json(seconds) : base::Json(nullptr);
  out["mode"] = "duration";
  out["note"] = std::move(note);
  co_return base::to_compact(out);
}

base::Json apply_scroll_defaults(base::Json arguments) {
  if (!arguments.is_object()) return arguments;
  auto by = arguments.find("by");
  // A "by" of another type, such as 3, is left alone and not replaced by the default.
  if (by == arguments.end() || by->is_null() ||
      (by->is_string() && base::trim(by->get_ref<const std::string&>()).empty())) {
    arguments["by"] = "page";
  }
  // Looked up only after "by" has been written, since adding a key can invalidate iterators into
  // the object.
  auto amount = arguments.find("amount");
  if (amount == arguments.end() || amount->is_null()) arguments["amount"] = kScrollDefaultAmount;
  return arguments;
}

bool is_valid_element_token(std::string_view text) {
  const std::string_view t = base::trim(text);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), token_pattern());
}

base::Result<base::Json> sanitize_element_token_args(base::Json arguments) {
  if (!arguments.is_object()) return arguments;
  auto it = arguments.find("element_token");
  if (it == arguments.end()) return arguments;
  if (!it->is_string()) {
    // The last key moves into the freed place: dropping the token from element_token, pid, x
    // leaves x, pid.
    swap_remove(arguments, "element_token");
    return arguments;
  }
  // A copy, because the object that holds the text is changed below and the failure message still
  // needs the untrimmed original.
  const std::string raw = it->get<std::string>();
  const std::string t(base::trim(raw));
  if (t.empty()) {
    swap_remove(arguments, "element_token");
    return arguments;
  }
  if (is_valid_element_token(t)) {
    if (t != raw) arguments["element_token"] = t;
    return arguments;
  }
  // Comes before the number is read out of the token, so an index the model gave itself is never
  // overwritten.
  if (json_i64_at(arguments, "element_index")) {
    swap_remove(arguments, "element_token");
    return arguments;
  }
  if (auto n = element_number_from(t)) {
    swap_remove(arguments, "element_token");
    arguments["element_index"] = *n;
    return arguments;
  }
  return base::fail("element_token has invalid format (" + debug_quote(raw) +
                    "). Prefer element_token copied verbatim from the last get_window_state elements list (shape "
                    "sXXXXXXXX:N, e.g. s0000000b:1). Alternative: element_index + snapshot_id + window_id. Do not "
                    "invent tokens.");
}

std::string ensure_json_object_text(std::string text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return R"({"success":true})";
  auto parsed = parse_bounded_json(trimmed);
  // Returns the original text with its outer white space; the trimmed view serves only for
  // parsing. It points into text, so it must not be used after the move below.
  if (parsed && parsed->is_object()) return text;
  base::Json wrapped = base::Json::object();
  wrapped["text"] = std::move(text);
  return base::to_compact(wrapped);
}

std::string scrub_unlabeled_axcell_markdown(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, cell_line_pattern(), re2::StringPiece(kCellReplacement.data(), kCellReplacement.size()));
  return out;
}

std::optional<std::string> policy_check_refusal(const base::Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto allowed = result.find("allowed");
  // Only a boolean false is a refusal; a missing "allowed" or one of another type gives none.
  if (allowed == result.end() || !allowed->is_boolean() || allowed->get<bool>()) return std::nullopt;
  if (auto message = base::get_string(result, "message")) return message;
  return std::string(kDefaultPolicyRefusal);
}

std::optional<uint32_t> snapshot_id_num(std::string_view id) {
  if (id.empty() || id.front() != 's') return std::nullopt;
  id.remove_prefix(1);
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : id) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    // Checked after every digit, so value stays below 2^32 before the next step and cannot
    // overflow 64 bits. Leading zeros cost nothing: s000000001 is 1, while s100000000 is refused.
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

void steer_scroll_schema(std::string& description, base::Json& schema) {
  // Comes before the schema is examined, so the paragraph is added even when the schema is
  // unusable.
  if (description.find(kScrollMarker) == std::string::npos) {
    description += "\n\n";
    description += kScrollParagraph;
  }
  if (!schema.is_object()) return;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return;
  if (auto by = properties->find("by"); by != properties->end() && by->is_object()) {
    (*by)["description"] = kScrollByDescription;
  }
  if (auto amount = properties->find("amount"); amount != properties->end() && amount->is_object()) {
    (*amount)["description"] = kScrollAmountDescription;
  }
}

void steer_element_token_schema(std::string& description, base::Json& schema) {
  if (!schema.is_object()) return;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return;
  auto token = properties->find("element_token");
  // A tool without this property keeps its description unchanged, unlike in steer_scroll_schema.
  if (token == properties->end()) return;
  if (description.find(kAddressingMarker) == std::string::npos) {
    description += "\n\n";
    description += kAddressingParagraph;
  }
  // A property that is not an object, such as true, has no place for a description and stays as it
  // is.
  if (token->is_object()) (*token)["description"] = kTokenDescription;
}

}  // namespace computer_use
