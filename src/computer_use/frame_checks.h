// Whether an accessibility element can be clicked where its frame says: an
// element (or its nearest ancestor with a usable frame) that lies outside the
// window bounds, or whose own frame is collapsed to at most one pixel, is not
// where it claims to be. Used by the snapshot cache and the elements digest.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace computer_use {

// Element index -> element object of one snapshot; a later duplicate wins.
using ElementIndexMap = std::map<int64_t, const base::Json*>;
ElementIndexMap build_element_index_map(const base::Json& elements);

// A key's value as a number.
std::optional<double> frame_num(const base::Json& object, std::string_view key);
// Missing, not an object, a missing width ("w", else "width") or height
// ("h", else "height"), or either at most 1.
bool frame_is_degenerate(const base::Json* frame);
// The element frame and the window bounds do not overlap (touching counts
// as outside); false unless all eight numbers are present.
bool frame_outside_window(const base::Json* frame, const base::Json* bounds);

struct ElementClickFlags {
  bool outside_window = false;
  bool collapsed_frame = false;
  bool operator==(const ElementClickFlags&) const = default;
};
// Ancestors are walked at most this deep looking for a usable frame.
inline constexpr int kMaxAncestorWalk = 64;
ElementClickFlags element_click_flags(const base::Json& element, const ElementIndexMap& index,
                                      const base::Json* bounds);

}  // namespace computer_use
