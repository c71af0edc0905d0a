/*
 * Checks the three embedded skills against what the rest of the program and the model expect of
 * them. One test compares the parsed records, one the full outline of headings, and one looks for
 * exact phrases in the texts. The expected values are literal copies, so an edit to a document's
 * description, headings or quoted sentences has to be made here as well.
 */
#include "agent/tools/desktop/desktop_skills.h"

#include <gtest/gtest.h>

#include <sstream>

namespace agent::tools::desktop {
namespace {

// "#", "##" and "###" lines, in order, outside fenced blocks.
std::vector<std::string> headings(std::string_view body) {
  std::vector<std::string> out;
  // The stream needs a string of its own, since the view cannot feed it. The braces matter: with
  // parentheses this line would declare a function.
  std::istringstream lines{std::string(body)};
  bool fenced = false;
  for (std::string line; std::getline(lines, line);) {
    // A line that begins with three backticks flips the state, so a shell comment such as "#
    // install" inside a block is not taken for a heading. An indented fence does not count.
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced && line.starts_with("#")) out.push_back(line);
  }
  return out;
}

// The names arrive by value and are rewritten in that copy: "### " with {"click", "wait"} gives
// {"### click", "### wait"}.
std::vector<std::string> with_prefix(std::string_view prefix, std::vector<std::string> names) {
  for (std::string& name : names) name = std::string(prefix) + name;
  return names;
}

TEST(DesktopSkills, Records) {
  // The case holds the function rather than its result, so that the loop can call it twice.
  struct Case {
    ::skills::Skill (*skill)();
    std::string name;
    std::string path;
    std::string description;
  };
  const Case cases[] = {
      {computer_use_skill, "__internal_computer_use", "internal://computer_use",
       "Desktop Computer Use (system UI): find windows, read AX state, click/type in the background, verify results. "
       "Load before using the `computer` tool. Prefer `browser` for Nivra in-app tabs."},
      {browser_use_skill, "__internal_browser_use", "internal://browser_use",
       "In-app Nivra browser tabs: navigate (waits for load), read/find page (ref_*), trusted click/hover/fill/drag, "
       "dialogs, evaluate, network/console, wait, screenshots. Load before using the `browser` tool."},
      {chrome_use_skill, "__internal_chrome_use", "internal://chrome_use",
       "User's real Chrome via the Nivra extension: navigate, list/switch tabs, read/find page (eN refs), "
       "click/hover/fill/drag, file upload, keyboard, scroll, wait, dialogs, evaluate, network/console, action "
       "stacks. Load before using the `chrome` tool. Prefer webfetch / run_tool when no signed-in session is needed."},
  };
  for (const Case& c : cases) {
    const ::skills::Skill first = c.skill();
    // The second call takes the path where the document is already registered; it has to give the
    // same body as the first.
    const ::skills::Skill again = c.skill();
    EXPECT_EQ(first.name, c.name);
    EXPECT_EQ(first.path, c.path);
    EXPECT_EQ(first.description, c.description);
    EXPECT_EQ(first.body, again.body);
    // Two empty bodies would also compare equal above, so emptiness is checked separately.
    EXPECT_FALSE(first.body.empty());
  }
}

// Whole lists are compared, so a heading that is added, removed, renamed or moved fails the test,
// not just a missing one.
TEST(DesktopSkills, Headings) {
  struct Case {
    ::skills::Skill (*skill)();
    std::vector<std::string> expected;
  };
  std::vector<std::string> computer = {"# Computer Use",
                                       "## Ground rules",
                                       "## Loop",
                                       "## What Nivra adds to results",
                                       "## Escalation",
                                       "## Pixels",
                                       "## Electron and Chromium apps",
                                       "## Action notes"};
  // The third-level headings are appended after the last "##" one, so the document must keep them
  // all under its final section, in this order.
  for (auto& h : with_prefix(
           "### ", {"list_windows", "get_window_state", "verify_state", "click", "scroll", "get_desktop_state", "zoom",
                    "wait", "bring_to_front", "clipboard_read", "System Chrome / Edge (typed browser tools)",
                    "start_session / end_session / set_agent_cursor_enabled"})) {
    computer.push_back(h);
  }
  std::vector<std::string> browser = {"# Browser Use", "## Playbook", "## Actions"};
  for (auto& h : with_prefix(
           "### ",
           {"list_tabs",       "navigate",      "switch_tab",    "close_tabs", "go_back_or_forward", "screenshot",
            "get_web_content", "read_page",     "click_element", "hover",      "fill_or_select",     "find_on_page",
            "handle_dialog",   "drag_and_drop", "file_upload",   "evaluate",   "network_requests",   "console_messages",
            "keyboard",        "scroll",        "wait"})) {
    browser.push_back(h);
  }
  std::vector<std::string> chrome = {"# Chrome Use", "## Playbook", "## Actions"};
  for (auto& h :
       with_prefix("### ", {"list_tabs",          "navigate",         "switch_tab",       "close_tabs",
                            "go_back_or_forward", "get_web_content",  "read_page",        "click_element / hover",
                            "fill_or_select",     "keyboard",         "scroll",           "wait",
                            "handle_dialog",      "find_on_page",     "drag_and_drop",    "file_upload",
                            "evaluate",           "network_requests", "console_messages", "screenshot"})) {
    chrome.push_back(h);
  }
  const Case cases[] = {{computer_use_skill, computer}, {browser_use_skill, browser}, {chrome_use_skill, chrome}};
  // The skill's name is printed on a mismatch, since the three cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(headings(c.skill().body), c.expected) << c.skill().name;
}

TEST(DesktopSkills, TextsThatOtherPartsRelyOn) {
  const std::string computer = computer_use_skill().body;
  // The result fields the computer pipeline adds.
  for (const char* field : {"`nivra_effect.observed`", "`nivra_escalation`", "`cua_effect`", "`screenshot_unchanged`",
                            "`background_input`"}) {
    // The backticks are part of the search, so the field has to appear in the text as inline code,
    // not just as a word.
    EXPECT_NE(computer.find(field), std::string::npos) << field;
  }
  const std::string browser = browser_use_skill().body;
  // The sentence is matched to the letter, so even a small rewording in the document fails here.
  EXPECT_NE(browser.find("Only files inside the project working directory can be uploaded; anything else is refused."),
            std::string::npos);
  EXPECT_NE(browser.find("Requires a vision-capable model."), std::string::npos);
  // This system's fetch tool is `webfetch`.
  for (std::string_view text : {chrome_use_document(), browser_use_document(), computer_use_document()}) {
    // The raw documents are searched here instead of the parsed bodies, so a mention outside the
    // body is caught too.
    EXPECT_EQ(text.find("web_fetch"), std::string_view::npos);
  }
  EXPECT_NE(chrome_use_skill().body.find("Prefer `webfetch` for public pages"), std::string::npos);
}

}  // namespace
}  // namespace agent::tools::desktop
