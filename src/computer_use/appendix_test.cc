// The window, element and browser digests the model reads after a host call:
// three golden digests, then the edge cases of each in tables.
#include "computer_use/appendix.h"

#include <gtest/gtest.h>

namespace computer_use {
namespace {

using base::Json;

// Each table below writes its input as JSON text, so a row shows exactly which keys are present,
// null or of the wrong type.
Json J(std::string_view text) { return Json::parse(text); }

// The formatter takes a pointer, so the parsed value gets a name and lives until the call has
// returned its own string.
std::optional<std::string> windows_of(const char* structured) {
  const Json value = J(structured);
  return format_structured_windows_appendix(&value);
}
// Takes a parsed value where its two neighbours take text, because the downscale and cap tests
// build or alter the snapshot in code before it is formatted.
std::optional<std::string> elements_of(const Json& structured) {
  return format_structured_elements_appendix(&structured);
}
std::optional<std::string> browser_of(const char* structured) {
  const Json value = J(structured);
  return format_structured_browser_appendix(&value);
}

// The digest object after the header line.
Json body_of(const std::optional<std::string>& appendix) {
  // EXPECT is needed here, since gtest's ASSERT macros return without a value and do not compile
  // in a function that returns Json. The null returned below lets the calling test go on and
  // report its own mismatch as well.
  EXPECT_TRUE(appendix.has_value());
  if (!appendix) return nullptr;
  // The header holds no line break, so the first one ends it. What follows is parsed again, which
  // lets the tables compare values and key order without caring whether the digest was indented
  // (windows, browser) or compact (elements).
  const size_t newline = appendix->find('\n');
  return Json::parse(appendix->substr(newline + 1));
}

// The sizes count bytes and leave out the line break that follows each header. The windows header,
// spelled out in the golden test below, is 69 bytes up to its closing dashes. A changed wording
// that alters the length fails here first, with a number instead of a long text difference.
TEST(Appendix, HeaderLinesHaveTheirLengths) {
  EXPECT_EQ(kWindowsAppendixHeader.size(), 69u);
  EXPECT_EQ(kElementsAppendixHeader.size(), 369u);
  EXPECT_EQ(kBrowserAppendixHeader.size(), 76u);
  EXPECT_EQ(kBrowserRecoveryHint.size(), 490u);
  // With a start position of 0, rfind can match nowhere but at the front, so this is a prefix
  // test.
  EXPECT_EQ(kElementsAppendixHeader.rfind("--- structured elements", 0), 0u);
}

// The whole text is compared, so indentation and key order count as well as the values. The second
// window names "layer" first in the input, yet it comes out after "space_ids": the order is the
// digest's own and not the host's. Its null "z_index" is left out, and so is the "owner_uid" of
// the first window.
TEST(WindowsAppendix, GoldenListingOfTwoWindowsAndANull) {
  const auto got = windows_of(R"({
    "current_space_id": 3,
    "windows": [
      {"window_id": 812, "pid": 577, "app_name": "Notes", "title": "Shopping list", "is_on_screen": true,
       "on_current_space": true, "space_ids": [3], "z_index": 0, "layer": 0, "owner_uid": 501,
       "bounds": {"x": 40, "y": 60, "width": 900, "height": 700}},
      {"layer": 0, "window_id": 813, "pid": 577, "app_name": "Notes", "title": "", "is_on_screen": false,
       "on_current_space": false, "space_ids": [4], "z_index": null},
      null
    ]})");
  // The null entry gives no row but is still counted: two windows are listed while "window_count"
  // is 3, the length of the host's array.
  const char* const want = R"(--- windows (use window_id + pid with get_window_state / actions) ---
{
  "windows": [
    {
      "window_id": 812,
      "pid": 577,
      "app_name": "Notes",
      "title": "Shopping list",
      "is_on_screen": true,
      "on_current_space": true,
      "space_ids": [
        3
      ],
      "z_index": 0,
      "layer": 0,
      "bounds": {
        "x": 40,
        "y": 60,
        "width": 900,
        "height": 700
      }
    },
    {
      "window_id": 813,
      "pid": 577,
      "app_name": "Notes",
      "title": "",
      "is_on_screen": false,
      "on_current_space": false,
      "space_ids": [
        4
      ],
      "layer": 0
    }
  ],
  "window_count": 3,
  "current_space_id": 3
})";
  // Stops the test here when there is no digest, since the next line dereferences the optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

// Entries that are not objects, and objects with no key the digest knows, give no row; when no row
// is left there is no digest. A "bounds" that is an array is dropped like a null, while an empty
// title stays. In the last row the 7 is skipped, yet "window_count" is 2.
TEST(WindowsAppendix, Cases) {
  const struct {
    const char* structured;
    const char* want;  // the digest, or nullptr for none
  } cases[] = {
      {R"({"elements":[]})", nullptr},
      {R"({"windows":[]})", nullptr},
      {R"({"windows":[1,"two",null,[]]})", nullptr},
      {R"({"windows":[{"owner":"x"}]})", nullptr},
      {R"({"windows":{"window_id":1}})", nullptr},
      {R"([{"windows":[{"window_id":1}]}])", nullptr},
      {R"({"windows":[{"window_id":1,"bounds":[1,2,3,4],"title":null}]})",
       R"({"windows":[{"window_id":1}],"window_count":1})"},
      {R"({"windows":[{"title":"","pid":2}],"current_space_id":null})",
       R"({"windows":[{"pid":2,"title":""}],"window_count":1})"},
      {R"({"windows":[7,{"current_space_id":2,"app_name":"Ü"}]})",
       R"({"windows":[{"app_name":"Ü","current_space_id":2}],"window_count":2})"},
  };
  for (const auto& c : cases) {
    const auto got = windows_of(c.structured);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.structured;
    } else {
      // Json keeps keys in insertion order, so comparing the compact text also checks the order: a
      // "title" written before "pid" must come out after it.
      EXPECT_EQ(base::to_compact(body_of(got)), c.want) << c.structured;
    }
  }
  // Non-ASCII text is written as it is.
  EXPECT_NE(windows_of(R"({"windows":[{"app_name":"Ü"}]})")->find("\"Ü\""), std::string::npos);
}

// Each row is there for one outcome. Row 0 has just a title to serve as its label, row 1 is a cell
// with a blank label, and row 2 has a label to trim. Row 3 starts at y 800, below the window's
// bottom edge at 60 + 700 = 760. Row 4 has a frame of zero width. Every call returns a fresh
// value, so a test may change its copy.
Json golden_elements() {
  return J(R"({
    "pid": 577, "window_id": 812, "snapshot_id": "s1a2b3c4d", "element_count": 5,
    "window_bounds": {"x": 40, "y": 60, "width": 900, "height": 700},
    "screenshot_width": 900, "screenshot_height": 700,
    "elements": [
      {"element_index": 0, "element_token": "s1a2b3c4d:0", "role": "AXWindow", "title": "Shopping list",
       "frame": {"x": 40, "y": 60, "w": 900, "h": 700}},
      {"element_index": 1, "element_token": "s1a2b3c4d:1", "role": "AXCell", "label": " ", "parent_index": 0,
       "frame": {"x": 50, "y": 100, "w": 200, "h": 30}},
      {"element_index": 2, "element_token": "s1a2b3c4d:2", "role": "AXButton", "label": " Add ", "parent_index": 0,
       "frame": {"x": 60, "y": 120, "w": 80, "h": 24}},
      {"element_index": 3, "element_token": "s1a2b3c4d:3", "role": "AXRow", "name": "Milk", "value": "",
       "parent_index": 0, "frame": {"x": 50, "y": 800, "w": 800, "h": 30}},
      {"element_index": 4, "element_token": "s1a2b3c4d:4", "role": "AXStaticText", "value": "3 items",
       "parent_index": 0, "frame": {"x": 100, "y": 200, "w": 0, "h": 20}}
    ]})");
}

// Row 1 is left out and shows up just as "skipped_unlabeled_axcells", while "element_count" stays
// at the host's 5 although four rows are listed. The empty value of row 3 is dropped. The
// screenshot sizes go in as integers and come out as 900.0 and 700.0, so they have passed through
// a floating-point reading.
TEST(ElementsAppendix, GoldenSnapshotOfFiveElements) {
  const auto got = elements_of(golden_elements());
  // Adjacent raw strings join into one line: unlike the other two digests, this one is written
  // without indentation.
  const std::string want =
      std::string(kElementsAppendixHeader) + "\n" +
      R"({"elements":[{"element_index":0,"element_token":"s1a2b3c4d:0","role":"AXWindow","label":"Shopping list"},)"
      R"({"element_index":2,"element_token":"s1a2b3c4d:2","role":"AXButton","label":"Add"},)"
      R"({"element_index":3,"element_token":"s1a2b3c4d:3","role":"AXRow","label":"Milk","offscreen":true},)"
      R"({"element_index":4,"element_token":"s1a2b3c4d:4","role":"AXStaticText","value":"3 items","frame_unreliable":true}],)"
      R"("pid":577,"window_id":812,"snapshot_id":"s1a2b3c4d","element_count":5,)"
      R"("screenshot_width":900.0,"screenshot_height":700.0,"skipped_unlabeled_axcells":1,)"
      R"("offscreen_element_count":1,"frame_unreliable_element_count":1})";
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

// The numbers fit a width brought down to 1568 with the proportions kept. 3200 x 2000 gives a
// height of 2000 * 1568 / 3200 = 980 and a factor of 3200 / 1568 = 2.04, which the warning text
// rounds to 2.0x. 3136 is exactly 2 * 1568, so its height halves to 1000. A width of 1568 is left
// as it is.
TEST(ElementsAppendix, ACaptureShrunkForVisionSaysSo) {
  const struct {
    double width, height;
    const char* want_tail;  // what follows "screenshot_height" in the digest
  } cases[] = {
      {3200, 2000,
       R"("screenshot_height":980.0,"vision_downscaled":true,"downscale_factor":2.04,"downscale_warning":"Capture )"
       R"(was shrunk 2.0x for vision; small text and tight controls may be illegible. Call zoom on the region and )"
       R"(click with from_zoom:true instead of reading pixel x,y off this image.")"},
      // exactly twice: downscaled, but no warning
      {3136, 2000, R"("screenshot_height":1000.0,"vision_downscaled":true,"downscale_factor":2.0,)"},
      {1568, 1000, R"("screenshot_height":1000.0,"skipped)"},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each size, so that nothing carries over from the case before.
    Json structured = golden_elements();
    structured["screenshot_width"] = c.width;
    structured["screenshot_height"] = c.height;
    const auto got = elements_of(structured);
    ASSERT_TRUE(got.has_value());
    // The tail is looked up as one unbroken piece, so the order of its keys matters too. For the
    // width of 1568 it runs from the height straight into "skipped", which matches only when no
    // downscale key stands between them.
    EXPECT_NE(got->find(c.want_tail), std::string::npos) << c.width << "\n" << *got;
  }
}

// An element row for the tables below.
Json element(int64_t index, const char* role, const char* label, Json frame = nullptr) {
  Json e = Json::object();
  e["element_index"] = index;
  // The part after the colon repeats the index, as in the host rows of the golden snapshot.
  e["element_token"] = "s00000001:" + std::to_string(index);
  e["role"] = role;
  e["label"] = label;
  // A null frame means that the key is absent altogether, rather than present with a null value.
  if (!frame.is_null()) e["frame"] = std::move(frame);
  return e;
}

// Lies wholly within the 1000 x 800 window that snapshot_of sets; the two must be changed
// together.
Json inside() { return J(R"({"x":10,"y":10,"w":50,"h":20})"); }
// Starts at x 5000, far past the window's right edge at 1000, and differs from inside() in that
// one number, so position alone makes the row off-screen.
Json outside() { return J(R"({"x":5000,"y":10,"w":50,"h":20})"); }

Json snapshot_of(Json elements) {
  Json s = Json::object();
  s["window_bounds"] = J(R"({"x":0,"y":0,"width":1000,"height":800})");
  s["elements"] = std::move(elements);
  return s;
}

// The list holds at most 120 rows. On-screen rows take the places first and off-screen rows fill
// what is left, both in host order. With 122 rows of which 0, 1 and 2 are off-screen, the 119
// on-screen rows leave one place: row 0 gets it, and rows 1 and 2 are dropped. With 130 rows
// on-screen the last ten go. Exactly 120 rows are not a truncation.
TEST(ElementsAppendix, CapKeepsOnScreenElementsFirstInHostOrder) {
  const struct {
    int total;
    std::vector<int> offscreen;  // indices placed outside the window
    std::vector<int> want_dropped;
    int want_omitted;
  } cases[] = {
      {121, {3, 50, 60, 70, 120}, {120}, 1},
      {130, {}, {120, 121, 122, 123, 124, 125, 126, 127, 128, 129}, 10},
      {120, {0, 1}, {}, 0},
      {122, {0, 1, 2}, {1, 2}, 2},
  };
  for (const auto& c : cases) {
    Json elements = Json::array();
    for (int i = 0; i < c.total; ++i) {
      const bool off = std::find(c.offscreen.begin(), c.offscreen.end(), i) != c.offscreen.end();
      elements.push_back(element(i, "AXButton", "b", off ? outside() : inside()));
    }
    const Json body = body_of(elements_of(snapshot_of(std::move(elements))));
    std::vector<int> shown;
    // Collected in the order listed and compared with an ascending list, so a result that moved
    // the on-screen rows to the front would fail although it kept the right ones.
    for (const Json& e : body["elements"]) shown.push_back(e["element_index"].get<int>());
    std::vector<int> want;
    for (int i = 0; i < c.total; ++i) {
      if (std::find(c.want_dropped.begin(), c.want_dropped.end(), i) == c.want_dropped.end()) want.push_back(i);
    }
    EXPECT_EQ(shown, want) << c.total;
    // The count covers the dropped rows as well: in the case of 122 it is 3 while a single
    // off-screen row is listed. The default of 0 stands for the key being absent, which is how a
    // snapshot with no off-screen row reads.
    EXPECT_EQ(body.value("offscreen_element_count", 0), static_cast<int>(c.offscreen.size()));
    if (c.want_omitted == 0) {
      // Without a cut the truncation keys are left out, not written as false or zero.
      EXPECT_FALSE(body.contains("elements_truncated"));
      continue;
    }
    EXPECT_EQ(body["elements_truncated"], true);
    EXPECT_EQ(body["elements_total"], c.total);
    EXPECT_EQ(body["elements_note"], std::to_string(c.want_omitted) +
                                         " lower-priority elements omitted (on-screen kept first). Scroll or "
                                         "narrow the window and re-snapshot to see the rest.");
  }
}

// A label is sought in "label", then "name", then "title"; a number in "label" ends the search, so
// that cell counts as unlabeled. Frames and window bounds may spell their size w/h or
// width/height. An element at x 100 in a window 100 wide is off-screen, one at x 99 is not. In the
// ancestor case row 1 has a zero-size frame, so row 0 at x 500 decides, and row 2 is off-screen
// although its own frame lies inside the window.
TEST(ElementsAppendix, Cases) {
  const struct {
    const char* name;
    const char* structured;
    const char* want;  // the digest, or nullptr for none
  } cases[] = {
      {"no elements key", R"({"windows":[]})", nullptr},
      {"empty elements", R"({"elements":[]})", nullptr},
      {"only unlabeled cells", R"({"elements":[{"role":"AXCell"},{"role":"AXCell","label":"  "}]})", nullptr},
      {"only empty summaries", R"({"elements":[{"frame":{"x":1}},7,null]})", nullptr},
      {"labeled cell listed", R"({"elements":[{"role":"AXCell","label":"Total"}]})",
       R"({"elements":[{"role":"AXCell","label":"Total"}]})"},
      {"numeric label hides the name", R"({"elements":[{"role":"AXCell","label":5,"name":"Total"},{"role":"AXRow"}]})",
       R"({"elements":[{"role":"AXRow"}],"skipped_unlabeled_axcells":1})"},
      {"role as written, label trimmed",
       R"({"elements":[{"role":" AXButton ","name":" Go ","title":"ignored","value":" v "}]})",
       R"({"elements":[{"role":" AXButton ","label":"Go","value":" v "}]})"},
      {"index of any kind, token only as text",
       R"({"elements":[{"element_index":null,"element_token":7,"role":"AXButton"},{"element_index":"3","role":"AXRow"}]})",
       R"({"elements":[{"element_index":null,"role":"AXButton"},{"element_index":"3","role":"AXRow"}]})"},
      {"touching the right edge is off-screen",
       R"({"window_bounds":{"x":0,"y":0,"width":100,"height":100},)"
       R"("elements":[{"role":"AXButton","frame":{"x":100,"y":0,"w":10,"h":10}},)"
       R"({"role":"AXRow","frame":{"x":99,"y":0,"w":10,"h":10}}]})",
       R"({"elements":[{"role":"AXButton","offscreen":true},{"role":"AXRow"}],"offscreen_element_count":1})"},
      {"the nearest usable ancestor decides",
       R"({"window_bounds":{"x":0,"y":0,"w":100,"h":100},"elements":[)"
       R"({"element_index":0,"role":"AXGroup","frame":{"x":500,"y":0,"width":50,"height":50}},)"
       R"({"element_index":1,"role":"AXGroup","parent_index":0,"frame":{"x":0,"y":0,"w":0,"h":0}},)"
       R"({"element_index":2,"role":"AXButton","parent_index":1,"frame":{"x":10,"y":10,"w":5,"h":5}},)"
       R"({"element_index":3,"role":"AXRow","parent_index":1}]})",
       R"({"elements":[{"element_index":0,"role":"AXGroup","offscreen":true},)"
       R"({"element_index":1,"role":"AXGroup","offscreen":true,"frame_unreliable":true},)"
       R"({"element_index":2,"role":"AXButton","offscreen":true},{"element_index":3,"role":"AXRow","offscreen":true}],)"
       R"("offscreen_element_count":4,"frame_unreliable_element_count":1})"},
      {"half-pixel high is unreliable, no frame is not",
       R"({"elements":[{"role":"AXButton","frame":{"x":1,"y":1,"w":30,"h":0.5}},{"role":"AXRow"}]})",
       R"({"elements":[{"role":"AXButton","frame_unreliable":true},{"role":"AXRow"}],"frame_unreliable_element_count":1})"},
      {"a window_bounds that is no object is ignored",
       R"({"window_bounds":[0,0,10,10],"elements":[{"role":"AXButton","frame":{"x":500,"y":1,"w":30,"h":30}}]})",
       R"({"elements":[{"role":"AXButton"}]})"},
      {"copies keep nulls",
       R"({"elements":[{"role":"AXButton"}],"screenshot_scale":null,"window_id":"w7","screenshot_width":null,"element_count":1})",
       R"({"elements":[{"role":"AXButton"}],"window_id":"w7","element_count":1,"screenshot_scale":null,"screenshot_width":null})"},
      {"sizes found in another key pair",
       R"({"elements":[{"role":"AXButton"}],"screenshot_width":0,"png_width":1200,"png_height":800})",
       R"({"elements":[{"role":"AXButton"}],"screenshot_width":1200.0,"screenshot_height":800.0})"},
  };
  for (const auto& c : cases) {
    // The temporary from J lives until the end of this full expression, long enough for the
    // pointer that elements_of passes on.
    const auto got = elements_of(J(c.structured));
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // The order of the keys is compared too. In the null-copy case they leave in the digest's
      // own order, "window_id" ahead of "screenshot_scale", and not as the input had them.
      EXPECT_EQ(base::to_compact(body_of(got)), c.want) << c.name;
      // one line after the header
      EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 1) << c.name;
    }
  }
}

// The refs and the outline are found although they sit inside "snapshot". A ref that the host
// calls "id" is renamed to "ref" and then stands last in its row, while a row that already has
// "ref" keeps it first. The null "prepared_pid" and the tabs' "favicon" do not appear.
TEST(BrowserAppendix, GoldenTabsRefsAndOutline) {
  const auto got = browser_of(R"({
    "target_id": "t7", "tab_id": 3, "binding_quality": "exact", "session": "s1", "url": "about:blank",
    "title": "New tab", "prepared_pid": null,
    "tabs": [
      {"tab_id": 3, "title": "New tab", "url": "about:blank", "active": true, "favicon": "data:x"},
      {"tab_id": 4, "title": "Docs", "url": "about:blank", "active": false}
    ],
    "snapshot": {
      "refs": [
        {"id": "e12", "role": "button", "name": "Search", "actions": ["click"]},
        {"ref": "e13", "role": "textbox", "name": "Query", "value": ""}
      ],
      "outline": "  main\n  textbox Query [e13]\n  button Search [e12]\n"
    }})");
  // The outline is trimmed at its two ends only: "main" loses its indent and the last line break
  // goes, but the inner lines keep the two spaces that show their depth.
  const char* const want = R"(--- browser (use target_id + tab_id + ref with browser_* ; same session) ---
{
  "target_id": "t7",
  "tab_id": 3,
  "binding_quality": "exact",
  "session": "s1",
  "url": "about:blank",
  "title": "New tab",
  "tabs": [
    {
      "tab_id": 3,
      "title": "New tab",
      "url": "about:blank",
      "active": true
    },
    {
      "tab_id": 4,
      "title": "Docs",
      "url": "about:blank",
      "active": false
    }
  ],
  "tab_count": 2,
  "refs": [
    {
      "role": "button",
      "name": "Search",
      "actions": [
        "click"
      ],
      "ref": "e12"
    },
    {
      "ref": "e13",
      "role": "textbox",
      "name": "Query",
      "value": ""
    }
  ],
  "ref_count": 2,
  "outline_preview": "main\n  textbox Query [e13]\n  button Search [e12]"
})";
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

// A url or a title alone makes no digest. A "refs" at the top that is an object is passed over in
// favour of the list inside "snapshot". The outline behaves differently: any "outline" at the top,
// even 5 or null, hides the nested one. When a row has both "ref" and "id", "ref" wins.
TEST(BrowserAppendix, Cases) {
  std::string tabs30 = R"({"tabs":[)";
  // The comma goes in front of each entry but the first, which keeps the joined text valid JSON.
  for (int i = 0; i < 30; ++i) tabs30 += (i ? "," : "") + std::string(R"({"tab_id":)") + std::to_string(i) + "}";
  tabs30 += "]}";
  const struct {
    std::string structured;
    const char* want;  // the digest, or nullptr for none
  } cases[] = {
      {R"({"url":"about:blank","title":"x"})", nullptr},
      {R"({"binding_quality":null})", nullptr},
      {R"({"tabs":[],"refs":[]})", nullptr},
      {R"({"tabs":[1,{"favicon":"x"}]})", nullptr},
      {R"({"target_id":null,"tab_id":2})", R"({"tab_id":2})"},
      {R"({"tabs":[{"tab_id":1,"title":null},"x"]})", R"({"tabs":[{"tab_id":1}],"tab_count":2})"},
      {R"({"refs":{"ref":"e1"},"snapshot":{"refs":[{"ref":"e2"}]}})", R"({"refs":[{"ref":"e2"}],"ref_count":1})"},
      {R"({"refs":[{"id":null,"role":"link"},{"id":7}]})", R"({"refs":[{"role":"link"},{"ref":7}],"ref_count":2})"},
      {R"({"refs":[{"ref":"e1","id":"e9"}]})", R"({"refs":[{"ref":"e1"}],"ref_count":1})"},
      {R"({"snapshot":{"outline":"  "}})", nullptr},
      {R"({"snapshot":{"outline":"deep"},"outline":5})", nullptr},
      {R"({"snapshot":{"outline":"deep"},"outline":null})", nullptr},
      {R"({"snapshot":{"outline":"deep"}})", R"({"outline_preview":"deep"})"},
  };
  for (const auto& c : cases) {
    const auto got = browser_of(c.structured.c_str());
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.structured;
    } else {
      EXPECT_EQ(base::to_compact(body_of(got)), c.want) << c.structured;
    }
  }
  // The list stops at 24 tabs, but "tab_count" still tells the model that there are 30.
  const Json thirty = body_of(browser_of(tabs30.c_str()));
  EXPECT_EQ(thirty["tabs"].size(), 24u);
  EXPECT_EQ(thirty["tab_count"], 30);

  std::string refs50 = R"({"refs":[)";
  for (int i = 0; i < 50; ++i) refs50 += (i ? "," : "") + std::string(R"({"ref":"e)") + std::to_string(i) + "\"}";
  refs50 += "]}";
  // Refs have a higher limit than tabs: 40 of the 50 are listed, and the count again gives the
  // full number.
  const Json fifty = body_of(browser_of(refs50.c_str()));
  EXPECT_EQ(fifty["refs"].size(), 40u);
  EXPECT_EQ(fifty["ref_count"], 50);
}

// The cases sit on both sides of the limit: 1200 characters pass whole and 1201 are cut.
TEST(BrowserAppendix, OutlineIsCutAtTwelveHundredCharacters) {
  const struct {
    size_t chars;
    bool cut;
  } cases[] = {{1200, false}, {1201, true}, {5000, true}, {1, false}};
  for (const auto& c : cases) {
    // Two-byte characters: the cut counts characters, not bytes.
    std::string outline;
    // This character takes two bytes in UTF-8, so 1200 of them are 2400 bytes; a cut by bytes
    // would shorten even the case that must stay whole.
    for (size_t i = 0; i < c.chars; ++i) outline += "\u00e9";
    Json structured = Json::object();
    structured["target_id"] = "t";
    // The outer white space must go before the characters are counted, or the outline of 1200
    // would be 1202 long and be cut.
    structured["outline"] = " " + outline + "\n";
    const Json body = body_of(format_structured_browser_appendix(&structured));
    // The ellipsis comes on top of the limit, so a cut preview has 1201 characters. Taking 2 *
    // 1200 bytes ends between two characters and never inside one.
    const std::string want = c.cut ? outline.substr(0, 2 * 1200) + "\u2026" : outline;
    EXPECT_EQ(body["outline_preview"], want) << c.chars;
  }
}

// Both the action and the text must fit. The text is matched without regard to case ("STALE",
// "BROWSER_CONSENT"), the action name exactly, so "Browser_click" gets no hint. "browser_scroll"
// gets none either, which shows that the prefix alone does not decide.
TEST(BrowserRecoveryHint, OnlyTypedBrowserActionsWithABindingFailure) {
  const struct {
    const char* action;
    const char* text;
    bool hint;
  } cases[] = {
      {"browser_click", "the element is STALE", true},
      {"browser_type", R"({"binding_quality":"weak"})", true},
      {"get_browser_state", "DevTools not reachable", true},
      {"browser_navigate", "BROWSER_CONSENT required", true},
      {"browser_dialog", "timed out", false},
      {"click", "the element is stale", false},
      {"Browser_click", "stale", false},
      {"browser_scroll", "stale", false},
  };
  for (const auto& c : cases) {
    const auto got = browser_recovery_hint(c.action, c.text);
    EXPECT_EQ(got.has_value(), c.hint) << c.action << " " << c.text;
    // A missing hint is a valid outcome here, so the text is compared only when there is one.
    if (got) {
      EXPECT_EQ(*got, kBrowserRecoveryHint);
    }
  }
}

}  // namespace
}  // namespace computer_use
