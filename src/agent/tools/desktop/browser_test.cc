/*
 * Pins down the browser tool's free functions: the text and schema the model sees, the mapping
 * from an action to its host tool, the argument checks and the resolving of upload paths. Most of
 * the checks walk a table of cases and print the failing case beside the mismatch. No BrowserTool
 * is built and no host is called. Only the upload test touches the disk, through a fixture that
 * lays out a project directory, a second directory outside it, and links that stay inside the
 * project or lead out.
 */
#include "agent/tools/desktop/browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace agent::tools::desktop {
namespace {

using base::Json;
namespace fs = std::filesystem;

TEST(BrowserSurface, DescriptionAndSchema) {
  // size() counts bytes, so the two dashes and the ellipsis weigh three each in UTF-8. An edit to
  // the text must change this number as well as the literal below.
  EXPECT_EQ(browser_description().size(), 390u);
  EXPECT_EQ(
      browser_description(),
      "Control Nivra in-app browser tabs. Set `action` (listed in its enum), or pass `actions` (array of {action, "
      "args}) to run steps sequentially \u2014 returns an ordered `results` list and stops on the first error. "
      "Shared top-level `args` merge into each step. See skill `__internal_browser_use` \u2014 load_skill before "
      "first use. When the user tagged <<browser_tab:TAB_ID:\u2026>>, pass tabId in args.");
  const std::vector<std::string> names = browser_action_names(false);
  // Spliced into the expected schema twice, for `action` and for the steps of `actions`, so both
  // enums must list the same names in the same order.
  const std::string enumeration =
      R"(["list_tabs","navigate","switch_tab","close_tabs","go_back_or_forward","get_web_content","read_page",)"
      R"("click_element","hover","fill_or_select","keyboard","scroll","wait","find_on_page","handle_dialog",)"
      R"("drag_and_drop","file_upload","evaluate","network_requests","console_messages"])";
  EXPECT_EQ(base::to_compact(Json(names)), enumeration);
  // Compact text is compared, not parsed values, so member order counts too: `args` placed ahead
  // of `actions` would fail here although the schema would mean the same.
  EXPECT_EQ(
      base::to_compact(browser_parameters(names)),
      R"({"type":"object","properties":{"action":{"type":"string","enum":)" + enumeration +
          R"(,"description":"Single browser operation (mutually exclusive with `actions`)."},)"
          R"("actions":{"type":"array","description":"Ordered stack of operations. Runs one-after-another; stops )"
          R"(on first error; returns results[]. Prefer for short click/fill/key chains.","minItems":1,"maxItems":20,)"
          R"("items":{"type":"object","properties":{"action":{"type":"string","enum":)" +
          enumeration +
          R"(,"description":"Which browser operation to perform."},"args":{"type":"object","description":)"
          R"("Action-specific arguments.","additionalProperties":true}},"required":["action"],)"
          R"("additionalProperties":false}},"args":{"type":"object","description":"For a single `action`: )"
          R"(action-specific fields. For `actions`: defaults shallow-merged into each step (step wins). See )"
          R"(__internal_browser_use.","additionalProperties":true}},"additionalProperties":true})");
  const std::vector<std::string> with_vision = browser_action_names(true);
  // The twenty names above plus `screenshot`. ASSERT ends the test on a wrong count, so index 5 is
  // never read from a shorter vector. That index lies between go_back_or_forward and
  // get_web_content: the vision action takes its own place in the order and is not appended.
  ASSERT_EQ(with_vision.size(), 21u);
  EXPECT_EQ(with_vision[5], "screenshot");
}

TEST(BrowserSurface, HostTools) {
  struct Case {
    std::string action;
    bool vision;
    std::optional<std::string> host;
  };
  // Whitespace around a name is dropped, but case is not folded, so `Navigate` finds nothing.
  // `screenshot` resolves only with vision, which keeps the lookup in step with the names offered.
  const std::vector<Case> cases = {
      {"navigate", false, "navigate"},     {" navigate\n", false, "navigate"}, {"screenshot", true, "screenshot"},
      {"screenshot", false, std::nullopt}, {"Navigate", true, std::nullopt},   {"", true, std::nullopt},
      {"debug_dump", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_host_tool(c.action, c.vision), c.host) << c.action;
}

TEST(BrowserSurface, ArgumentChecks) {
  struct Case {
    std::string action;
    Json args;
    std::optional<std::string> message;
  };
  // The less obvious rules: `refresh` counts only as the boolean true, not as the string. An array
  // under `keys` is refused even though a usable `key` stands beside it. `tabIds` needs an element
  // but the element may be blank, while blank `paths` count as none unless `path` is given. A
  // `direction` has to be present, yet `sideways` passes, so its value is left to the host.
  // Actions without a rule accept anything, even arguments that are not an object.
  const std::vector<Case> cases = {
      {"navigate", Json{{"url", "   "}}, "provide args.url or args.refresh=true"},
      {"navigate", Json{{"refresh", true}}, std::nullopt},
      {"navigate", Json{{"refresh", "true"}}, "provide args.url or args.refresh=true"},
      {"navigate", Json{{"url", "https://x.test"}}, std::nullopt},
      {"navigate", Json("https://x.test"), "provide args.url or args.refresh=true"},
      {"keyboard", Json{{"keys", Json::array({"a"})}, {"key", "Enter"}}, "args.keys (or args.key) is required"},
      {"keyboard", Json{{"key", "Enter"}}, std::nullopt},
      {"keyboard", Json{{"keys", " "}}, "args.keys (or args.key) is required"},
      {"evaluate", Json{{"expression", "document.title"}}, std::nullopt},
      {"evaluate", Json::object(), "args.expression is required"},
      {"switch_tab", Json{{"tabId", 4}}, "args.tabId is required"},
      {"switch_tab", Json{{"tabId", "t4"}}, std::nullopt},
      {"close_tabs", Json{{"tabIds", Json::array({""})}}, std::nullopt},
      {"close_tabs", Json{{"tabIds", Json::array()}}, "args.tabIds must be a non-empty array"},
      {"close_tabs", Json{{"tabIds", "t1"}}, "args.tabIds must be a non-empty array"},
      {"file_upload", Json{{"paths", Json::array()}}, "args.paths must be a non-empty array of project file paths"},
      {"file_upload", Json{{"paths", Json::array({" ", ""})}, {"path", "a.txt"}}, std::nullopt},
      {"file_upload", Json{{"paths", Json::array({" "})}},
       "args.paths must be a non-empty array of project file paths"},
      {"fill_or_select", Json{{"value", ""}}, "args.value is required"},
      {"go_back_or_forward", Json{{"direction", "sideways"}}, std::nullopt},
      {"go_back_or_forward", Json::object(), "args.direction is required"},
      {"click_element", Json("anything"), std::nullopt},
      {"scroll", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_browser_args(c.action, c.args), c.message) << c.action << " " << c.args;
  }
}

class UploadScoping : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the project directory and `docs` in one call, and has to come first because an
    // ofstream creates a file but not its parent directories. Each stream is a temporary closed at
    // the end of its statement, so the files are complete before the test body runs.
    fs::create_directories(project() / "docs");
    std::ofstream(project() / "a.txt") << "a";
    std::ofstream(project() / "docs" / "b.pdf") << "b";
    std::ofstream(outside_.path() / "secret.txt") << "s";
    // Three kinds of link: a file link that leaves the project, a directory link that leaves it,
    // and a file link whose target is still inside. Only the last may be uploaded, under its
    // target's name.
    fs::create_symlink(outside_.path() / "secret.txt", project() / "leak.txt");
    fs::create_symlink(outside_.path(), project() / "out");
    fs::create_symlink(project() / "docs" / "b.pdf", project() / "inner.pdf");
  }
  fs::path project() const { return root_.path() / "project"; }
  std::string at(const std::string& relative) const { return (project() / relative).string(); }

  test_support::TempDir root_;
  test_support::TempDir outside_;
};

TEST_F(UploadScoping, ResolvedFilesOnly) {
  struct Case {
    const char* what;
    Json args;
    std::string outcome;  // the arguments sent, or the start of the message
  };
  // An outcome ending in ": " fixes only the start of a message, the path as given; the reason
  // after it is left open. The NUL case passes explicit lengths (7 for the path, 9 for the message
  // start) because a plain literal would end at the NUL and name the existing a.txt. Arguments
  // that are not an object come back unchanged.
  const std::vector<Case> cases = {
      {"relative paths", Json{{"tabId", "t1"}, {"paths", Json::array({"a.txt", " docs/b.pdf "})}},
       R"({"tabId":"t1","paths":[")" + at("a.txt") + R"(",")" + at("docs/b.pdf") + R"("]})"},
      {"path before paths, other members kept in order",
       Json{{"path", "a.txt"}, {"ref", "e1"}, {"paths", Json::array({"docs/b.pdf"})}},
       R"({"ref":"e1","paths":[")" + at("a.txt") + R"(",")" + at("docs/b.pdf") + R"("]})"},
      {"an absolute path inside", Json{{"paths", Json::array({at("a.txt")})}},
       R"({"paths":[")" + at("a.txt") + R"("]})"},
      {"a link that stays inside names its target", Json{{"paths", Json::array({"inner.pdf"})}},
       R"({"paths":[")" + at("docs/b.pdf") + R"("]})"},
      {"a link to a file outside", Json{{"paths", Json::array({"leak.txt"})}}, "leak.txt: "},
      {"a linked directory outside", Json{{"paths", Json::array({"out/secret.txt"})}}, "out/secret.txt: "},
      {"dot dot", Json{{"paths", Json::array({"../x"})}}, "../x: "},
      {"a directory", Json{{"paths", Json::array({"docs"})}}, "docs: not a regular file"},
      {"a missing file", Json{{"paths", Json::array({"nope.txt"})}}, "nope.txt: "},
      {"a NUL byte", Json{{"paths", Json::array({std::string("a.txt\0x", 7)})}}, std::string("a.txt\0x: ", 9)},
      {"path a number", Json{{"path", 5}, {"paths", Json::array({"a.txt"})}}, "args.path must be a string"},
      {"paths a string", Json{{"path", "a.txt"}, {"paths", "docs/b.pdf"}}, "args.paths must be an array of strings"},
      {"an item an object", Json{{"paths", Json::array({"a.txt", Json{{"path", "/etc/passwd"}}})}},
       "args.paths must be an array of strings"},
      {"arguments not an object", Json("a.txt"), R"("a.txt")"},
  };
  for (const Case& c : cases) {
    auto scoped = scope_upload_paths(project(), c.args);
    const std::string got = scoped ? base::to_compact(*scoped) : scoped.error();
    // Successes and open-ended messages are compared by their start, fixed messages in full. The
    // has_value check catches a path that should have been refused but was resolved.
    if (scoped || c.outcome.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.what << ": " << got;
      EXPECT_EQ(scoped.has_value(), !c.outcome.ends_with(": ")) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.what;
    }
  }
  EXPECT_EQ(scope_upload_paths(std::nullopt, Json{{"paths", Json::array({"a.txt"})}}).error(),
            "uploads need a project working directory");
  // Without a root even arguments that are not an object are refused, so the root is checked
  // before the pass-through seen in the table above.
  EXPECT_EQ(scope_upload_paths(std::nullopt, Json("x")).error(), "uploads need a project working directory");
}

}  // namespace
}  // namespace agent::tools::desktop
