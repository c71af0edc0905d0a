/*
 * Condenses a host result's structured JSON into short text blocks for the model and picks a
 * recovery hint for browser failures. Each formatter looks for its own section, copies a chosen
 * set of members into a digest and puts a fixed header above it, or returns nothing when there is
 * nothing to list. Elements take two steps: one pass filters and flags them, then a second chooses
 * which fit under the cap. Input of an unexpected type is skipped or treated as absent, so one
 * malformed entry does not cost the rest of the digest.
 */
#include "computer_use/appendix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/utf8.h"
#include "computer_use/frame_checks.h"
#include "computer_use/json_readings.h"
#include "computer_use/vision.h"

namespace computer_use {

namespace {

// The result points into the object and lasts only as long as that object is left unchanged.
// Anything but an object gives nullptr, so callers can probe values of unknown type. A member
// holding null still gives a pointer, which is why callers check the type next.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Copies `key` of `from` into `to` when present and not null.
void copy_non_null(const base::Json& from, std::string_view key, base::Json& to) {
  const base::Json* value = member(from, key);
  // Dropping nulls lets an entry whose listed members are all null end up empty, which is how the
  // callers recognize one not worth listing.
  if (value != nullptr && !value->is_null()) to[std::string(key)] = *value;
}

// Copies `key` of `from` into `to` when present, a null included.
void copy_present(const base::Json& from, std::string_view key, base::Json& to) {
  if (const base::Json* value = member(from, key)) to[std::string(key)] = *value;
}

// A computed size: a JSON float, null when not finite.
base::Json float_or_null(double v) {
  // JSON has no notation for infinity or NaN, so these become an explicit null.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Always holds a value; the optional return type just lets the formatters return it directly.
std::optional<std::string> with_header(std::string_view header, const std::string& body) {
  std::string text(header);
  text += '\n';
  text += body;
  return text;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> format_structured_windows_appendix(const base::Json* structured) {
  if (structured == nullptr) return std::nullopt;
  const base::Json* windows = member(*structured, "windows");
  if (windows == nullptr || !windows->is_array() || windows->empty()) return std::nullopt;
  // Acts as an allowlist: apart from these and "bounds", no member of a window reaches the text.
  static constexpr std::array<std::string_view, 10> kWindowKeys = {
      "window_id",        "pid",       "app_name",         "title",   "is_on_screen",
      "on_current_space", "space_ids", "current_space_id", "z_index", "layer",
  };
  base::Json summaries = base::Json::array();
  for (const base::Json& window : *windows) {
    if (!window.is_object()) continue;
    base::Json summary = base::Json::object();
    for (std::string_view key : kWindowKeys) copy_non_null(window, key, summary);
    if (const base::Json* bounds = member(window, "bounds"); bounds != nullptr && bounds->is_object()) {
      summary["bounds"] = *bounds;
    }
    // Objects with none of the wanted members are dropped here, so [1, {}] yields no summaries and
    // no appendix.
    if (!summary.empty()) summaries.push_back(std::move(summary));
  }
  if (summaries.empty()) return std::nullopt;
  base::Json digest = base::Json::object();
  digest["windows"] = std::move(summaries);
  // Counts the host's whole array, including entries that gave no summary: with three entries of
  // which one is null, two are listed and the count is 3.
  digest["window_count"] = windows->size();
  copy_non_null(*structured, "current_space_id", digest);
  return with_header(kWindowsAppendixHeader, base::to_pretty(digest));
}

namespace {

// One element as the appendix lists it.
struct ElementSummary {
  base::Json value;
  // Repeats the "offscreen" member of the JSON so that the cap can choose without reading the
  // value.
  bool offscreen = false;
};

// The elements worth listing, in the host's order, and what was counted on
// the way: unlabelled table cells are passed over.
struct ElementSummaries {
  std::vector<ElementSummary> listed;
  size_t skipped_cells = 0;
  size_t offscreen_count = 0;
  size_t unreliable_count = 0;
};

// The index is built from the complete array, unlabelled cells included, before anything is
// filtered out. The bounds may be null when the window's bounds are unknown.
ElementSummaries summarize_elements(const base::Json& elements, const base::Json* bounds) {
  const ElementIndexMap index = build_element_index_map(elements);
  ElementSummaries out;
  for (const base::Json& element : elements) {
    if (!element.is_object()) continue;
    const base::Json* role_value = member(element, "role");
    const std::string role = role_value != nullptr && role_value->is_string() ? role_value->get<std::string>() : "";
    const std::string label = element_label(element);
    // A cell without a label is counted and left before the click flags are computed, so it never
    // adds to the offscreen or unreliable counts. Unlabelled elements of other roles go on.
    if (role == "AXCell" && label.empty()) {
      ++out.skipped_cells;
      continue;
    }
    ElementSummary summary{base::Json::object(), false};
    // A null index is kept, which alone is enough to make the summary non-empty and get the
    // element listed.
    copy_present(element, "element_index", summary.value);
    if (const base::Json* token = member(element, "element_token"); token != nullptr && token->is_string()) {
      summary.value["element_token"] = *token;
    }
    if (!role.empty()) summary.value["role"] = role;
    if (!label.empty()) summary.value["label"] = label;
    // Only non-empty strings are shown; a numeric or boolean value is left out.
    if (const base::Json* value = member(element, "value");
        value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      summary.value["value"] = *value;
    }
    const ElementClickFlags flags = element_click_flags(element, index, bounds);
    // A flagged element always has something in its summary and is therefore listed, so both
    // counts cover listed elements only. They are taken before the cap and can exceed what is
    // shown.
    if (flags.outside_window) {
      summary.value["offscreen"] = true;
      summary.offscreen = true;
      ++out.offscreen_count;
    }
    if (flags.collapsed_frame) {
      summary.value["frame_unreliable"] = true;
      ++out.unreliable_count;
    }
    if (!summary.value.empty()) out.listed.push_back(std::move(summary));
  }
  return out;
}

// At most the cap: over it, on-screen elements are kept first; the kept ones
// stay in the host's order.
base::Json capped_element_list(std::vector<ElementSummary>& summaries) {
  const size_t total = summaries.size();
  // Within the cap everything starts out as shown and the selection below is skipped; over it
  // everything starts out hidden.
  std::vector<bool> shown(total, total <= kMaxElementSummaries);
  if (total > kMaxElementSummaries) {
    // Both loops share this count, so off-screen elements get only the room left over. With 130
    // elements of which 100 are on screen, those 100 and the first 20 off-screen ones are shown;
    // with 150 on screen, the first 120 of them and nothing else.
    size_t taken = 0;
    for (size_t i = 0; i < total && taken < kMaxElementSummaries; ++i) {
      if (!summaries[i].offscreen) shown[i] = true, ++taken;
    }
    for (size_t i = 0; i < total && taken < kMaxElementSummaries; ++i) {
      if (summaries[i].offscreen) shown[i] = true, ++taken;
    }
  }
  base::Json listed = base::Json::array();
  // Walking by index restores the host's order after the two selection passes. The values are
  // moved out, so the caller must not read them from the summaries afterwards.
  for (size_t i = 0; i < total; ++i) {
    if (shown[i]) listed.push_back(std::move(summaries[i].value));
  }
  return listed;
}

// The screenshot's size as the model saw it and, when it was shrunk for
// vision, by how much (with a warning past twice).
void describe_screenshot(const base::Json& structured, base::Json& digest) {
  const auto dims = vision_dims_from_structured(structured);
  // Without usable dimensions the host's own numbers are passed on as they are, and nothing is
  // said about shrinking.
  if (!dims) {
    copy_present(structured, "screenshot_width", digest);
    copy_present(structured, "screenshot_height", digest);
    return;
  }
  digest["screenshot_width"] = float_or_null(dims->model_width);
  digest["screenshot_height"] = float_or_null(dims->model_height);
  if (!vision_dims_differ(*dims)) return;
  const double shown_long = std::max(dims->model_width, dims->model_height);
  const double native_long = std::max(dims->native_width, dims->native_height);
  // The long sides are compared: 3000x2000 shown as 1200x800 gives 3000 / 1200 = 2.5. A shown size
  // of zero counts as factor 1, which avoids a division by zero and gives no warning.
  const double factor = shown_long > 0 ? native_long / shown_long : 1.0;
  digest["vision_downscaled"] = true;
  digest["downscale_factor"] = float_or_null(std::round(factor * 100.0) / 100.0);
  // The unrounded factor is tested. At 2.004 the warning appears although downscale_factor reads
  // 2.0 and the text says "2.0x"; at exactly 2 there is none.
  if (factor > 2.0) {
    char one_decimal[64];
    std::snprintf(one_decimal, sizeof one_decimal, "%.1f", factor);
    digest["downscale_warning"] = std::string("Capture was shrunk ") + one_decimal +
                                  "x for vision; small text and tight controls may be illegible. Call zoom "
                                  "on the region and click with from_zoom:true instead of reading pixel x,y "
                                  "off this image.";
  }
}

}  // namespace

std::optional<std::string> format_structured_elements_appendix(const base::Json* structured) {
  if (structured == nullptr) return std::nullopt;
  const base::Json* elements = member(*structured, "elements");
  if (elements == nullptr || !elements->is_array() || elements->empty()) return std::nullopt;
  const base::Json* bounds = member(*structured, "window_bounds");
  // Bounds of the wrong type count as unknown; the elements are still listed.
  if (bounds != nullptr && !bounds->is_object()) bounds = nullptr;
  ElementSummaries summaries = summarize_elements(*elements, bounds);
  if (summaries.listed.empty()) return std::nullopt;

  // Counts the elements that got a summary, not the host's array. Of 130 host elements with 5
  // unlabelled cells, 125 remain, so elements_total is 125 and the note speaks of 5 omitted.
  const size_t total = summaries.listed.size();
  base::Json digest = base::Json::object();
  digest["elements"] = capped_element_list(summaries.listed);
  if (total > kMaxElementSummaries) {
    const size_t omitted = total - kMaxElementSummaries;
    digest["elements_truncated"] = true;
    digest["elements_total"] = total;
    digest["elements_note"] = std::to_string(omitted) +
                              " lower-priority elements omitted (on-screen kept first). Scroll or narrow the "
                              "window and re-snapshot to see the rest.";
  }
  // Copied from the host with nulls kept; element_count is the host's own figure and need not
  // agree with elements_total.
  for (std::string_view key : {"pid", "window_id", "snapshot_id", "element_count", "screenshot_scale"}) {
    copy_present(*structured, key, digest);
  }
  describe_screenshot(*structured, digest);
  if (summaries.skipped_cells > 0) digest["skipped_unlabeled_axcells"] = summaries.skipped_cells;
  if (summaries.offscreen_count > 0) digest["offscreen_element_count"] = summaries.offscreen_count;
  if (summaries.unreliable_count > 0) digest["frame_unreliable_element_count"] = summaries.unreliable_count;
  return with_header(kElementsAppendixHeader, base::to_compact(digest));
}

std::optional<std::string> format_structured_browser_appendix(const base::Json* structured) {
  if (structured == nullptr || !structured->is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kBrowserKeys = {"target_id", "tabs", "refs", "snapshot",
                                                                   "binding_quality"};
  // Having one of these keys is enough, even with a null value, while a url or title alone is not.
  // A state such as {"tabs":null} passes here but leaves the digest empty and still gives no
  // appendix.
  const bool is_browser_state = std::any_of(kBrowserKeys.begin(), kBrowserKeys.end(),
                                            [&](std::string_view key) { return structured->contains(key); });
  if (!is_browser_state) return std::nullopt;

  base::Json digest = base::Json::object();
  for (std::string_view key : {"target_id", "tab_id", "binding_quality", "session", "url", "title", "prepared_pid"}) {
    copy_non_null(*structured, key, digest);
  }

  if (const base::Json* tabs = member(*structured, "tabs"); tabs != nullptr && tabs->is_array()) {
    base::Json summaries = base::Json::array();
    // The cap limits the entries looked at, not those listed: an empty one among the first 24 is
    // not replaced by a later one. With 30 usable tabs, 24 are listed and tab_count is 30.
    const size_t considered = std::min(tabs->size(), kMaxTabSummaries);
    for (size_t i = 0; i < considered; ++i) {
      const base::Json& tab = (*tabs)[i];
      base::Json summary = base::Json::object();
      for (std::string_view key : {"tab_id", "title", "url", "active"}) copy_non_null(tab, key, summary);
      if (!summary.empty()) summaries.push_back(std::move(summary));
    }
    if (!summaries.empty()) {
      digest["tabs"] = std::move(summaries);
      digest["tab_count"] = tabs->size();
    }
  }

  const base::Json* snapshot = member(*structured, "snapshot");
  const base::Json* refs = member(*structured, "refs");
  // The top-level list wins whenever it is an array, even an empty one; otherwise the snapshot's
  // list is used.
  if (refs == nullptr || !refs->is_array()) refs = snapshot != nullptr ? member(*snapshot, "refs") : nullptr;
  if (refs != nullptr && refs->is_array()) {
    base::Json summaries = base::Json::array();
    const size_t considered = std::min(refs->size(), kMaxRefSummaries);
    for (size_t i = 0; i < considered; ++i) {
      const base::Json& ref = (*refs)[i];
      base::Json summary = base::Json::object();
      for (std::string_view key : {"ref", "role", "name", "actions", "value"}) copy_non_null(ref, key, summary);
      // Some entries carry their reference as "id". It fills in when "ref" is missing or null, so
      // {"id":"e7","name":"Go"} is listed with "ref":"e7".
      if (!summary.contains("ref")) {
        if (const base::Json* id = member(ref, "id"); id != nullptr && !id->is_null()) summary["ref"] = *id;
      }
      if (!summary.empty()) summaries.push_back(std::move(summary));
    }
    if (!summaries.empty()) {
      digest["refs"] = std::move(summaries);
      digest["ref_count"] = refs->size();
    }
  }

  // Unlike refs, mere presence decides here: a top-level outline that is null or not a string
  // hides the one in the snapshot.
  const base::Json* outline = structured->contains("outline")
                                  ? member(*structured, "outline")
                                  : (snapshot != nullptr ? member(*snapshot, "outline") : nullptr);
  if (outline != nullptr && outline->is_string()) {
    const std::string_view trimmed = base::trim(outline->get_ref<const std::string&>());
    if (!trimmed.empty()) {
      std::string preview(base::prefix_chars(trimmed, kMaxOutlineChars));
      // The preview is a prefix of the trimmed text, so having fewer bytes means it was cut,
      // whatever the width of its characters. The ellipsis comes on top of the character limit.
      if (preview.size() < trimmed.size()) preview += "\u2026";
      digest["outline_preview"] = std::move(preview);
    }
  }

  if (digest.empty()) return std::nullopt;
  return with_header(kBrowserAppendixHeader, base::to_pretty(digest));
}

bool is_typed_browser_tool(std::string_view name) {
  return name == "browser_type" || name == "browser_click" || name == "browser_dialog" || name == "browser_pointer" ||
         name == "browser_navigate" || name == "get_browser_state";
}

std::optional<std::string_view> browser_recovery_hint(std::string_view action, std::string_view text) {
  // Checked first because the phrases include everyday words such as "stale", which in another
  // tool's output would otherwise bring up browser advice.
  if (!is_typed_browser_tool(action)) return std::nullopt;
  // Entries must be lower case, since they are searched for in lower-cased text. Their order does
  // not matter because every match gives the same hint, and the broad ones overlap the specific:
  // "browser_ref_stale" already contains "stale".
  static constexpr std::array<std::string_view, 16> kPhrases = {
      "browser_route_unavailable",
      "browser_requires_setup",
      "browser_binding_ambiguous",
      "browser_binding_stale",
      "browser_wrong_target",
      "browser_tab_required",
      "browser_tab_not_found",
      "browser_ref_stale",
      "browser_input_trust_unavailable",
      "browser_endpoint_owner_mismatch",
      "browser_consent",
      "browser_reconnect",
      "browser_action_unavailable",
      "binding",
      "stale",
      "devtools",
  };
  const std::string lowered = base::to_lower_ascii(text);
  for (std::string_view phrase : kPhrases) {
    if (contains(lowered, phrase)) return kBrowserRecoveryHint;
  }
  return std::nullopt;
}

}  // namespace computer_use
