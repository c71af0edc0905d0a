// Element targeting over the per-window snapshot cache: the last
// get_window_state of each window is kept (at most 32 windows, cleared when
// the host's snapshot numbers go backwards, i.e. it restarted), so that an
// element_token or element_index from the model resolves to the element it
// names. On that cache: clicks on elements whose frame is not clickable are
// refused, clicks on unlabeled AXCell containers move to their labeled
// button or row, and the addressing the host requires is completed. Also the
// capture keys and image hashes of the unchanged-screenshot check, adding a
// field to a result text, and the window fingerprint of the effect check.
//
// Synchronous functions over the connection's tables; they live on the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "computer_use/records.h"

namespace computer_use {

// Keeps the snapshot of a get_window_state result's structured content.
void store_snapshot_cache(HostTables& tables, const base::Json* structured);

struct ResolvedTarget {
  SnapshotCache entry;
  CachedElement element;
};
// The cached element the arguments address, with a copy of its snapshot.
std::optional<ResolvedTarget> resolve_target_element(const HostTables& tables, const base::Json& arguments);

// The refusal of a click on an element whose frame is collapsed or outside
// the window; pixel clicks go to the vision bounds check.
std::optional<std::string> enforce_click_safety(const HostTables& tables, std::string_view tool,
                                                const base::Json& arguments);

// The labeled child (a button first) or labeled parent row/button to click
// instead of `target`, an index into `elements`.
std::optional<size_t> preferred_click_target(const std::vector<CachedElement>& elements, const CachedElement& target);

// Moves a click on an unlabeled AXCell to its preferred target; the note
// says so.
std::pair<base::Json, std::optional<std::string>> remap_unlabeled_cell_click(const HostTables& tables,
                                                                             base::Json arguments);

// Adds snapshot_id / element_token the host needs; a bare element_index that
// nothing completes is refused (the error's display text is the refusal).
base::Result<base::Json> enrich_element_addressing(const HostTables& tables, base::Json arguments);

std::optional<std::string> reject_bare_element_index_if_needed(const base::Json& arguments, int64_t element_index,
                                                               bool has_snapshot, bool has_point);

// "zoom:<window>:<x1>,<y1>,<x2>,<y2>", "desktop", "window:<pid>:<window>" or none.
std::optional<std::string> capture_hash_key(std::string_view tool, const base::Json* arguments);
// SipHash-1-3 of the first image item's base64 text and 0xFF.
std::optional<uint64_t> first_image_hash(const base::Json* content);
// The first image item of a content array (shared with the vision stage).
const base::Json* first_image_item(const base::Json* content);

// Adds `key` to the JSON object of a result text (inside "response" of a
// hybrid output); a non-object text gets it appended after a blank line.
std::string insert_tool_field(std::string_view text, std::string_view key, const base::Json& value);

std::optional<WindowFingerprint> fingerprint_from_structured(const base::Json* structured);

}  // namespace computer_use
