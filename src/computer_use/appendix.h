// Short, stable digests of the host's large "structuredContent": the windows
// of a listing and how to address them, the accessibility elements of a
// window snapshot (which can be clicked, which not, at most 120), and the
// live browser tab and element references. The pipeline files each text
// with a result's notes; it also appends the browser recovery hint to failed
// typed browser actions.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace computer_use {

inline constexpr std::string_view kWindowsAppendixHeader =
    "--- windows (use window_id + pid with get_window_state / actions) ---";
// Older tool outputs are compacted by the words "--- structured elements".
inline constexpr std::string_view kElementsAppendixHeader =
    "--- structured elements (prefer labeled element_token / AXButton|AXRow; skip unlabeled AXCell; "
    "offscreen=true is scrolled out of view \u2014 scroll it in and re-snapshot before clicking, never click it; "
    "frame_unreliable=true has a collapsed/absent AX frame, so its position is unknown; pixel x,y = "
    "screenshot_width/height of the image shown to you \u2014 never AX frames) ---";
inline constexpr std::string_view kBrowserAppendixHeader =
    "--- browser (use target_id + tab_id + ref with browser_* ; same session) ---";

// What one appendix shows at most.
inline constexpr size_t kMaxElementSummaries = 120;
inline constexpr size_t kMaxTabSummaries = 24;
inline constexpr size_t kMaxRefSummaries = 40;
inline constexpr size_t kMaxOutlineChars = 1200;

// The header line, a line feed and the pretty-printed digest of "windows";
// none when no window gives a summary.
std::optional<std::string> format_structured_windows_appendix(const base::Json* structured);
// The header line, a line feed and the compact digest of "elements"; none
// when no element gives a summary.
std::optional<std::string> format_structured_elements_appendix(const base::Json* structured);
// The header line, a line feed and the pretty-printed digest of a browser
// state; none when the content is not one or the digest stays empty.
std::optional<std::string> format_structured_browser_appendix(const base::Json* structured);

// The host's typed browser actions (exact names).
bool is_typed_browser_tool(std::string_view name);

inline constexpr std::string_view kBrowserRecoveryHint =
    "\n\nNivra browser recovery: re-bind with get_browser_state (fresh target_id/tab_id), re-snapshot for new "
    "refs, and keep the same session. Prefer Nivra `browser` for in-app tabs. Existing-profile setup "
    "(browser_prepare) is not agent-exposed \u2014 use a browser that already has remote debugging or an "
    "isolated launch outside this path. On macOS, trusted pointer input may activate the window; use "
    "input_route:\"dom_event\" only when synthetic DOM clicks are acceptable (effect stays unverifiable).";

// The browser hint for a typed browser action whose text (as the model will
// read it) names a binding, stale or routing failure.
std::optional<std::string_view> browser_recovery_hint(std::string_view action, std::string_view text);

}  // namespace computer_use
