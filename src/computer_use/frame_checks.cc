/*
 * Decides whether a click on an accessibility element would land in the window. The elements of a
 * snapshot are first indexed by number; element_click_flags then tests the element's own frame
 * and, unless that already lies outside, climbs the parent links through the index. The index
 * holds plain pointers into the elements array, so that array must outlive it and stay unchanged.
 */
#include "computer_use/frame_checks.h"

#include "computer_use/json_readings.h"

namespace computer_use {
namespace {

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first key that holds a number.
std::optional<double> first_num(const base::Json& object, std::string_view a, std::string_view b) {
  if (auto v = frame_num(object, a)) return v;
  return frame_num(object, b);
}

}  // namespace

ElementIndexMap build_element_index_map(const base::Json& elements) {
  ElementIndexMap index;
  if (!elements.is_array()) return index;
  for (const auto& element : elements) {
    if (!element.is_object()) continue;
    // A missing or non-integer index leaves the element out, so no child can reach it as a parent.
    if (auto i = json_i64_at(element, "element_index")) index[*i] = &element;
  }
  return index;
}

std::optional<double> frame_num(const base::Json& object, std::string_view key) {
  return json_f64(member(object, key));
}

bool frame_is_degenerate(const base::Json* frame) {
  if (frame == nullptr || !frame->is_object()) return true;
  auto w = first_num(*frame, "w", "width");
  auto h = first_num(*frame, "h", "height");
  if (!w || !h) return true;
  return *w <= 1.0 || *h <= 1.0;
}

bool frame_outside_window(const base::Json* frame, const base::Json* bounds) {
  // Unknown geometry is reported as not outside, so missing data alone does not flag an element.
  if (frame == nullptr || bounds == nullptr || !frame->is_object() || !bounds->is_object()) return false;
  auto x = frame_num(*frame, "x");
  auto y = frame_num(*frame, "y");
  auto w = first_num(*frame, "w", "width");
  auto h = first_num(*frame, "h", "height");
  // Window bounds are read long names first.
  auto wx = frame_num(*bounds, "x");
  auto wy = frame_num(*bounds, "y");
  auto ww = first_num(*bounds, "width", "w");
  auto wh = first_num(*bounds, "height", "h");
  if (!x || !y || !w || !h || !wx || !wy || !ww || !wh) return false;
  // With a window from x 100 to 900, a frame starting at 900 is outside and one starting at 899.5
  // is not.
  return *wx >= *x + *w || *wy >= *y + *h || *x >= *wx + *ww || *y >= *wy + *wh;
}

ElementClickFlags element_click_flags(const base::Json& element, const ElementIndexMap& index,
                                      const base::Json* bounds) {
  ElementClickFlags flags;
  const base::Json* frame = member(element, "frame");
  if (frame_outside_window(frame, bounds)) {
    flags.outside_window = true;
  } else if (!index.empty()) {
    const base::Json* current = &element;
    // The bound also ends a walk whose parent links form a cycle.
    for (int depth = 0; depth < kMaxAncestorWalk; ++depth) {
      auto parent_index = json_i64_at(*current, "parent_index");
      if (!parent_index) break;
      auto it = index.find(*parent_index);
      if (it == index.end()) break;
      const base::Json* parent_frame = member(*it->second, "frame");
      // The first ancestor with both sides above 1 settles the answer, inside or outside; the walk
      // does not go past it.
      if (!frame_is_degenerate(parent_frame)) {
        flags.outside_window = frame_outside_window(parent_frame, bounds);
        break;
      }
      current = it->second;
    }
  }
  if (frame != nullptr && frame->is_object()) {
    auto w = first_num(*frame, "w", "width");
    auto h = first_num(*frame, "h", "height");
    // Unlike frame_is_degenerate, a missing side leaves this false: collapsed needs both numbers.
    flags.collapsed_frame = w && h && (*w <= 1.0 || *h <= 1.0);
  }
  return flags;
}

}  // namespace computer_use
