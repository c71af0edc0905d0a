// The two fixed name sets of the computer surface.
#include "computer_use/predicates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace computer_use {
namespace {

// Both answers are checked for each name, so a name added to the wrong list shows up. The
// "computer_click" row shows that a name must match whole, and the empty row guards against blank
// entries in the lists.
TEST(ComputerPredicates, EachSetHoldsItsNamesTrimmedAndCaseSensitive) {
  struct Case {
    std::string name;
    bool mutating, session;
  };
  // The rows cover names in both lists, in just one, and in neither; "get_browser_state" needs a
  // session but changes nothing.
  const std::vector<Case> cases = {
      {"click", true, false},
      {" click ", true, false},
      {"\tdouble_click\n", true, false},
      {"Click", false, false},
      {"computer_click", false, false},
      {"drag", true, false},
      {"scroll", true, false},
      {"hotkey", true, false},
      {"type_text", true, false},
      {"press_key", true, false},
      {"set_value", true, false},
      {"right_click", true, false},
      {"invoke_menu", true, false},
      {"browser_type", true, true},
      {"browser_click", true, true},
      {"browser_dialog", true, true},
      {"browser_pointer", true, true},
      {"browser_navigate", true, true},
      {"get_browser_state", false, true},
      {"set_agent_cursor_enabled", false, true},
      {"screenshot", false, false},
      {"get_window_state", false, false},
      {"wait", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The quotes in the message make padding in a failing name visible.
    EXPECT_EQ(is_mutating_action(c.name), c.mutating) << "'" << c.name << "'";
    EXPECT_EQ(needs_auto_session(c.name), c.session) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace computer_use
