// The embedded canvas manual as the model reads it: its size and front
// matter, its outline (sections, lead-ins, the one sub-section), the phrases
// and tables it must give word for word, and examples that are well formed.
#include "agent/tools/canvas/skill_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/canvas/canvas.h"
#include "base/json.h"
#include "base/utf8.h"

namespace agent::tools::canvas {
namespace {

// A view of the literal, which has static storage, so the slices that the helpers below cut from
// it stay valid for the whole test run.
constexpr std::string_view kDoc = kCanvasSkillDocument;

// One line of a document. The text is a view into the string given to lines_of, so it must not
// outlive that string.
struct Line {
  // Without its newline, but with its indentation.
  std::string_view text;
  bool fenced;  // inside a ``` block, fence lines included
};

// Splits at newlines and tracks code fences in the same pass. A final newline adds no empty last
// line, while blank lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<Line> lines_of(std::string_view doc) {
  std::vector<Line> out;
  bool in_fence = false;
  size_t at = 0;
  while (at < doc.size()) {
    size_t end = doc.find('\n', at);
    if (end == std::string_view::npos) end = doc.size();
    std::string_view line = doc.substr(at, end - at);
    // Trimmed first because the JSON examples under the numbered Workflow steps have indented
    // fences.
    const bool fence = base::trim(line).starts_with("```");
    // The opening fence line is caught by `fence`, since in_fence is still false there; the lines
    // after it are caught by in_fence.
    out.push_back({line, in_fence || fence});
    if (fence) in_fence = !in_fence;
    // Steps over the newline. For a last line without one, `end` is the size, so `at` lands one
    // past it and the loop stops.
    at = end + 1;
  }
  return out;
}

// Headings of exactly `level` outside code blocks.
std::vector<std::string> headings(std::string_view doc, int level) {
  // The space after the marks makes the level exact: "## " does not match "### MCP tools", whose
  // third character is another mark.
  const std::string mark = std::string(level, '#') + " ";
  std::vector<std::string> out;
  for (const Line& l : lines_of(doc)) {
    // Fenced lines are left out so that a code line starting with the same marks is not counted as
    // a heading.
    if (!l.fenced && l.text.starts_with(mark)) out.emplace_back(l.text.substr(mark.size()));
  }
  return out;
}

// From the heading line `heading` to the next heading of the same level.
std::string_view section(std::string_view doc, std::string_view heading) {
  // The newlines on both sides demand a whole-line match, so a heading that is only the start of a
  // longer one is not found. They also mean that a heading on the very first line of `doc` is not
  // found. A missing heading gives an empty view.
  const size_t start = doc.find("\n" + std::string(heading) + "\n");
  if (start == std::string_view::npos) return {};
  // Keeps only the marks of the heading, so "## Look" gives "\n## ". A deeper "\n### " does not
  // match that, which keeps sub-sections inside their section.
  const std::string next = "\n" + std::string(heading.substr(0, heading.find(' '))) + " ";
  // Starts past the newline before the heading itself; from `start` the search would find this
  // same heading again.
  const size_t end = doc.find(next, start + 1);
  // Drops the newline before the heading and the one before the next heading. With start 10 and
  // end 50 it takes 39 characters, positions 11 to 49. The last section runs to the end of the
  // document.
  return doc.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

// The text of `open`..`close` at the start of lines that begin with `prefix`
// followed by `open`.
std::vector<std::string> lead_ins(std::string_view text, std::string_view prefix, std::string_view mark) {
  std::vector<std::string> out;
  // For the prefix "- " and the mark "*" this is "- *", which picks the bullets that open with an
  // emphasised title and passes over plain ones.
  const std::string open = std::string(prefix) + std::string(mark);
  for (const Line& l : lines_of(text)) {
    if (l.fenced || !l.text.starts_with(open)) continue;
    // Looks for the closing mark after the opening one. In "**Theme.** Use only" the search starts
    // at 2 and finds 8, so the six characters "Theme." are kept. A line with no closing mark is
    // skipped.
    const size_t end = l.text.find(mark, open.size());
    if (end != std::string_view::npos) out.emplace_back(l.text.substr(open.size(), end - open.size()));
  }
  return out;
}

TEST(CanvasSkillDocument, SizeAndFrontMatterAreTheShippedOnes) {
  // Counts bytes, not characters: an "…" adds three. Any change of length in the document has to
  // be matched here.
  EXPECT_EQ(kDoc.size(), 28911u);
  EXPECT_TRUE(base::is_valid_utf8(kDoc));
  EXPECT_EQ(kDoc.back(), '\n');
  const std::string_view front =
      "---\n"
      "name: __internal_canvas\n"
      "description: >-\n"
      "  Build Nivra canvases with the `canvas` tool: interactive React dashboards,\n"
      "  forms, and trackers that read and write the user's connected integrations\n"
      "  (CRM, issues, email, sheets…). Covers the manifest, the @nivra/canvas SDK\n"
      "  (useAction, useMutation, useStorage, ActionForm), the component kit, charts,\n"
      "  and the sandbox rules. Canvases follow the viewer's live Nivra theme (light/dark\n"
      "  and color theme) and the host's layout patterns, and must work on phones\n"
      "  (narrow, touch-only). Load before the first `canvas` create, and whenever\n"
      "  the user asks for a canvas or tags `@canvas` (`<<build_canvas>>`).\n"
      "---\n";
  EXPECT_EQ(kDoc.substr(0, front.size()), front);

  // Checks the skill as canvas_skill() returns it, next to the raw text above, so the split into
  // description and body is covered too.
  const ::skills::Skill skill = canvas_skill();
  // The `>-` in the front matter folds its lines into one, joined by single spaces and with no
  // newline at the end, so this text differs from `front` only in its line breaks and indentation.
  EXPECT_EQ(skill.description,
            "Build Nivra canvases with the `canvas` tool: interactive React dashboards, forms, and trackers that read "
            "and write the user's connected integrations (CRM, issues, email, sheets…). Covers the manifest, the "
            "@nivra/canvas SDK (useAction, useMutation, useStorage, ActionForm), the component kit, charts, and the "
            "sandbox rules. Canvases follow the viewer's live Nivra theme (light/dark and color theme) and the "
            "host's layout patterns, and must work on phones (narrow, touch-only). Load before the first `canvas` "
            "create, and whenever the user asks for a canvas or tags `@canvas` (`<<build_canvas>>`).");
  // The body starts right after the newline of the closing "---", so it keeps the blank line
  // before the first heading.
  EXPECT_EQ(skill.body, kDoc.substr(front.size()));
}

TEST(CanvasSkillDocument, OutlineHasItsSectionsInOrder) {
  EXPECT_EQ(headings(kDoc, 1), (std::vector<std::string>{"Canvases (internal)"}));
  // Compares whole lists, so a section that is added, renamed or moved fails here as well as one
  // that is missing.
  EXPECT_EQ(headings(kDoc, 2), (std::vector<std::string>{"Workflow", "Manifest", "Files", "Simple HTML canvases",
                                                         "SDK — `@nivra/canvas`", "Look", "Example", "Rules"}));
  EXPECT_EQ(headings(kDoc, 3), (std::vector<std::string>{"MCP tools"}));
  EXPECT_TRUE(headings(kDoc, 4).empty());

  // MCP tools follows the Context paragraph of the SDK section; Errors,
  // ActionForm and Components come after it, in that order.
  const std::string_view sdk = section(kDoc, "## SDK — `@nivra/canvas`");
  // Stops the test here if the heading has changed; otherwise each search below would fail in an
  // empty view and hide the real cause.
  ASSERT_FALSE(sdk.empty());
  std::vector<size_t> at;
  for (std::string_view mark :
       {"\n**Reads.**", "\n**Writes.**", "\n**Imperative.**", "\n**Storage.**", "\n**Context.**", "\n### MCP tools\n",
        "\n**Errors**", "\n**ActionForm**", "\n**Components**"}) {
    // Each search starts at the top of the section, so the positions say where the parts really
    // stand and the order can be judged afterwards.
    at.push_back(sdk.find(mark));
    // Needed beside the order check: npos is the largest size_t, so a missing last mark would
    // still leave the list sorted.
    EXPECT_NE(at.back(), std::string_view::npos) << mark;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  const std::string_view look = section(kDoc, "## Look");
  // Only bold text at the start of a line counts, so "**Never put a Card inside a Card.**", which
  // stands mid-paragraph, is not in this list.
  EXPECT_EQ(lead_ins(look, "", "**"),
            (std::vector<std::string>{"Theme.", "Surfaces: one layer, one edge.", "Type.", "Responsive: phone first.",
                                      "Density and actions.", "States.", "Recipes.", "Charts.",
                                      "Before you create, check:"}));
  // These are the bullets under "Responsive: phone first."; the bullets under "Type." have no
  // emphasised title and do not match.
  EXPECT_EQ(lead_ins(look, "- ", "*"), (std::vector<std::string>{"Layout.", "Text and numbers.", "Tables and lists.",
                                                                 "Touch.", "Forms on phones.", "Charts on phones."}));
}

TEST(CanvasSkillDocument, StatesTheFixedPhrasesWordForWord) {
  const std::string_view phrases[] = {
      "A canvas is a small React app you write. It runs in a locked-down sandbox next to the chat and on the Canvas "
      "page.",
      "Whoever opens the canvas uses **their own** connections: build for \"the viewer\", not for yourself.",
      "`.nivra/scratch/canvas/<unique-draft-name>/`",
      "Scratch is excluded from project Files and sync.",
      "**One `write` call per file, then stop until that call returns.**",
      "A missing import fails compilation.",
      "On **Canvas NOT saved**",
      "`<<canvas:CANVAS_ID>>`",
      "A service failure is not a reason to simplify the user's canvas or discard components.",
      "`[A-Za-z][A-Za-z0-9_]*`",
      "`list-`, `get-`, `search-` or `fetch-`",
      "\"always allow\"",
      "up to 256 KB each and 1000 keys per scope",
      "`react`, `react-dom`, `@nivra/canvas`, `recharts`, `lucide-react`",
      "When in doubt, use React.",
      "`entry: \"index.html\"`",
      "onclick=\"save()\"",
      "nivra.action(\"createIssue\", { title })",
      "nivra.notify(\"Issue created\", { kind: \"success\" })",
      "\"confirmation_denied\"",
      "const { data, error, loading, refetch } = useAction(key, args?, { enabled?, refreshIntervalMs? })",
      "const { run, loading, error, data, reset } = useMutation(key)",
      "`await nivra.action(key, args)`",
      "`nivra.storage.personal.get/set/delete/list(prefix?)`",
      "`{ user: { id, name }, canvas: { id, name, version }, theme }`",
      "\"provider\": \"mcp-<server id>\"",
      "always the same four keys: `{ format, data, text, resources }`",
      "\"provider\": \"mcp-1f0e…\"",
      "\"action\": \"list_issues\"",
      "must have it pinned in `fixed_args`, or publish fails.",
      "the fastest way to get a \"create a record\" form",
      "`variant` (`default | secondary | outline | ghost | destructive`), `size` (`sm | md | icon`)",
      "`variant` (`default | secondary | success | warning | destructive | outline`)",
      "`{ label, value, hint? }`",
      "`{ title, description?, action? }`",
      "`options=[{ value, label }]`",
      "flat, quiet, token-colored, and comfortable at every width",
      "**Never put a Card inside a Card.**",
      "`ring-1 ring-foreground/10` plus `shadow-xs`",
      "`text-2xl font-semibold tabular-nums`",
      "`grid grid-cols-2 gap-3 sm:grid-cols-4`",
      "`grid grid-cols-2 gap-2 sm:flex sm:flex-wrap`",
      "`hidden sm:table-cell`",
      "joined with \" · \"",
      "`text-base sm:text-sm`",
      "`interval=\"preserveStartEnd\"` and `minTickGap={16}`",
      "`[4, 4, 0, 0]`",
      "`var(--chart-1)` to `var(--chart-5)`",
  };
  // A plain substring search: it shows that a phrase is present, not where or how often. EXPECT
  // lets the loop go on, so one run reports every phrase that is missing.
  for (std::string_view p : phrases) EXPECT_NE(kDoc.find(p), std::string_view::npos) << p;

  // The error codes, each with its meaning.
  const std::string_view errors[] = {
      "| `no_connection` | The viewer hasn't connected that provider (the host shows a Connect banner) |",
      "| `binding_required` | The viewer must pick one of several connections (the host prompts) |",
      "| `action_disabled` | The connection owner disabled that action |",
      "| `confirmation_denied` | The viewer cancelled a write |",
      "| `rate_limited` | Too many calls |",
      "| `action_failed` | Provider rejected the call; `message` has the reason |",
      "| `action_output_changed` | An MCP tool no longer returns the shape this version was published with; update "
      "the canvas after probing again |",
  };
  // The newlines around the row make it match a full table line, so an added column or trailing
  // words fail. The order of the rows is not checked.
  for (std::string_view row : errors) EXPECT_NE(kDoc.find("\n" + std::string(row) + "\n"), std::string::npos) << row;

  // The body ends with the five rules, in order.
  const std::string rules =
      "\n## Rules\n\n"
      "- Never hardcode data you fetched while building. The canvas must load live data for whoever opens it.\n"
      "- Never ask for or embed credentials, tokens, or API keys. The host handles auth.\n"
      "- Handle loading, empty, and error states for every `useAction`.\n"
      "- Keep lists bounded: pass the provider's `limit`/page size, and paginate explicitly when the user needs "
      "everything.\n"
      "- One canvas per purpose. Update the existing canvas instead of creating a near-duplicate.\n";
  // Guards the subtraction below: with a shorter document the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(kDoc.size(), rules.size());
  EXPECT_EQ(kDoc.substr(kDoc.size() - rules.size()), rules);
}

// The import list names the SDK's exports in their order.
TEST(CanvasSkillDocument, SdkImportListNamesEveryExportInOrder) {
  const std::string_view sdk = section(kDoc, "## SDK — `@nivra/canvas`");
  const size_t open = sdk.find("import {");
  // Searches from `open` so that the closing brace belongs to this import. If `open` is npos this
  // is npos as well, and the asserts stop the test before either is used as an offset.
  const size_t close = sdk.find("} from \"@nivra/canvas\";", open);
  ASSERT_NE(open, std::string_view::npos);
  ASSERT_NE(close, std::string_view::npos);
  std::vector<std::string> names;
  // 8 is the length of "import {". With open at 100 and close at 500, the list is the 392
  // characters from 108.
  std::string_view list = sdk.substr(open + 8, close - open - 8);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Without a comma the length is npos and the piece is the whole rest. Trimming removes the
    // line breaks and indentation between names.
    const std::string_view name = base::trim(list.substr(0, comma));
    // The list ends in a comma, so its last piece is only a newline; it trims to nothing and is
    // not a name.
    if (!name.empty()) names.emplace_back(name);
    // An empty view after the last piece ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "nivra",      "useAction", "useMutation", "useStorage",   "useNivra",        "NivraError",
                       "Page",       "Card",      "CardHeader",  "CardTitle",    "CardDescription", "CardContent",
                       "CardFooter", "Button",    "Input",       "Textarea",     "Label",           "Select",
                       "Checkbox",   "Badge",     "Table",       "THead",        "TBody",           "TR",
                       "TH",         "TD",        "Stat",        "Spinner",      "EmptyState",      "ErrorState",
                       "ActionForm", "cn",        "formatDate",  "formatNumber", "formatCurrency"}));
}

// Every fence is closed and names its language; the JSON examples parse, so
// the model never copies a broken manifest.
TEST(CanvasSkillDocument, CodeBlocksAreClosedAndJsonExamplesParse) {
  std::vector<std::string> languages;
  std::vector<std::string> json_blocks;
  bool in_fence = false;
  std::string indent;
  std::string block;
  // Walks the lines with its own fence state, because Line::fenced does not tell an opening fence
  // from a closing one.
  for (const Line& l : lines_of(kDoc)) {
    const std::string_view trimmed = base::trim(l.text);
    if (trimmed.starts_with("```")) {
      if (!in_fence) {
        languages.emplace_back(trimmed.substr(3));
        // Whatever stands before the first backtick. It is three spaces for the examples under the
        // Workflow steps and empty for the others.
        indent = std::string(l.text.substr(0, l.text.find('`')));
        block.clear();
      } else {
        // A closing fence carries no language. If a block is left open, the next opening fence,
        // such as "```json", is taken for its end and fails here.
        EXPECT_EQ(trimmed, "```");
        // The last language pushed is that of the block now closing, since one is added at each
        // opening fence.
        if (languages.back() == "json") json_blocks.push_back(block);
      }
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) {
      std::string_view line = l.text;
      // Takes the list indentation off, so the block reads as it would at the left margin. A line
      // with less indentation, such as a blank one, is kept as it is.
      if (line.starts_with(indent)) line.remove_prefix(indent.size());
      block.append(line).push_back('\n');
    }
  }
  // Still true here if the number of fence lines is odd, which means the last block never ends.
  EXPECT_FALSE(in_fence);
  for (const std::string& language : languages) {
    // An empty language is allowed for the directory tree in the Files section, which is not code.
    EXPECT_TRUE(language == "json" || language == "html" || language == "tsx" || language.empty()) << language;
  }
  // Keeps the parse loop below from passing with nothing to check, for example if the fences lost
  // their "json" label.
  EXPECT_GE(json_blocks.size(), 2u);
  // Each block must parse as a whole, so JSON examples cannot hold comments or bare "..." gaps. An
  // "…" inside a quoted string, as in the MCP provider key, is still valid.
  for (const std::string& json : json_blocks) EXPECT_TRUE(base::parse_strict(json).has_value()) << json;
}

}  // namespace
}  // namespace agent::tools::canvas
