// The three fixed name sets of the computer surface.
#include "computer_use/predicates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace computer_use {
namespace {

TEST(ComputerPredicates, EachSetHoldsItsNamesTrimmedAndCaseSensitive) {
  struct Case {
    std::string name;
    bool mutating, session, vision;
  };
  const std::vector<Case> cases = {
      {"click", true, false, false},
      {" click ", true, false, false},
      {"\tdouble_click\n", true, false, false},
      {"Click", false, false, false},
      {"computer_click", false, false, false},
      {"drag", true, false, false},
      {"scroll", true, false, false},
      {"hotkey", true, false, false},
      {"type_text", true, false, false},
      {"press_key", true, false, false},
      {"set_value", true, false, false},
      {"right_click", true, false, false},
      {"invoke_menu", true, false, false},
      {"browser_type", true, true, false},
      {"browser_click", true, true, false},
      {"browser_dialog", true, true, false},
      {"browser_pointer", true, true, false},
      {"browser_navigate", true, true, false},
      {"get_browser_state", false, true, false},
      {"set_agent_cursor_enabled", false, true, false},
      {"screenshot", false, false, true},
      {"zoom", false, false, true},
      {"get_desktop_state", false, false, true},
      {"computer_zoom", false, false, true},
      {"computer_screenshot", false, false, true},
      {"computer_get_desktop_state", false, false, true},
      {"get_window_state", false, false, false},
      {"wait", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mutating_action(c.name), c.mutating) << "'" << c.name << "'";
    EXPECT_EQ(needs_auto_session(c.name), c.session) << "'" << c.name << "'";
    EXPECT_EQ(is_vision_required_tool(c.name), c.vision) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace computer_use
