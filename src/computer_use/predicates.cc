/*
 * Answers two yes-or-no questions about an action name by trimming it and searching fixed lists,
 * which share the five browser input and navigation names.
 */
#include "computer_use/predicates.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace computer_use {
namespace {

// The array size must match the number of names: a larger one would leave empty entries at the
// end, and a blank name would then match them.
constexpr std::array<std::string_view, 15> kMutating = {
    "click",        "drag",          "scroll",         "hotkey",          "type_text",
    "press_key",    "set_value",     "right_click",    "invoke_menu",     "double_click",
    "browser_type", "browser_click", "browser_dialog", "browser_pointer", "browser_navigate"};

constexpr std::array<std::string_view, 7> kAutoSession = {
    "browser_type",     "browser_click",     "browser_dialog",          "browser_pointer",
    "browser_navigate", "get_browser_state", "set_agent_cursor_enabled"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  const std::string_view t = base::trim(name);
  return std::find(set.begin(), set.end(), t) != set.end();
}

}  // namespace

bool is_mutating_action(std::string_view name) { return in(kMutating, name); }
bool needs_auto_session(std::string_view name) { return in(kAutoSession, name); }

}  // namespace computer_use
