/*
 * Pins the embedded documents row by row, and the rules by which documents of their shape are
 * read. The expected tables repeat names, order, counts and versions, so an intended edit of a
 * document has to be made here too. Tests on the embedded data go through load() and
 * catalog_tools(), where a document that does not parse aborts the whole test process; the reading
 * rules are tried on small inline texts through parse(), which returns the failure.
 */
#include "mcp/desktop_catalogs.h"

#include <gtest/gtest.h>

#include <thread>

namespace mcp {
namespace {

// Names come in the order the JSON object yields them, which the row checks below expect to be
// document order. The properties key has to exist, so a tool without parameters must still carry
// an empty object.
std::vector<std::string> property_names(const base::Json& schema) {
  std::vector<std::string> names;
  for (const auto& [key, value] : schema.at("properties").items()) names.push_back(key);
  return names;
}

TEST(ComputerCatalog, NameChecks) {
  struct Case {
    std::string_view name;
    bool allowed;
  };
  // A name passes bare or with one prefix. computer_computer_click loses one prefix and is looked
  // up as computer_click, which no row has; computer_ leaves nothing; Computer_click does not
  // match the prefix and is looked up whole. Case and surrounding spaces count, so Click and a
  // padded click are refused.
  const Case cases[] = {
      {"click", true},
      {"computer_click", true},
      {"wait", true},
      {"computer_wait", true},
      {"set_agent_cursor_enabled", true},
      {"Click", false},
      {" click", false},
      {"click ", false},
      {"computer_", false},
      {"", false},
      {"computer_computer_click", false},
      {"Computer_click", false},
      {"browser_prepare", false},
      {"type_text_chars", false},
      {"set_input_files", false},
  };
  // The brackets make leading and trailing spaces visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(computer_catalog::is_allowed(c.name), c.allowed) << "[" << c.name << "]";
}

TEST(ComputerCatalog, Prefix) {
  // The prefix alone yields an empty string, not nullopt: the prefix was there, and it is
  // is_allowed() that refuses the empty rest.
  EXPECT_EQ(computer_catalog::strip_prefix("computer_"), std::optional<std::string>(""));
  EXPECT_EQ(computer_catalog::strip_prefix("compute"), std::nullopt);
  EXPECT_EQ(computer_catalog::strip_prefix("computer_click"), std::optional<std::string>("click"));
  EXPECT_EQ(computer_catalog::strip_prefix("xcomputer_click"), std::nullopt);
  EXPECT_EQ(computer_catalog::with_prefix("click"), "computer_click");
  // A prefix already present is not noticed: adding it twice gives a name that is_allowed()
  // refuses.
  EXPECT_EQ(computer_catalog::with_prefix("computer_click"), "computer_computer_click");
}

TEST(ComputerCatalog, Document) {
  const computer_catalog::CatalogFile& file = computer_catalog::load();
  EXPECT_EQ(file.version, "8");
  EXPECT_EQ(computer_catalog::catalog_version(), "8");
  EXPECT_EQ(file.prefix, "computer_");
  ASSERT_TRUE(file.note.has_value());
  EXPECT_TRUE(file.note->starts_with("Agent allowlist for Computer Use (Cua MCP)."));
  // Document order, not sorted: the vectors are compared element by element, so a moved row fails
  // as well as a missing one.
  const std::vector<std::string> expected = {"list_apps",
                                             "list_windows",
                                             "get_accessibility_tree",
                                             "get_window_state",
                                             "verify_state",
                                             "get_screen_size",
                                             "launch_app",
                                             "click",
                                             "double_click",
                                             "right_click",
                                             "drag",
                                             "scroll",
                                             "type_text",
                                             "press_key",
                                             "hotkey",
                                             "set_value",
                                             "invoke_menu",
                                             "get_desktop_state",
                                             "zoom",
                                             "wait",
                                             "bring_to_front",
                                             "clipboard_read",
                                             "page",
                                             "start_session",
                                             "end_session",
                                             "get_browser_state",
                                             "browser_click",
                                             "browser_type",
                                             "browser_navigate",
                                             "browser_pointer",
                                             "browser_dialog",
                                             "set_agent_cursor_enabled"};
  std::vector<std::string> names;
  for (const auto& tool : file.tools) names.push_back(tool.name);
  EXPECT_EQ(names, expected);
  // As many as the rows listed above: a repeated name would collapse in the set and give a smaller
  // count.
  EXPECT_EQ(computer_catalog::bare_allowlist().size(), 32u);
  // Row 11, counted from 0, is scroll and row 16 is invoke_menu. Their texts hold quotes and
  // non-ASCII characters, so these two also show that escapes and UTF-8 come through the parser
  // intact.
  EXPECT_EQ(file.tools[11].description,
            "Scroll the target window / element. Prefer by:\"page\" for large jumps; by:\"line\" only for fine "
            "nudges. amount 1\u201350.");
  EXPECT_EQ(file.tools[16].description,
            "Invoke an exact application-menu path (e.g. [\"File\", \"Export\u2026\"]) through accessibility; "
            "fails closed on missing/ambiguous items, never falls back to pixels.");
  // The document order of the top-level keys is part of the file's shape.
  std::vector<std::string> keys;
  const base::Json root = *base::parse_strict(computer_catalog::document());
  for (const auto& [key, value] : root.items()) keys.push_back(key);
  // The whole list is compared, so an extra top-level key fails here although parse() would ignore
  // it.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "prefix", "note", "tools"}));
}

TEST(ComputerCatalog, ConcurrentFirstUseAgrees) {
  // Both threads see one set (the same object), whichever built it.
  const std::set<std::string, std::less<>>* seen[2] = {};
  // Each thread writes its own slot, and both joins come before the slots are read, so the test
  // adds no race of its own.
  std::thread a([&] { seen[0] = &computer_catalog::allowlist(); });
  std::thread b([&] { seen[1] = &computer_catalog::allowlist(); });
  a.join();
  b.join();
  // Addresses are compared, not contents: two equal sets built separately would fail.
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(CatalogReading, RefusedShapes) {
  struct Case {
    const char* what;
    std::string text;
    bool computer;
  };
  // Apart from the texts that are no object at all, each one departs from a readable document in a
  // single point, so a failure here names the rule that was lost. For the repeated keys, a lenient
  // reader would silently keep one of the two values.
  const Case cases[] = {
      {"not an object", "[]", true},
      {"missing version", R"({"prefix":"p","tools":[]})", true},
      {"version a number", R"({"version":8,"prefix":"p","tools":[]})", true},
      {"missing prefix", R"({"version":"8","tools":[]})", true},
      {"note not a string", R"({"version":"8","prefix":"p","note":1,"tools":[]})", true},
      {"tools not an array", R"({"version":"8","prefix":"p","tools":{}})", true},
      {"row not an object", R"({"version":"8","prefix":"p","tools":["click"]})", true},
      {"row without description", R"({"version":"8","prefix":"p","tools":[{"name":"click"}]})", true},
      {"repeated key", R"({"version":"8","version":"9","prefix":"p","tools":[]})", true},
      {"repeated row key", R"({"version":"8","prefix":"p","tools":[{"name":"a","name":"b","description":""}]})", true},
      {"not JSON", "{", true},
      {"browser missing tools", R"({"version":"6"})", false},
      {"browser row without parameters", R"({"version":"6","tools":[{"name":"a","description":""}]})", false},
      {"browser parameters not an object", R"({"version":"6","tools":[{"name":"a","description":"","parameters":[]}]})",
       false},
      {"browser name a number", R"({"version":"6","tools":[{"name":1,"description":"","parameters":{}}]})", false},
  };
  for (const Case& c : cases) {
    const bool ok = c.computer ? computer_catalog::parse(c.text).has_value() : catalog::parse(c.text).has_value();
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(CatalogReading, UnknownKeysIgnored) {
  // Extra keys sit at the top level and inside a row; the absent note stays empty instead of
  // failing.
  auto computer = computer_catalog::parse(
      R"({"version":"1","prefix":"x_","extra":[1],"tools":[{"name":"a","description":"d","more":true}]})");
  ASSERT_TRUE(computer.has_value());
  EXPECT_EQ(computer->tools.size(), 1u);
  EXPECT_FALSE(computer->note.has_value());
  auto browser = catalog::parse(R"({"version":"1","x":0,"tools":[{"name":"a","description":"d","parameters":{}}]})");
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->tools.size(), 1u);
}

TEST(BrowserCatalog, Rows) {
  struct Row {
    std::string name;
    std::vector<std::string> properties;
    std::vector<std::string> required;
  };
  // Each row gives the tool name, its property names in schema order and its required names; an
  // empty last list stands for a schema with no required key.
  const std::vector<Row> rows = {
      {"list_tabs", {}, {}},
      {"navigate", {"url", "tabId", "newTab", "refresh", "waitUntil", "timeoutMs"}, {}},
      {"switch_tab", {"tabId"}, {"tabId"}},
      {"close_tabs", {"tabIds"}, {"tabIds"}},
      {"go_back_or_forward", {"direction", "tabId"}, {"direction"}},
      {"screenshot", {"tabId", "fullPage", "selector"}, {}},
      {"get_web_content", {"tabId", "format", "selector"}, {}},
      {"read_page", {"tabId", "filter", "scope", "maxItems"}, {}},
      {"click_element", {"tabId", "ref", "selector", "coordinates", "doubleClick"}, {}},
      {"hover", {"tabId", "ref", "selector", "coordinates"}, {}},
      {"wait", {"tabId", "load", "timeMs", "time", "text", "textGone", "timeoutMs"}, {}},
      {"fill_or_select", {"tabId", "ref", "selector", "value"}, {"value"}},
      {"keyboard", {"tabId", "keys", "selector", "ref"}, {"keys"}},
      {"scroll", {"tabId", "direction", "amount", "deltaX", "deltaY", "ref", "selector"}, {}},
      {"find_on_page", {"tabId", "text", "regex", "scope", "maxMatches"}, {}},
      {"handle_dialog", {"tabId", "accept", "promptText"}, {}},
      {"drag_and_drop",
       {"tabId", "startRef", "endRef", "startSelector", "endSelector", "startX", "startY", "endX", "endY", "start",
        "end", "steps"},
       {}},
      {"file_upload", {"tabId", "paths", "ref", "selector"}, {"paths"}},
      {"evaluate", {"tabId", "expression"}, {"expression"}},
      {"network_requests", {"tabId", "filter", "static", "collectMs", "maxItems"}, {}},
      {"console_messages", {"tabId", "collectMs", "level"}, {}},
  };
  const std::vector<McpToolInfo> tools = catalog::catalog_tools();
  // ASSERT, since the loop below indexes tools by the rows' positions and must not run past a
  // shorter list.
  ASSERT_EQ(tools.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(tools[i].name, rows[i].name);
    EXPECT_FALSE(tools[i].description.empty());
    EXPECT_FALSE(tools[i].output_schema.has_value());
    const base::Json& schema = tools[i].input_schema;
    EXPECT_EQ(schema.at("type"), "object");
    // In JSON Schema this refuses arguments beyond the listed properties, and it is expected of
    // each tool.
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_EQ(property_names(schema), rows[i].properties);
    if (rows[i].required.empty()) {
      // The key has to be left out; an empty array would not do.
      EXPECT_FALSE(schema.contains("required"));
    } else {
      EXPECT_EQ(schema.at("required").get<std::vector<std::string>>(), rows[i].required);
    }
  }
  EXPECT_EQ(catalog::catalog_version(), "6");
  // 21 rows and 21 distinct names, so no tool is listed twice.
  EXPECT_EQ(catalog::browser_tool_allowlist().size(), 21u);
  EXPECT_TRUE(catalog::allowlist::get().contains("file_upload"));
  EXPECT_FALSE(catalog::allowlist::get().contains("computer_click"));
}

TEST(BrowserCatalog, PropertyKinds) {
  struct Case {
    std::string tool;
    std::string property;
    base::Json expected;  // the members the row must carry
  };
  // Nested braces become an object when all their members are pairs led by a string, and an array
  // otherwise: {{"type", "number"}} is an object, {"load", "none"} an array.
  const std::vector<Case> cases = {
      {"navigate", "waitUntil", {{"type", "string"}, {"enum", {"load", "none"}}}},
      {"navigate", "timeoutMs", {{"type", "number"}}},
      {"close_tabs", "tabIds", {{"type", "array"}, {"items", {{"type", "string"}}}}},
      {"go_back_or_forward", "direction", {{"type", "string"}, {"enum", {"back", "forward"}}}},
      {"scroll", "direction", {{"type", "string"}, {"enum", {"up", "down", "left", "right", "top", "bottom"}}}},
      {"console_messages", "level", {{"type", "string"}, {"enum", {"debug", "log", "info", "warning", "error"}}}},
      {"click_element", "coordinates", {{"type", "object"}, {"required", {"x", "y"}}}},
      {"drag_and_drop", "start", {{"type", "object"}, {"additionalProperties", false}}},
      {"drag_and_drop", "end", {{"type", "object"}, {"additionalProperties", false}}},
      {"file_upload", "paths", {{"type", "array"}, {"items", {{"type", "string"}}}}},
      {"handle_dialog", "accept", {{"type", "boolean"}}},
  };
  const std::vector<McpToolInfo> tools = catalog::catalog_tools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + "." + c.property);
    auto tool = std::find_if(tools.begin(), tools.end(), [&](const McpToolInfo& t) { return t.name == c.tool; });
    ASSERT_NE(tool, tools.end());
    const base::Json& property = tool->input_schema.at("properties").at(c.property);
    // The property may carry more members than those listed, but each listed value is compared
    // whole: a further or reordered enum entry fails.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(property.at(key), value) << key;
  }
}

TEST(BrowserCatalog, DocumentShape) {
  const std::string_view text = catalog::document();
  // Parsing would hide the layout, so the raw bytes are checked: two-space indentation and a final
  // line feed. The ending also shows that the view stops at the document's last byte, with nothing
  // such as a NUL after it.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"6\",\n  \"tools\": [\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_TRUE(computer_catalog::document().starts_with("{\n  \"version\": \"8\",\n  \"prefix\": \"computer_\",\n"));
}

}  // namespace
}  // namespace mcp
