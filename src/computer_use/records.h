// The records the computer-use stages share: the key that names one window,
// the cached element snapshot of a window, the text-only window fingerprint,
// the host's application rows, and the per-host tables that live as long as
// one host connection (ComputerHttpMcpTransport).
//
// Plain values. The tables belong to the connection and live on the loop:
// every stage reads and updates them synchronously, never across a
// suspension, so they need no lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "image/vision_scale.h"

namespace computer_use {

// A process id and the text form of a window id (window_key_text): names one
// window in every per-window table.
struct WindowKey {
  int64_t pid = 0;
  std::string window_id;
  auto operator<=>(const WindowKey&) const = default;
  bool operator==(const WindowKey&) const = default;
};

// One element of a cached window snapshot.
struct CachedElement {
  int64_t element_index = 0;
  std::string element_token;  // as the host wrote it, untrimmed
  std::string role;           // empty when missing or not a string
  std::string label;          // element_label()
  std::optional<int64_t> parent_index;
  std::optional<base::Json> frame;  // a copy of "frame", whatever its kind
  bool outside_window = false;      // own or nearest usable ancestor frame outside the window
  bool collapsed_frame = false;     // own frame is at most 1 wide or high
  bool operator==(const CachedElement&) const = default;
};

// The last snapshot of one window.
struct SnapshotCache {
  std::optional<image::VisionDims> vision;  // native and shown size of its screenshot
  std::string snapshot_id;                  // never empty
  std::vector<CachedElement> elements;      // in the host's order
};

// A text-only summary of a window, compared before and after an action.
struct WindowFingerprint {
  std::string title;
  std::string focus;
  uint64_t elements_hash = 0;
  uint64_t element_count = 0;
  bool operator==(const WindowFingerprint&) const = default;
};

struct StoredFingerprint {
  WindowFingerprint fingerprint;
  base::SteadyTime stored_at;
};

// One application of the host's list.
struct AppRow {
  std::string bundle_id;  // empty when the host gives none
  std::string name;       // empty when none
  int64_t pid = 0;
  bool active = false;  // the application in front
  bool operator==(const AppRow&) const = default;
};

struct AppRowsCache {
  base::SteadyTime fetched_at;
  std::vector<AppRow> rows;
};

// Snapshots are kept for at most this many windows.
inline constexpr size_t kMaxSnapshotCaches = 32;

// What one host connection remembers between calls of a run. Each table is
// specified by the stage that owns it; the connection only empties
// `driver_sessions` when it switches to another host.
struct HostTables {
  std::map<WindowKey, SnapshotCache> snapshot_caches;
  std::optional<image::VisionDims> desktop_vision_dims;  // last desktop capture
  std::optional<image::VisionDims> zoom_vision_dims;     // last zoom capture
  std::map<WindowKey, StoredFingerprint> fingerprints;
  std::map<std::string, uint64_t> capture_hashes;  // capture key -> hash of its last image
  std::set<std::string> driver_sessions;           // started on the current host
  std::optional<AppRowsCache> app_rows_cache;
};

}  // namespace computer_use
