/*
 * Resolves the element a tool call addresses against the cached window snapshots, then lets the
 * call pass, refuses it, moves it to another element or completes its addressing.
 * store_snapshot_cache fills tables.snapshot_caches, one entry per window key, and the other
 * functions that take the tables read them as const, so a window's elements can be found only
 * after its snapshot was stored. The functions that rewrite arguments take them by value and hand
 * the changed object back. The rest work without the tables: they build capture keys, hash image
 * text, add a field to a result text, and reduce a window's elements, title and focus to one hash.
 */
#include "computer_use/targeting.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/siphash.h"
#include "base/utf8.h"
#include "computer_use/args.h"
#include "computer_use/frame_checks.h"
#include "computer_use/json_readings.h"
#include "computer_use/vision.h"

namespace computer_use {
namespace {

// The pointer leads into `object` and lasts only as long as that object is unchanged. A key
// present with a JSON null still gives a non-null pointer, so callers check the type themselves.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const base::Json& object, std::string_view key) {
  return json_text_at(object, key).value_or(std::string());
}

// The text of a non-blank string member, trimmed.
std::optional<std::string> non_blank_text(const base::Json& object, std::string_view key) {
  auto text = json_text_at(object, key);
  if (!text) return std::nullopt;
  std::string t(base::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<WindowKey> key_of(const base::Json& object) { return effect_target_key(object); }

// The text before the first colon, as in "s0000002a" from "s0000002a:7". Without a colon, find
// gives npos and the whole token comes back.
std::string snapshot_part(std::string_view token) { return std::string(token.substr(0, token.find(':'))); }

// The first element with the index wins if it occurs twice. The pointer leads into `elements`, so
// it must not outlive that vector.
const CachedElement* find_by_index(const std::vector<CachedElement>& elements, int64_t index) {
  for (const auto& e : elements) {
    if (e.element_index == index) return &e;
  }
  return nullptr;
}

std::optional<double> first_num(const base::Json& frame, std::string_view a, std::string_view b) {
  if (auto v = frame_num(frame, a)) return v;
  return frame_num(frame, b);
}

// NaN-ignoring min and max, as the overlap of two frames needs.
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// Area shared by two frames, or 0 when a frame or one of its four numbers is missing. Frames at
// 0,0 and 5,5, both 10 by 10, give min(10,15) - max(0,5) = 5 on each axis, so 25.
double overlap_area(const std::optional<base::Json>& a, const std::optional<base::Json>& b) {
  if (!a || !b || !a->is_object() || !b->is_object()) return 0;
  auto ax = frame_num(*a, "x"), ay = frame_num(*a, "y"), aw = first_num(*a, "w", "width"),
       ah = first_num(*a, "h", "height");
  auto bx = frame_num(*b, "x"), by = frame_num(*b, "y"), bw = first_num(*b, "w", "width"),
       bh = first_num(*b, "h", "height");
  if (!ax || !ay || !aw || !ah || !bx || !by || !bw || !bh) return 0;
  const double w = nan_min(*ax + *aw, *bx + *bw) - nan_max(*ax, *bx);
  const double h = nan_min(*ay + *ah, *by + *bh) - nan_max(*ay, *by);
  // Both sides must be positive before multiplying: frames apart on both axes give two negative
  // sides, and -5 times -4 would pass for an area of 20. A NaN side fails the comparison and also
  // gives 0.
  return w > 0 && h > 0 ? w * h : 0;
}

bool usable_frame(const CachedElement& e) {
  return !frame_is_degenerate(e.frame ? &*e.frame : nullptr) && !e.outside_window && !e.collapsed_frame;
}

// An id without a number counts as 0, which puts it among the first to be evicted.
uint64_t snapshot_number_or_zero(const SnapshotCache& entry) { return snapshot_id_num(entry.snapshot_id).value_or(0); }

// A missing or non-numeric member adds nothing to the hash. Whatever form the number has in the
// JSON, the hash receives a signed 64-bit integer.
void write_frame_number(base::SipHasher13& h, const base::Json& frame, std::string_view key) {
  const base::Json* v = member(frame, key);
  if (v == nullptr || !v->is_number()) return;
  // Unsigned is tested first because is_number_integer is also true for unsigned values. Those
  // above the int64 maximum are clamped, since a plain cast would turn them negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    h.write_i64_le(u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(u));
  } else if (v->is_number_integer()) {
    h.write_i64_le(v->get<int64_t>());
  } else {
    h.write_i64_le(round_saturating(v->get<double>()));
  }
}

void write_text(base::SipHasher13& h, std::string_view text) {
  h.write(text);
  // The byte 0xFF never occurs in valid UTF-8, so it marks where a text ends. Without it "ab" then
  // "c" would hash the same as "a" then "bc".
  h.write_u8(0xFF);
}

// The first present of two keys decides.
const base::Json* first_present(const base::Json& object, std::string_view a, std::string_view b) {
  if (const base::Json* v = member(object, a)) return v;
  return member(object, b);
}

}  // namespace

// Content lacking an elements array, a non-empty snapshot_id or a window key returns early and
// leaves the cache as it was, including an older snapshot of the same window.
void store_snapshot_cache(HostTables& tables, const base::Json* structured) {
  if (structured == nullptr || !structured->is_object()) return;
  const base::Json* elements = member(*structured, "elements");
  if (elements == nullptr || !elements->is_array()) return;
  auto snapshot_id = json_text_at(*structured, "snapshot_id");
  if (!snapshot_id || snapshot_id->empty()) return;
  auto key = key_of(*structured);
  if (!key) return;
  const base::Json* bounds = member(*structured, "window_bounds");
  // Bounds of the wrong type count as absent; the snapshot is still stored.
  if (bounds != nullptr && !bounds->is_object()) bounds = nullptr;

  // Built from the whole array before the loop, so the flags of one element can take others into
  // account wherever they stand in the list.
  const ElementIndexMap index = build_element_index_map(*elements);
  SnapshotCache entry;
  entry.snapshot_id = *snapshot_id;
  for (const auto& element : *elements) {
    auto element_index = json_i64_at(element, "element_index");
    auto token = json_text_at(element, "element_token");
    // An element missing its index or token is left out of the cache, so later lookups treat it as
    // unknown.
    if (!element_index || !token) continue;
    CachedElement cached;
    cached.element_index = *element_index;
    cached.element_token = std::move(*token);
    cached.role = text_or_empty(element, "role");
    cached.label = element_label(element);
    cached.parent_index = json_i64_at(element, "parent_index");
    if (const base::Json* frame = member(element, "frame")) cached.frame = *frame;
    const ElementClickFlags flags = element_click_flags(element, index, bounds);
    cached.outside_window = flags.outside_window;
    cached.collapsed_frame = flags.collapsed_frame;
    entry.elements.push_back(std::move(cached));
  }
  entry.vision = vision_dims_from_structured(*structured);

  auto& caches = tables.snapshot_caches;
  // Snapshot numbers only grow on one host run: a smaller one means the host
  // restarted, and every older snapshot is void.
  if (auto number = snapshot_id_num(entry.snapshot_id)) {
    // The largest number is taken over all windows, not just this one. With 5 and 9 cached, a new
    // 7 is below 9, so both go and 7 is stored alone. An equal number clears nothing, and ids
    // without a number take no part.
    std::optional<uint32_t> largest;
    for (const auto& [k, cached] : caches) {
      if (auto n = snapshot_id_num(cached.snapshot_id); n && (!largest || *n > *largest)) largest = n;
    }
    if (largest && *largest > *number) caches.clear();
  }
  // Replaces the window's previous entry, so tokens found only in the older snapshot stop
  // resolving. This must come after the clear above, which would otherwise drop the new entry too.
  caches[*key] = std::move(entry);
  // A call adds at most one entry, so one erase restores the limit. The new entry competes as
  // well: if its id has no number it counts as 0 and may be the one dropped. On a tie the first in
  // map order goes.
  if (caches.size() > kMaxSnapshotCaches) {
    auto smallest = caches.begin();
    for (auto it = caches.begin(); it != caches.end(); ++it) {
      if (snapshot_number_or_zero(it->second) < snapshot_number_or_zero(smallest->second)) smallest = it;
    }
    caches.erase(smallest);
  }
}

std::optional<ResolvedTarget> resolve_target_element(const HostTables& tables, const base::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto& caches = tables.snapshot_caches;
  // A token decides alone: once it is present, a failed lookup returns nothing and element_index
  // is not tried, so an outdated token cannot turn into a click on whatever now has that index.
  if (auto token_text = json_text_at(arguments, "element_token")) {
    const std::string token(base::trim(*token_text));
    if (token.empty()) return std::nullopt;
    // When the arguments name a window, only its snapshot is searched. A token cached for another
    // window does not resolve.
    if (auto key = key_of(arguments)) {
      auto entry = caches.find(*key);
      if (entry == caches.end()) return std::nullopt;
      for (const auto& e : entry->second.elements) {
        if (e.element_token == token) return ResolvedTarget{entry->second, e};
      }
      return std::nullopt;
    }
    // Without a window, the token's own prefix selects the snapshots to search, and the full token
    // must still match an element there.
    const std::string part = snapshot_part(token);
    for (const auto& [k, entry] : caches) {
      if (entry.snapshot_id != part) continue;
      for (const auto& e : entry.elements) {
        if (e.element_token == token) return ResolvedTarget{entry, e};
      }
    }
    return std::nullopt;
  }
  auto element_index = json_i64_at(arguments, "element_index");
  auto key = key_of(arguments);
  if (!element_index || !key) return std::nullopt;
  auto entry = caches.find(*key);
  if (entry == caches.end()) return std::nullopt;
  // An index has meaning only within its snapshot, so a different snapshot_id gives no target.
  // When none is given, the window's cached snapshot is assumed.
  if (auto snapshot = json_text_at(arguments, "snapshot_id"); snapshot && *snapshot != entry->second.snapshot_id) {
    return std::nullopt;
  }
  if (const CachedElement* e = find_by_index(entry->second.elements, *element_index)) {
    return ResolvedTarget{entry->second, *e};
  }
  return std::nullopt;
}

std::optional<std::string> enforce_click_safety(const HostTables& tables, std::string_view tool,
                                                const base::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  // An element address takes precedence over coordinates: a call carrying both is judged by its
  // element and skips the pixel check.
  const bool element_path = non_blank_text(arguments, "element_token") || json_i64_at(arguments, "element_index");
  if (!element_path) return check_pixel_bounds(tables, arguments);
  auto target = resolve_target_element(tables, arguments);
  // An unresolved target is not refused here, because there are no cached flags to judge it by.
  if (!target) return std::nullopt;
  const CachedElement& e = target->element;
  std::string_view reason;
  // Collapsed is tested first, so an element with both flags gets that reason. An element with
  // neither flag leaves without a refusal.
  if (e.collapsed_frame) {
    reason =
        "has a collapsed AX frame (w/h ≤ 1px): a clamped virtualized-list position where a different visible row is "
        "actually rendered";
  } else if (e.outside_window) {
    reason = "is scrolled out of view (its AX frame — or its owning row's — lies outside the window)";
  } else {
    return std::nullopt;
  }
  // The label brings its own leading space and quotes, giving (AXCell "Inbox") with a label and
  // (AXCell) without.
  const std::string label = e.label.empty() ? std::string() : " \"" + e.label + "\"";
  return "Nivra blocked this " + std::string(tool) + ": element " + e.element_token + " (" + e.role + label + ") " +
         std::string(reason) +
         ". Its reported position is not clickable, so the click would land on whatever is rendered there instead "
         "(virtualized-list wrong-item click). Recovery: scroll the target into view, call get_window_state for a "
         "fresh snapshot, then click the fresh element_token. If the control is clearly visible in the screenshot, "
         "click with PNG pixel x,y read off that image (top-left origin) instead.";
}

// Looks among the direct children first and turns to the parent only when no child qualifies.
// Result is a position in `elements`, not an element_index.
std::optional<size_t> preferred_click_target(const std::vector<CachedElement>& elements, const CachedElement& target) {
  std::optional<size_t> button, other;
  double button_area = 0, other_area = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    const CachedElement& c = elements[i];
    // An empty parent_index never equals a number, so top-level elements drop out here.
    if (c.parent_index != target.element_index || c.label.empty() || !usable_frame(c) || c.role == "AXStaticText") {
      continue;
    }
    const double area = overlap_area(c.frame, target.frame);
    // Both references must pick the same role's pair, so that buttons compete only with buttons
    // and the other roles among themselves.
    auto& slot = c.role == "AXButton" ? button : other;
    double& best = c.role == "AXButton" ? button_area : other_area;
    // The first candidate takes the slot even with an area of 0, so a lone child without overlap
    // is still chosen. After that only a strictly larger area wins: areas 0, 40, 40 select the
    // second.
    if (!slot || area > best) {
      slot = i;
      best = area;
    }
  }
  // Role outranks area: a button overlapping by 10 is preferred to another role overlapping by
  // 500.
  if (button) return button;
  if (other) return other;
  if (!target.parent_index) return std::nullopt;
  for (size_t i = 0; i < elements.size(); ++i) {
    const CachedElement& p = elements[i];
    // The first element with the parent's index settles the matter. If it is unsuitable the search
    // ends, without climbing to further ancestors.
    if (p.element_index != *target.parent_index) continue;
    if ((p.role == "AXButton" || p.role == "AXRow") && !p.label.empty() && usable_frame(p)) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

// Each exit before the rewrite returns the arguments unchanged and no note, so the presence of a
// note tells the caller that the target moved.
std::pair<base::Json, std::optional<std::string>> remap_unlabeled_cell_click(const HostTables& tables,
                                                                             base::Json arguments) {
  if (tables.snapshot_caches.empty() || !arguments.is_object()) return {std::move(arguments), std::nullopt};
  auto target = resolve_target_element(tables, arguments);
  if (!target) return {std::move(arguments), std::nullopt};
  const CachedElement& cell = target->element;
  if (cell.role != "AXCell" || !cell.label.empty()) return {std::move(arguments), std::nullopt};
  auto chosen = preferred_click_target(target->entry.elements, cell);
  if (!chosen) return {std::move(arguments), std::nullopt};
  const CachedElement& replacement = target->entry.elements[*chosen];
  if (replacement.element_token == cell.element_token) return {std::move(arguments), std::nullopt};
  std::string note = "Nivra remapped click target from unlabeled AXCell [" + std::to_string(cell.element_index) +
                     "] to " + replacement.role + " [" + std::to_string(replacement.element_index) + "] \"" +
                     replacement.label + "\" (Electron/Chromium lists: prefer labeled button/row).";
  // The three fields change together so that they describe one element. A leftover element_index
  // or snapshot_id would still point at the cell or at another snapshot.
  arguments["element_token"] = replacement.element_token;
  arguments["element_index"] = replacement.element_index;
  arguments["snapshot_id"] = target->entry.snapshot_id;
  return {std::move(arguments), std::move(note)};
}

std::optional<std::string> reject_bare_element_index_if_needed(const base::Json& arguments, int64_t element_index,
                                                               bool has_snapshot, bool has_point) {
  auto token = json_text_at(arguments, "element_token");
  // One of the three is enough to pass: a valid token, a snapshot or a point.
  if ((token && is_valid_element_token(*token)) || has_snapshot || has_point) return std::nullopt;
  return "Nivra: bare element_index (" + std::to_string(element_index) +
         ") is not accepted by Cua Driver 0.17 without element_token or snapshot_id. Call get_window_state for this "
         "pid+window_id, then retry with the element_token from that snapshot (shape sXXXXXXXX:N), or pass "
         "element_index + matching snapshot_id + window_id.";
}

base::Result<base::Json> enrich_element_addressing(const HostTables& tables, base::Json arguments) {
  if (!arguments.is_object()) return arguments;
  // A valid token carries its snapshot, so the missing id comes from the token without consulting
  // the cache. A non-blank snapshot_id is kept as given, and an invalid token falls through to the
  // index path.
  if (auto token = json_text_at(arguments, "element_token"); token && is_valid_element_token(*token)) {
    if (non_blank_text(arguments, "snapshot_id")) return arguments;
    arguments["snapshot_id"] = snapshot_part(base::trim(*token));
    return arguments;
  }
  auto element_index = json_i64_at(arguments, "element_index");
  if (!element_index) return arguments;
  const auto snapshot = non_blank_text(arguments, "snapshot_id");
  const bool has_snapshot = snapshot.has_value();
  const bool has_point = json_f64_at(arguments, "x") && json_f64_at(arguments, "y");
  // Used wherever the cache cannot complete the address: the arguments pass unchanged if a
  // snapshot or a full x,y pair accompanies the index, and otherwise the call fails with the
  // refusal text.
  auto bare_check = [&]() -> base::Result<base::Json> {
    if (auto refusal = reject_bare_element_index_if_needed(arguments, *element_index, has_snapshot, has_point)) {
      return base::fail(std::move(*refusal));
    }
    return arguments;
  };
  auto key = key_of(arguments);
  if (!key) return bare_check();
  auto entry = tables.snapshot_caches.find(*key);
  if (entry == tables.snapshot_caches.end()) return bare_check();
  // The index belongs to a snapshot other than the cached one, so adding a cached token could name
  // a different element. The arguments go on as they came.
  if (snapshot && *snapshot != base::trim(entry->second.snapshot_id)) return arguments;
  const CachedElement* e = find_by_index(entry->second.elements, *element_index);
  if (e == nullptr) return bare_check();
  // Replaces an invalid token if there was one. A snapshot_id given by the caller stays, having
  // already matched the cached one.
  arguments["element_token"] = e->element_token;
  if (!has_snapshot) arguments["snapshot_id"] = entry->second.snapshot_id;
  return arguments;
}

std::optional<std::string> capture_hash_key(std::string_view tool, const base::Json* arguments) {
  if (tool == "zoom") {
    if (arguments == nullptr || !arguments->is_object()) return std::nullopt;
    auto it = arguments->find("window_id");
    // Window and rounded corners form the key, so another region of the same window gets its own:
    // window 42 with corners 1,2 and 30,40 gives "zoom:42:1,2,30,40". A coordinate that cannot be
    // read counts as 0.
    std::string key = "zoom:" + window_key(it == arguments->end() ? nullptr : &*it).value_or(std::string()) + ":";
    bool first = true;
    for (const char* name : {"x1", "y1", "x2", "y2"}) {
      if (!first) key += ",";
      first = false;
      key += std::to_string(round_saturating(json_f64_at(*arguments, name).value_or(0)));
    }
    return key;
  }
  if (tool == "get_desktop_state") return std::string("desktop");
  if (tool == "get_window_state") {
    if (arguments == nullptr) return std::nullopt;
    auto key = effect_target_key(*arguments);
    if (!key) return std::nullopt;
    return "window:" + std::to_string(key->pid) + ":" + key->window_id;
  }
  return std::nullopt;
}

const base::Json* first_image_item(const base::Json* content) {
  if (content == nullptr || !content->is_array()) return nullptr;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    const base::Json* type = member(item, "type");
    const bool is_image = type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "image";
    const bool is_text = type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "text";
    // An item without the type "image" still counts when it has both data and mimeType, unless its
    // type says "text". The returned pointer leads into `content`.
    if (is_image || (item.contains("data") && item.contains("mimeType") && !is_text)) return &item;
  }
  return nullptr;
}

// Hashes the encoded text without decoding it, so equal hashes stand for equal text rather than
// equal pixels. Later images in the array are ignored.
std::optional<uint64_t> first_image_hash(const base::Json* content) {
  const base::Json* item = first_image_item(content);
  if (item == nullptr) return std::nullopt;
  auto data = json_text_at(*item, "data");
  if (!data) return std::nullopt;
  base::SipHasher13 h;
  write_text(h, *data);
  return h.finish();
}

std::string insert_tool_field(std::string_view text, std::string_view key, const base::Json& value) {
  const std::string_view trimmed = base::trim(text);
  auto parsed = parse_bounded_json(trimmed);
  if (parsed && parsed->is_object()) {
    base::Json object = std::move(*parsed);
    // Either key marks a hybrid output, whose new field belongs inside "response"; one with only
    // "parts" gets a new "response" object.
    if (object.contains("parts") || object.contains("response")) {
      std::optional<base::Json> previous;
      if (auto it = object.find("response"); it != object.end()) previous = *it;
      swap_remove(object, "response");
      base::Json response;
      if (!previous) {
        response = base::Json::object();
      } else if (previous->is_object()) {
        response = std::move(*previous);
      } else {
        // A response that is not an object is kept under "value" to make room for the field: "ok"
        // plus a field note of 1 becomes an object with value "ok" and note 1.
        response = base::Json::object();
        response["value"] = std::move(*previous);
      }
      response[std::string(key)] = value;
      object["response"] = std::move(response);
    } else {
      object[std::string(key)] = value;
    }
    return base::to_compact(object);
  }
  // Also reached by valid JSON that is not an object, such as an array: "[1]" stays as text and
  // the field follows it. Blank text becomes a new object holding just the field.
  if (!trimmed.empty()) return std::string(trimmed) + "\n\n" + std::string(key) + ": " + base::to_compact(value);
  base::Json object = base::Json::object();
  object[std::string(key)] = value;
  return base::to_compact(object);
}

std::optional<WindowFingerprint> fingerprint_from_structured(const base::Json* structured) {
  if (structured == nullptr || !structured->is_object()) return std::nullopt;
  const base::Json* elements = member(*structured, "elements");
  if (elements == nullptr || !elements->is_array()) return std::nullopt;
  base::SipHasher13 h;
  for (const auto& element : *elements) {
    // Each text is written even when empty, which keeps the fields of an element in fixed
    // positions. Elements are hashed in array order, so reordering them changes the fingerprint.
    write_text(h, text_or_empty(element, "role"));
    write_text(h, element_label(element));
    write_text(h, text_or_empty(element, "value"));
    if (const base::Json* frame = member(element, "frame"); frame != nullptr && frame->is_object()) {
      // Both spellings of the size are tried, and absent ones add nothing.
      for (const char* k : {"x", "y", "w", "width", "h", "height"}) write_frame_number(h, *frame, k);
    }
  }
  WindowFingerprint fp;
  // If "title" is present but not a string, "window_title" is not tried and the title stays empty.
  if (const base::Json* title = first_present(*structured, "title", "window_title");
      title != nullptr && title->is_string()) {
    fp.title = std::string(base::trim(title->get_ref<const std::string&>()));
  }
  // Title and focus go into the same hash, so elements_hash changes with them even when the
  // elements do not.
  write_text(h, fp.title);
  if (const base::Json* focus = first_present(*structured, "focused_element", "focus");
      focus != nullptr && focus->is_object()) {
    const std::string role = text_or_empty(*focus, "role");
    const std::string label = element_label(*focus);
    fp.focus = label.empty() ? role : role + " " + debug_quote(label);
  }
  write_text(h, fp.focus);
  fp.elements_hash = h.finish();
  // Counts the whole array, including entries that are not objects.
  fp.element_count = elements->size();
  return fp;
}

}  // namespace computer_use
