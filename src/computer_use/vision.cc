/*
 * Converts between the native pixels of a host capture and the smaller image the model is shown.
 * Sizes are read from a result's size fields or, failing that, from the image bytes, and are kept
 * in HostTables for zoom, for the desktop and for each cached window. They then serve both
 * directions: result text has its size fields rewritten to the shown size, and coordinates coming
 * back are checked and scaled to native. The bounds check compares with the shown size, so it has
 * to run on the arguments before they are scaled.
 */
#include "computer_use/vision.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "computer_use/json_readings.h"
#include "computer_use/targeting.h"
#include "computer_use/tool_notes.h"

namespace computer_use {
namespace {

constexpr double kShownLongEdge = image::kVisionLongEdge;
constexpr double kSmallTextFactor = 2.0;

constexpr std::string_view kSmallTextWarning =
    " At this scale small text and tight controls may be illegible — zoom the region and click with "
    "from_zoom:true rather than estimating pixel x,y here.";

// The size fields of a result, quoted plainly or with escaped quotes (JSON
// inside a JSON string). RE2's \s and \d are ASCII only; these classes are
// the Unicode ones.
const RE2& dimension_pattern() {
  // Groups 1 and 3 keep the quotes as found, so an escaped key stays escaped, and group 2 is the
  // key that tells width from height. The number is matched but not captured, because it gets
  // replaced.
  static const RE2 re(
      "(\\\\?\")(screenshot_width|screenshot_height|png_width|png_height|image_width|image_height)(\\\\?\")"
      "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]*:[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]*-?\\p{Nd}+(?:\\.\\p{Nd}+)?"
      "(?:[eE][+-]?\\p{Nd}+)?");
  return re;
}

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Zero, negative and non-numeric sizes count as missing, so the caller moves on to its next
// source.
std::optional<double> positive(const base::Json& object, std::string_view key) {
  auto v = json_f64_at(object, key);
  if (v && *v > 0) return v;
  return std::nullopt;
}

// Standard base64 with its canonical "=" fill, else without any fill.
std::optional<std::string> decode_base64(std::string_view text) {
  if (auto bytes = base::base64_decode(text)) return std::move(*bytes);
  // Text that has its own fill and still fails is not padded further.
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  // The length decides the fill: "QUI" has three characters and becomes "QUI=". A remainder of 1
  // cannot come from base64 at all.
  switch (padded.size() % 4) {
    case 2: padded += "=="; break;
    case 3: padded += "="; break;
    case 0: break;
    default: return std::nullopt;
  }
  if (auto bytes = base::base64_decode(padded)) return std::move(*bytes);
  return std::nullopt;
}

std::optional<WindowKey> window_of(const base::Json& object) { return effect_target_key(object); }

// Only a JSON true counts; the string "true" or the number 1 does not.
bool from_zoom_flag(const base::Json& arguments) {
  const base::Json* v = member(arguments, "from_zoom");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// JSON has no form for NaN or infinity.
base::Json float_or_null(double v) { return std::isfinite(v) ? base::Json(v) : base::Json(nullptr); }

// Writes a converted point back; an existing key keeps its place.
void write_point(base::Json& arguments, const char* kx, const char* ky, const image::VisionDims& dims) {
  // Callers must have checked that both keys hold numbers: on a mutable object, [] would insert a
  // null for a missing key and the read would then throw.
  const double x = arguments[kx].get<double>();
  const double y = arguments[ky].get<double>();
  const auto [nx, ny] = dims.to_native(x, y);
  arguments[kx] = float_or_null(nx);
  arguments[ky] = float_or_null(ny);
}

bool all_numbers(const base::Json& arguments, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (!json_f64_at(arguments, k)) return false;
  }
  return true;
}

}  // namespace

// Shrinks so that the long edge fits and never enlarges: 3024x1964 becomes 1568x1018, while
// 800x600 stays. The native size is stored as given, but the shown sides are at least 1, so a zero
// side or a very thin strip cannot round down to nothing.
image::VisionDims vision_dims_for_native(double width, double height) {
  const double w = std::fmax(width, 1.0);
  const double h = std::fmax(height, 1.0);
  const double long_edge = std::fmax(w, h);
  image::VisionDims dims;
  dims.native_width = width;
  dims.native_height = height;
  if (long_edge > kShownLongEdge) {
    const double scale = kShownLongEdge / long_edge;
    dims.model_width = std::fmax(std::round(w * scale), 1.0);
    dims.model_height = std::fmax(std::round(h * scale), 1.0);
  } else {
    dims.model_width = std::round(w);
    dims.model_height = std::round(h);
  }
  return dims;
}

bool vision_dims_differ(const image::VisionDims& d) {
  // Half a pixel of tolerance keeps plain rounding from counting as a shrink: 800.4 shown as 800
  // is the same size.
  return std::fabs(d.native_width - d.model_width) > 0.5 || std::fabs(d.native_height - d.model_height) > 0.5;
}

std::optional<image::VisionDims> vision_dims_from_structured(const base::Json& structured) {
  if (!structured.is_object()) return std::nullopt;
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"screenshot_width", "screenshot_height"}, {"png_width", "png_height"}, {"image_width", "image_height"}};
  for (const auto& [kw, kh] : kPairs) {
    // Both sides must come from the same pair. A result with only screenshot_width falls through
    // to the png fields instead of mixing the two.
    auto w = positive(structured, kw);
    auto h = positive(structured, kh);
    if (w && h) return vision_dims_for_native(*w, *h);
  }
  return std::nullopt;
}

std::optional<image::VisionDims> vision_dims_from_content(const base::Json* content) {
  const base::Json* item = first_image_item(content);
  if (item == nullptr) return std::nullopt;
  auto data = json_text_at(*item, "data");
  if (!data) return std::nullopt;
  std::string_view text = *data;
  // A data URL is cut after its first comma, leaving the payload for the decoder.
  if (text.size() > 4 && text.starts_with("data:")) {
    const size_t comma = text.find(',');
    if (comma != std::string_view::npos) text = text.substr(comma + 1);
  }
  auto bytes = decode_base64(base::trim(text));
  if (!bytes) return std::nullopt;
  auto size = image::dims_from_image_bytes(*bytes);
  if (!size) return std::nullopt;
  return vision_dims_for_native(size->first, size->second);
}

void cache_vision_dims(std::optional<image::VisionDims>& slot, const base::Json* structured,
                       const base::Json* content) {
  std::optional<image::VisionDims> dims;
  if (structured != nullptr) dims = vision_dims_from_structured(*structured);
  // The image is decoded only when the size fields gave nothing.
  if (!dims) dims = vision_dims_from_content(content);
  // If neither source gives a size, the slot keeps its earlier value, and later clicks are still
  // measured against that.
  if (dims) slot = dims;
}

void fill_snapshot_vision_from_content(HostTables& tables, const base::Json* structured, const base::Json* content) {
  if (structured == nullptr) return;
  auto key = window_of(*structured);
  if (!key) return;
  auto entry = tables.snapshot_caches.find(*key);
  // This only completes an entry that exists and has no size yet, so the snapshot must be stored
  // first. A size already taken from the result's fields is not replaced.
  if (entry == tables.snapshot_caches.end() || entry->second.vision) return;
  if (auto dims = vision_dims_from_content(content)) entry->second.vision = dims;
}

// The result's own fields win. Otherwise the size comes from the slot belonging to the tool, so
// that slot must have been filled before the text is rewritten. Other tools have no slot and get
// nothing.
std::optional<image::VisionDims> vision_dims_for_rewrite(std::string_view tool, const HostTables& tables,
                                                         const base::Json* structured) {
  if (structured != nullptr) {
    if (auto dims = vision_dims_from_structured(*structured)) return dims;
  }
  if (tool == "zoom") return tables.zoom_vision_dims;
  if (tool == "get_desktop_state") return tables.desktop_vision_dims;
  if (tool == "get_window_state") {
    if (structured == nullptr) return std::nullopt;
    auto key = window_of(*structured);
    if (!key) return std::nullopt;
    auto entry = tables.snapshot_caches.find(*key);
    if (entry == tables.snapshot_caches.end()) return std::nullopt;
    return entry->second.vision;
  }
  return std::nullopt;
}

std::string rewrite_screenshot_dims_for_vision(std::string_view text, const image::VisionDims& dims) {
  // When nothing was shrunk the text is returned as it is, without a note.
  if (!vision_dims_differ(dims)) return std::string(text);
  const std::string shown_width = shortest_decimal(dims.model_width);
  const std::string shown_height = shortest_decimal(dims.model_height);
  std::string rewritten;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  size_t position = 0;
  // Each round copies the text since the last match, then writes the key with its own quotes and
  // the shown size: "png_width" : 3024 becomes "png_width": 1568. The search runs over the whole
  // input from a moving start, and a match is never empty, so the position always advances.
  while (position <= text.size() &&
         dimension_pattern().Match(input, position, text.size(), RE2::UNANCHORED, groups, 4)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    rewritten.append(text.substr(position, start - position));
    const std::string_view key(groups[2].data(), groups[2].size());
    rewritten.append(groups[1].data(), groups[1].size());
    rewritten.append(key);
    rewritten.append(groups[3].data(), groups[3].size());
    rewritten += ": ";
    rewritten += key.ends_with("width") ? shown_width : shown_height;
    position = start + groups[0].size();
  }
  rewritten.append(text.substr(std::min(position, text.size())));
  // A text that already mentions vision_downscale still has its sizes replaced but gets no further
  // note.
  if (rewritten.find("vision_downscale") != std::string::npos) return rewritten;

  const double larger_native = std::fmax(dims.native_width, dims.native_height);
  const double larger_shown = std::fmax(dims.model_width, dims.model_height);
  // The factor compares the long edges: 3024 over 1568 is 1.93, shown as 1.9. The warning below
  // tests the unrounded factor, so with a shown edge of 1568 it starts just above 3136 native
  // pixels, where the text still reads 2.0.
  const double factor = larger_shown > 0 ? larger_native / larger_shown : 1.0;
  char factor_text[64];
  std::snprintf(factor_text, sizeof factor_text, "%.1f", factor);
  std::string note = "Nivra vision: screenshot shown to the model is " +
                     std::to_string(trunc_saturating(dims.model_width)) + "x" +
                     std::to_string(trunc_saturating(dims.model_height)) + " (native capture was " +
                     std::to_string(trunc_saturating(dims.native_width)) + "x" +
                     std::to_string(trunc_saturating(dims.native_height)) + ", shrunk " + factor_text +
                     "x). Use the shown width/height for pixel x,y; Nivra remaps clicks to native before delivery.";
  if (factor > kSmallTextFactor) note += kSmallTextWarning;
  return append_tool_notes(rewritten, note);
}

std::optional<image::VisionDims> resolve_pixel_vision_dims(const HostTables& tables, const base::Json& arguments,
                                                           bool from_zoom) {
  // A click on a zoom image is measured against that image, whatever window or scope the arguments
  // also name.
  if (from_zoom) return tables.zoom_vision_dims;
  const base::Json* window_id = member(arguments, "window_id");
  auto window = window_key(window_id);
  const auto pid = json_i64_at(arguments, "pid");
  auto scope = json_text_at(arguments, "scope");
  // The desktop size applies only when neither a pid nor a window is given; with a window id the
  // window's own snapshot decides.
  if (scope && *scope == "desktop" && !pid && !window) return tables.desktop_vision_dims;
  if (!window) return std::nullopt;
  if (pid) {
    auto entry = tables.snapshot_caches.find(WindowKey{*pid, *window});
    if (entry == tables.snapshot_caches.end()) return std::nullopt;
    return entry->second.vision;
  }
  // Without a pid the first cached entry with this window id settles it, even if that entry has no
  // size.
  for (const auto& [key, entry] : tables.snapshot_caches) {
    if (key.window_id == *window) return entry.vision;
  }
  return std::nullopt;
}

// Returning nothing means no objection was found. That includes the cases where there is nothing
// to measure: arguments that are not an object, coordinates that are missing or not numbers, and a
// target whose shown size is unknown.
std::optional<std::string> check_pixel_bounds(const HostTables& tables, const base::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const bool from_zoom = from_zoom_flag(arguments);
  std::vector<std::pair<double, double>> points;
  if (all_numbers(arguments, {"x", "y"})) {
    points.emplace_back(*json_f64_at(arguments, "x"), *json_f64_at(arguments, "y"));
  } else if (all_numbers(arguments, {"from_x", "from_y", "to_x", "to_y"})) {
    points.emplace_back(*json_f64_at(arguments, "from_x"), *json_f64_at(arguments, "from_y"));
    points.emplace_back(*json_f64_at(arguments, "to_x"), *json_f64_at(arguments, "to_y"));
  } else {
    return std::nullopt;
  }
  auto dims = resolve_pixel_vision_dims(tables, arguments, from_zoom);
  if (!dims) return std::nullopt;
  // The upper edges are excluded, as a width of 1568 has columns 0 to 1567. For a drag, the first
  // end that falls outside is the one reported.
  for (const auto& [x, y] : points) {
    // Written so that a NaN coordinate counts as outside.
    const bool inside = x >= 0 && x < dims->model_width && y >= 0 && y < dims->model_height;
    if (inside) continue;
    return "Nivra blocked this click: (x=" + shortest_decimal(x) + ", y=" + shortest_decimal(y) +
           ") is outside the screenshot the model saw (" + shortest_decimal(dims->model_width) + "x" +
           shortest_decimal(dims->model_height) +
           " PNG pixels, top-left origin). Re-read coordinates off the last get_window_state / get_desktop_state / "
           "zoom image — never use AX frame, window bounds, or get_screen_size points as x,y.";
  }
  return std::nullopt;
}

// Arguments that are not scaled come back unchanged. Run it once per call: the result carries no
// mark that it is already in native pixels, so a second pass would scale it again.
base::Json scale_model_pixels_to_native(const HostTables& tables, std::string_view tool, base::Json arguments) {
  static constexpr std::string_view kScaled[] = {"click", "right_click", "double_click", "scroll", "drag", "zoom"};
  if (std::find(std::begin(kScaled), std::end(kScaled), tool) == std::end(kScaled)) return arguments;
  if (!arguments.is_object()) return arguments;
  // A token or an index addresses an element rather than a point, so any coordinates beside it are
  // left alone.
  if (auto token = json_text_at(arguments, "element_token"); token && !base::trim(*token).empty()) return arguments;
  if (json_i64_at(arguments, "element_index")) return arguments;
  auto dims = resolve_pixel_vision_dims(tables, arguments, from_zoom_flag(arguments));
  if (!dims || !vision_dims_differ(*dims)) return arguments;
  if (tool == "zoom") {
    // A rectangle is scaled as a whole or not at all; otherwise its corners would be in different
    // pixel units.
    if (!all_numbers(arguments, {"x1", "y1", "x2", "y2"})) return arguments;
    write_point(arguments, "x1", "y1", *dims);
    write_point(arguments, "x2", "y2", *dims);
    return arguments;
  }
  if (all_numbers(arguments, {"x", "y"})) write_point(arguments, "x", "y", *dims);
  if (all_numbers(arguments, {"from_x", "from_y", "to_x", "to_y"})) {
    write_point(arguments, "from_x", "from_y", *dims);
    write_point(arguments, "to_x", "to_y", *dims);
  }
  return arguments;
}

}  // namespace computer_use
