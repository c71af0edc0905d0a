// Element targeting over the snapshot cache: what is cached and evicted,
// how tokens and indices resolve, which clicks are refused or moved, how
// the host's addressing is completed, the capture keys and hashes, adding a
// result field, and window fingerprints. The last cases drive the fake host.
#include "computer_use/targeting.h"

#include <gtest/gtest.h>

#include "base/siphash.h"
#include "computer_use/host_connection.h"
#include "runtime/testing.h"
#include "tests/support/fake_computer_host.h"

namespace computer_use {
namespace {

using base::Json;

// The token is built as snapshot:index, so el(2, ..., "s00000003") gets "s00000003:2"; pass the
// same snapshot id as the state the element goes into. An empty label leaves the key out
// altogether, which is how the cases below make unlabeled elements. The parent is given by element
// index, not by position in the array.
Json el(int64_t index, std::string role, std::string label, Json frame, std::optional<int64_t> parent = {},
        std::string snapshot = "s00000001") {
  Json e = Json::object();
  e["element_index"] = index;
  e["element_token"] = snapshot + ":" + std::to_string(index);
  e["role"] = role;
  if (!label.empty()) e["label"] = label;
  e["frame"] = std::move(frame);
  if (parent) e["parent_index"] = *parent;
  return e;
}

// Frames use the short keys w and h, while the window bounds in state() use width and height.
Json frame(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// The window id is taken as Json so that a case can pass a number, a name or a blank string. The
// bounds are fixed at 1000x800 from the origin, so a frame at y 2000 lies outside the window in
// every case that uses one.
Json state(int64_t pid, Json window_id, std::string snapshot, Json elements) {
  Json s = Json::object();
  s["pid"] = pid;
  s["window_id"] = std::move(window_id);
  s["snapshot_id"] = std::move(snapshot);
  s["window_bounds"] = Json{{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 800}};
  s["elements"] = std::move(elements);
  return s;
}

// Eight hex digits with leading zeros: 11 becomes "s0000000b" and 100 becomes "s00000064". The
// nine characters and the terminator fit the buffer.
std::string snapshot_id(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%08x", n);
  return buf;
}

// ---- the cache ----

TEST(SnapshotCacheStore, IncompleteWindowStatesLeaveTheCacheUntouched) {
  // One well-formed element, so that an empty cache can only come from the field each case breaks.
  const Json elements = Json::array({el(1, "AXButton", "Go", frame(10, 10, 50, 20))});
  std::vector<std::pair<const char*, Json>> cases;
  Json s = state(42, 7, "s00000001", elements);
  s.erase("snapshot_id");
  cases.emplace_back("no snapshot_id", s);
  cases.emplace_back("empty snapshot_id", state(42, 7, "", elements));
  s = state(42, 7, "s00000001", elements);
  // A whole number stored as a JSON float is still not an integer pid.
  s["pid"] = 123.0;
  cases.emplace_back("pid 123.0", s);
  s = state(42, 7, "s00000001", elements);
  s.erase("window_id");
  cases.emplace_back("no window_id", s);
  cases.emplace_back("blank window_id", state(42, "  ", "s00000001", elements));
  s = state(42, 7, "s00000001", elements);
  s["elements"] = Json::object();
  cases.emplace_back("elements not an array", s);
  for (const auto& [name, structured] : cases) {
    SCOPED_TRACE(name);
    // Fresh tables for each case, so that an entry stored by one cannot show up in the check of
    // the next.
    HostTables tables;
    store_snapshot_cache(tables, &structured);
    EXPECT_TRUE(tables.snapshot_caches.empty());
  }
  HostTables tables;
  store_snapshot_cache(tables, nullptr);
  EXPECT_TRUE(tables.snapshot_caches.empty());
}

TEST(SnapshotCacheStore, ElementsWithoutATokenAreNotCachedButStillServeAsAncestors) {
  // The row starts at y 2000, below the 800 high window. It cannot be cached without a token, but
  // the text element under it has a null frame and can be judged only by what its row reports.
  Json row = Json{{"element_index", 1}, {"role", "AXRow"}, {"frame", frame(0, 2000, 900, 30)}};  // no token
  Json s = state(42, 7, "s00000003",
                 Json::array({row, el(2, "AXStaticText", "", Json(nullptr), 1, "s00000003"),
                              el(3, "AXButton", "Ok", frame(5, 5, 0.5, 20), {}, "s00000003")}));
  // The long edge 3024 is shrunk to 1568, a scale of about 0.5185, and 1964 times that is 1018.4,
  // which rounds to the 1018 expected below.
  s["screenshot_width"] = 3024;
  s["screenshot_height"] = 1964;
  HostTables tables;
  store_snapshot_cache(tables, &s);
  const SnapshotCache& entry = tables.snapshot_caches.at(WindowKey{42, "7"});
  EXPECT_EQ(entry.snapshot_id, "s00000003");
  // Two of the three elements remain, in their original order; the row without a token is the one
  // left out.
  ASSERT_EQ(entry.elements.size(), 2u);
  EXPECT_EQ(entry.elements[0].element_index, 2);
  EXPECT_TRUE(entry.elements[0].outside_window);  // through its row
  // A null frame is kept as a JSON null rather than dropped, so the pointer can be followed but
  // the value is not an object.
  EXPECT_FALSE(entry.elements[0].frame->is_object());
  // The width of 0.5 alone is enough to collapse the frame, although its height is 20.
  EXPECT_TRUE(entry.elements[1].collapsed_frame);
  EXPECT_EQ(entry.elements[1].label, "Ok");
  ASSERT_TRUE(entry.vision);
  EXPECT_EQ(entry.vision->model_width, 1568);
  EXPECT_EQ(entry.vision->model_height, 1018);
}

TEST(SnapshotCacheStore, ASmallerSnapshotNumberMeansTheHostRestarted) {
  HostTables tables;
  // The ids stand for 15, 10 and 15 in hex. Each state has its own pid and window, so entries
  // could only vanish through the clearing rule and not by being overwritten. An empty element
  // list still makes an entry.
  const Json a = state(1, 1, "s0000000f", Json::array());
  const Json b = state(2, 2, "s0000000a", Json::array());
  const Json c = state(3, 3, "s0000000f", Json::array());
  store_snapshot_cache(tables, &a);
  store_snapshot_cache(tables, &c);  // an equal number does not clear
  EXPECT_EQ(tables.snapshot_caches.size(), 2u);
  // 10 is below the 15 already cached, so both older entries go and only the new one stays.
  store_snapshot_cache(tables, &b);
  ASSERT_EQ(tables.snapshot_caches.size(), 1u);
  EXPECT_TRUE(tables.snapshot_caches.contains(WindowKey{2, "2"}));
  // An id without a number clears nothing.
  const Json odd = state(4, 4, "snapshot-x", Json::array());
  store_snapshot_cache(tables, &odd);
  EXPECT_EQ(tables.snapshot_caches.size(), 2u);
}

TEST(SnapshotCacheStore, AThirtyThirdWindowEvictsTheSmallestSnapshot) {
  HostTables tables;
  // The pids run from 101 to 132 and the snapshot numbers from 11 to 42. The window id is 1
  // throughout, so it is the pid that keeps the keys apart. The numbers must rise: a falling one
  // would count as a restart and empty the cache before it is full.
  for (uint32_t i = 1; i <= 32; ++i) {
    const Json s = state(100 + i, 1, snapshot_id(i + 10), Json::array());
    store_snapshot_cache(tables, &s);
  }
  // Number 100 is above the 42 stored last, so this store tests eviction alone and not the restart
  // rule.
  const Json next = state(500, 1, snapshot_id(100), Json::array());
  store_snapshot_cache(tables, &next);
  EXPECT_EQ(tables.snapshot_caches.size(), kMaxSnapshotCaches);
  EXPECT_FALSE(tables.snapshot_caches.contains(WindowKey{101, "1"}));  // s0000000b, the smallest
  EXPECT_TRUE(tables.snapshot_caches.contains(WindowKey{500, "1"}));
  // An id without a number counts as 0 and goes first, even when just stored.
  const Json odd = state(600, 1, "no-number", Json::array());
  store_snapshot_cache(tables, &odd);
  // The size is unchanged because the entry just added is the one evicted. Code that stores a
  // snapshot therefore cannot take for granted that its entry is there afterwards.
  EXPECT_EQ(tables.snapshot_caches.size(), kMaxSnapshotCaches);
  EXPECT_FALSE(tables.snapshot_caches.contains(WindowKey{600, "1"}));
}

// ---- resolving ----

HostTables two_windows() {
  // Window 42/7 holds a clickable element, one outside the window, and one that is both outside
  // and flat. Window 43/w9 holds a single unlabeled button. Element index 1 exists in both, so a
  // lookup has to use the window or the snapshot to tell them apart.
  HostTables tables;
  const Json a = state(
      42, 7, "s00000001",
      Json::array({el(1, "AXButton", "Save", frame(10, 10, 50, 20)), el(2, "AXRow", "Far", frame(10, 2000, 50, 20)),
                   el(3, "AXRow", "Flat", frame(10, 2000, 50, 1))}));
  const Json b = state(43, "w9", "s00000002", Json::array({el(1, "AXButton", "", frame(0, 0, 9, 9), {}, "s00000002")}));
  // The window with the smaller snapshot number has to be stored first; in the other order the
  // second store would look like a restart and drop the first entry.
  store_snapshot_cache(tables, &a);
  store_snapshot_cache(tables, &b);
  return tables;
}

TEST(TargetResolution, TokensAndIndicesFindTheirCachedElement) {
  const HostTables tables = two_windows();
  struct Case {
    const char* name;
    const char* arguments;
    std::optional<std::string> token;  // of the element found
  };
  // A token with a window is looked up only in that window, and one without is placed by the part
  // before its colon. Spaces around a token are ignored. The blank token case also passes index 1,
  // which is cached, and still finds nothing: a token key that is present blocks the fallback to
  // the index. The numeric window id 7 and the string "7" reach the same entry.
  const std::vector<Case> cases = {
      {"token with its window", R"({"pid":42,"window_id":7,"element_token":" s00000001:1 "})", "s00000001:1"},
      {"token through its snapshot part", R"({"element_token":"s00000002:1"})", "s00000002:1"},
      {"token of another window is not found there", R"({"pid":43,"window_id":"w9","element_token":"s00000001:1"})",
       std::nullopt},
      {"token for a window without an entry", R"({"pid":44,"window_id":7,"element_token":"s00000001:1"})",
       std::nullopt},
      {"blank token", R"({"pid":42,"window_id":7,"element_token":"  ","element_index":1})", std::nullopt},
      {"index with its window", R"({"pid":42,"window_id":7,"element_index":2})", "s00000001:2"},
      {"index with the matching snapshot", R"({"pid":42,"window_id":"7","element_index":2,"snapshot_id":"s00000001"})",
       "s00000001:2"},
      {"index with another snapshot", R"({"pid":42,"window_id":7,"element_index":2,"snapshot_id":"s00000002"})",
       std::nullopt},
      {"index without a window", R"({"pid":42,"element_index":2})", std::nullopt},
      {"index as a float", R"({"pid":42,"window_id":7,"element_index":2.0})", std::nullopt},
      {"index not cached", R"({"pid":42,"window_id":7,"element_index":9})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = resolve_target_element(tables, Json::parse(c.arguments));
    // The token identifies both the snapshot and the element, so comparing it also catches a match
    // in the wrong window.
    EXPECT_EQ(found ? std::optional<std::string>(found->element.element_token) : std::nullopt, c.token);
  }
}

TEST(ClickSafety, ElementsWhoseFramesAreNotClickableAreRefused) {
  const HostTables tables = two_windows();
  // Both refusal reasons end in this text. The messages are compared whole, so a change of wording
  // in the code has to be made here as well.
  const std::string tail =
      ". Its reported position is not clickable, so the click would land on whatever is rendered there instead "
      "(virtualized-list wrong-item click). Recovery: scroll the target into view, call get_window_state for a fresh "
      "snapshot, then click the fresh element_token. If the control is clearly visible in the screenshot, click with "
      "PNG pixel x,y read off that image (top-left origin) instead.";
  struct Case {
    const char* tool;
    const char* arguments;
    std::optional<std::string> refusal;
  };
  // A target that is not in the cache, such as index 99, and arguments that are not an object are
  // both let through, since a refusal needs a cached frame to judge. "Flat" has a height of
  // exactly 1, which already counts as collapsed, and also lies at y 2000.
  const std::vector<Case> cases = {
      {"click", R"({"pid":42,"window_id":7,"element_index":1})", std::nullopt},
      {"click", R"({"pid":42,"window_id":7,"element_index":2})",
       "Nivra blocked this click: element s00000001:2 (AXRow \"Far\") is scrolled out of view (its AX frame — or its "
       "owning row's — lies outside the window)" +
           tail},
      // Collapsed and outside: the collapsed reason wins.
      {"drag", R"({"element_token":"s00000001:3"})",
       "Nivra blocked this drag: element s00000001:3 (AXRow \"Flat\") has a collapsed AX frame (w/h ≤ 1px): a clamped "
       "virtualized-list position where a different visible row is actually rendered" +
           tail},
      {"click", R"({"pid":42,"window_id":7,"element_index":99})", std::nullopt},
      {"click", R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(enforce_click_safety(tables, c.tool, Json::parse(c.arguments)), c.refusal);
  }
  // An unlabelled element shows its role alone.
  HostTables flat;
  // This frame is 0x0 at the window's origin, so only the collapsed reason can apply.
  const Json s = state(1, 1, "s00000005", Json::array({el(4, "AXCell", "", frame(0, 0, 0, 0), {}, "s00000005")}));
  store_snapshot_cache(flat, &s);
  auto refusal = enforce_click_safety(flat, "click", Json::parse(R"({"element_token":"s00000005:4"})"));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("element s00000005:4 (AXCell) has a collapsed"), std::string::npos) << *refusal;
}

TEST(ClickSafety, PixelClicksGoToTheBoundsCheck) {
  HostTables tables;
  // The desktop was captured at 3024x1964 and shown at 1568x1018. Coordinates are checked against
  // the shown size, whose last column is 1567: x 1568 is refused although the native image is far
  // wider.
  tables.desktop_vision_dims = image::VisionDims{3024, 1964, 1568, 1018};
  EXPECT_TRUE(enforce_click_safety(tables, "click", Json::parse(R"({"scope":"desktop","x":1568,"y":5})")));
  EXPECT_FALSE(enforce_click_safety(tables, "click", Json::parse(R"({"scope":"desktop","x":1567,"y":5})")));
}

// ---- moving clicks off unlabeled cells ----

struct RemapCase {
  const char* name;
  Json elements;  // element 1 is the AXCell clicked (snapshot s00000001)
  // Without a value the click must stay as it was, with no note and no change to the arguments.
  std::optional<int64_t> moved_to;
};

TEST(CellRemap, AnUnlabeledCellMovesToItsBestLabeledChildOrRow) {
  // The cell names element 0 as its parent, but only the last three cases contain that element. In
  // the others the parent index leads nowhere, so no row can stand in for a child.
  const Json cell = el(1, "AXCell", "", frame(0, 0, 200, 40), 0);
  // Role is weighed before overlap: in the first case the group covers the whole 200x40 cell, the
  // button only a 10x10 corner, and the button still wins. Overlap decides between two buttons,
  // 5x5 against 20x20, and array order settles a tie. The parent is tried only when no child
  // serves, and it must be a row with a label.
  const std::vector<RemapCase> cases = {
      {"a button beats a child that overlaps more",
       Json::array(
           {cell, el(2, "AXGroup", "Big", frame(0, 0, 200, 40), 1), el(3, "AXButton", "Go", frame(0, 0, 10, 10), 1)}),
       3},
      {"static text is never chosen", Json::array({cell, el(2, "AXStaticText", "Label", frame(0, 0, 200, 40), 1)}),
       std::nullopt},
      {"of two equal buttons the first wins",
       Json::array(
           {cell, el(2, "AXButton", "A", frame(0, 0, 20, 20), 1), el(3, "AXButton", "B", frame(20, 0, 20, 20), 1)}),
       2},
      {"a later button with more overlap wins",
       Json::array(
           {cell, el(2, "AXButton", "A", frame(0, 0, 5, 5), 1), el(3, "AXButton", "B", frame(0, 0, 20, 20), 1)}),
       3},
      {"children outside the window are skipped",
       Json::array({cell, el(2, "AXButton", "Far", frame(0, 5000, 20, 20), 1)}), std::nullopt},
      {"an unlabeled child is skipped", Json::array({cell, el(2, "AXButton", "", frame(0, 0, 20, 20), 1)}),
       std::nullopt},
      {"the labeled parent row when no child serves",
       Json::array({el(0, "AXRow", "Inbox", frame(0, 0, 300, 40)), cell, el(2, "AXButton", "", frame(0, 0, 2, 2), 1)}),
       0},
      {"a parent of another role is not used", Json::array({el(0, "AXGroup", "Inbox", frame(0, 0, 300, 40)), cell}),
       std::nullopt},
      {"an unlabeled parent row is not used", Json::array({el(0, "AXRow", "", frame(0, 0, 300, 40)), cell}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTables tables;
    const Json s = state(42, 7, "s00000001", c.elements);
    store_snapshot_cache(tables, &s);
    auto [args, note] =
        remap_unlabeled_cell_click(tables, Json::parse(R"({"pid":42,"window_id":7,"element_index":1})"));
    // Comparing the dumped text shows that no key was added, changed or moved, which a check of
    // the index alone would miss.
    if (!c.moved_to) {
      EXPECT_FALSE(note);
      EXPECT_EQ(args.dump(), R"({"pid":42,"window_id":7,"element_index":1})");
      continue;
    }
    ASSERT_TRUE(note);
    // Index, token and snapshot must all name the new element. If only one of them were replaced,
    // the host would receive an address that contradicts itself.
    EXPECT_EQ(args["element_index"], *c.moved_to);
    EXPECT_EQ(args["element_token"], "s00000001:" + std::to_string(*c.moved_to));
    EXPECT_EQ(args["snapshot_id"], "s00000001");
  }
}

TEST(CellRemap, TheNoteNamesBothElementsAndTheArgumentsKeepTheirOrder) {
  HostTables tables;
  // Element 13 is tied to the cell through its parent index 12.
  const Json s = state(
      42, 7, "s00000001",
      Json::array({el(12, "AXCell", "", frame(0, 0, 200, 40)), el(13, "AXButton", "Open", frame(0, 0, 20, 20), 12)}));
  store_snapshot_cache(tables, &s);
  // The click comes by token only. The token is replaced in its place at the front, while the
  // index and the snapshot id, which were not there before, are added at the end.
  auto [args, note] =
      remap_unlabeled_cell_click(tables, Json::parse(R"({"element_token":"s00000001:12","pid":42,"window_id":7})"));
  EXPECT_EQ(note,
            "Nivra remapped click target from unlabeled AXCell [12] to AXButton [13] \"Open\" "
            "(Electron/Chromium lists: prefer labeled button/row).");
  EXPECT_EQ(args.dump(),
            R"({"element_token":"s00000001:13","pid":42,"window_id":7,"element_index":13,"snapshot_id":"s00000001"})");
  // A labeled cell stays.
  const Json labeled = state(42, 7, "s00000002",
                             Json::array({el(12, "AXCell", "Row", frame(0, 0, 200, 40), {}, "s00000002"),
                                          el(13, "AXButton", "Open", frame(0, 0, 20, 20), 12, "s00000002")}));
  // This has the same window key, so it replaces the earlier entry. The button below the cell
  // would still qualify, so it is the label alone that keeps the click on the cell.
  store_snapshot_cache(tables, &labeled);
  EXPECT_FALSE(
      remap_unlabeled_cell_click(tables, Json::parse(R"({"pid":42,"window_id":7,"element_index":12})")).second);
}

// ---- completing the addressing ----

TEST(AddressingEnrichment, TheHostGetsATokenOrASnapshotOrTheCallIsRefused) {
  const HostTables tables = two_windows();
  // The message contains the index, which is why each refused case below uses index 5. Window 42/7
  // has only elements 1 to 3, so 5 is never found there.
  const std::string refusal =
      "Nivra: bare element_index (5) is not accepted by Cua Driver 0.17 without element_token or snapshot_id. Call "
      "get_window_state for this pid+window_id, then retry with the element_token from that snapshot (shape "
      "sXXXXXXXX:N), or pass element_index + matching snapshot_id + window_id.";
  struct Case {
    const char* name;
    const char* in;
    std::string out;  // the arguments, or the refusal
  };
  // A token yields its snapshot from the part before the colon, trimmed, but the token itself is
  // passed on with its spaces. A snapshot id the caller gave is kept, even one that differs from
  // the token's. With a snapshot that is not the cached one, nothing is filled in, because the
  // cached token would belong to another snapshot. Only an index with no token, snapshot or point,
  // and no cached match, is refused.
  const std::vector<Case> cases = {
      {"token gets its snapshot", R"({"element_token":" s00000002:1 "})",
       R"({"element_token":" s00000002:1 ","snapshot_id":"s00000002"})"},
      {"token with a snapshot stays", R"({"element_token":"s00000002:1","snapshot_id":"sx"})",
       R"({"element_token":"s00000002:1","snapshot_id":"sx"})"},
      {"cached index gets token and snapshot", R"({"pid":42,"window_id":7,"element_index":2})",
       R"({"pid":42,"window_id":7,"element_index":2,"element_token":"s00000001:2","snapshot_id":"s00000001"})"},
      {"cached index with the matching snapshot",
       R"({"pid":42,"window_id":7,"element_index":2,"snapshot_id":" s00000001 "})",
       R"({"pid":42,"window_id":7,"element_index":2,"snapshot_id":" s00000001 ","element_token":"s00000001:2"})"},
      {"index with another snapshot passes unchanged",
       R"({"pid":42,"window_id":7,"element_index":7,"snapshot_id":"s00000009"})",
       R"({"pid":42,"window_id":7,"element_index":7,"snapshot_id":"s00000009"})"},
      {"bare index without a window", R"({"element_index":5})", refusal},
      {"bare index without an entry", R"({"pid":99,"window_id":7,"element_index":5})", refusal},
      {"bare index not cached", R"({"pid":42,"window_id":7,"element_index":5})", refusal},
      {"bare index with a point passes", R"({"element_index":5,"x":1,"y":2})", R"({"element_index":5,"x":1,"y":2})"},
      {"bare index with a snapshot passes", R"({"element_index":5,"snapshot_id":"s1"})",
       R"({"element_index":5,"snapshot_id":"s1"})"},
      {"no addressing at all", R"({"x":1,"y":2})", R"({"x":1,"y":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = enrich_element_addressing(tables, Json::parse(c.in));
    // Success and refusal are both reduced to text, so a case that ends the wrong way fails with
    // the text it gave.
    EXPECT_EQ(r ? r->dump() : r.error().display(), c.out);
  }
}

// ---- capture keys, hashes, fields ----

TEST(CaptureKeys, NameTheSurfaceWhoseScreenshotIsCompared) {
  // Each case is a tool, its arguments as text and the expected key. Zoom corners appear in the
  // order x1, y1, x2, y2 and halves round away from zero: 10.5 gives 11 and -2.5 gives -3. A
  // missing corner or one that is a string counts as 0. Zoom leaves a missing window id empty, but
  // get_window_state gets no key without one. A click gets none even when its window is known.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases = {
      {"zoom", R"({"window_id":7,"x1":10.5,"x2":20,"y2":-2.5})", "zoom:7:11,0,20,-3"},
      {"zoom", R"({"x1":"1"})", "zoom::0,0,0,0"},
      {"zoom", R"([1])", std::nullopt},
      {"get_desktop_state", std::nullopt, "desktop"},
      {"get_window_state", R"({"pid":42,"window_id":" 7 "})", "window:42:7"},
      {"get_window_state", R"({"pid":42})", std::nullopt},
      {"click", R"({"pid":42,"window_id":7})", std::nullopt},
  };
  for (const auto& [tool, args, key] : cases) {
    std::optional<Json> a;
    if (args) a = Json::parse(*args);
    // Absent arguments are passed as a null pointer, which is not the same as a JSON null.
    EXPECT_EQ(capture_hash_key(tool, a ? &*a : nullptr), key) << tool << " " << args.value_or("-");
  }
}

TEST(CaptureKeys, TheFirstImageItemIsHashedWithATrailingFfByte) {
  // The first item has data and a MIME type but is text, so it is passed over. The second has no
  // type and counts as an image through its image/png MIME type. The third would match too but
  // comes too late.
  const Json content = Json::parse(R"([{"type":"text","text":"x","data":"t","mimeType":"m"},
                                        {"data":"QUJD","mimeType":"image/png"},{"type":"image","data":"other"}])");
  // The hash covers the base64 text as it stands, not the decoded bytes: the four characters QUJD
  // and then 0xff.
  EXPECT_EQ(first_image_hash(&content), base::siphash13("QUJD\xff"));
  const Json typed = Json::parse(R"([{"type":"image","data":"QUJD"}])");
  // The type and MIME type only help to find the item and do not enter the hash.
  EXPECT_EQ(first_image_hash(&typed), first_image_hash(&content));
  const Json no_data = Json::parse(R"([{"type":"image","data":5},{"type":"image","data":"x"}])");
  EXPECT_EQ(first_image_hash(&no_data), std::nullopt);  // later items are not examined
  const Json text_only = Json::parse(R"([{"type":"text","text":"x"}])");
  EXPECT_EQ(first_image_hash(&text_only), std::nullopt);
  EXPECT_EQ(first_image_hash(nullptr), std::nullopt);
}

TEST(ResultFields, AFieldGoesIntoTheObjectOrItsResponse) {
  const Json field = Json{{"changed", true}};
  // An existing field is replaced where it stands. Either "parts" or "response" marks the hybrid
  // form: the field goes inside "response", which is created if missing, wrapped under "value" if
  // it is a string, and written as the last key. Text that is not a JSON object, including an
  // array, is trimmed and gets the field after a blank line. Blank text becomes an object holding
  // only the field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"a":1} )", R"({"a":1,"nivra_effect":{"changed":true}})"},
      {R"({"nivra_effect":1,"a":1})", R"({"nivra_effect":{"changed":true},"a":1})"},
      {R"({"parts":[1],"response":"text","paths":[]})",
       R"({"parts":[1],"paths":[],"response":{"value":"text","nivra_effect":{"changed":true}}})"},
      {R"({"response":{"a":1},"parts":[]})", R"({"parts":[],"response":{"a":1,"nivra_effect":{"changed":true}}})"},
      {R"({"parts":[]})", R"({"parts":[],"response":{"nivra_effect":{"changed":true}}})"},
      {"  clicked  ", "clicked\n\nnivra_effect: {\"changed\":true}"},
      {"[1]", "[1]\n\nnivra_effect: {\"changed\":true}"},
      {"   ", R"({"nivra_effect":{"changed":true}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(insert_tool_field(in, "nivra_effect", field), out) << in;
}

// ---- fingerprints ----

TEST(WindowFingerprints, SummariseTitleFocusAndRoundedElements) {
  auto fp = [](const std::string& text) {
    const Json s = Json::parse(text);
    return fingerprint_from_structured(&s);
  };
  // The title is trimmed. The focus is the role followed by the label in JSON quoting, so the
  // quotes inside the label stay escaped in the result.
  const auto base = fp(R"({"title":" Notes ","focused_element":{"role":"AXTextField","label":"Body \"1\""},
                           "elements":[{"role":"AXButton","label":"Save","frame":{"x":10,"y":20,"w":30,"h":40}}]})");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->title, "Notes");
  EXPECT_EQ(base->focus, R"(AXTextField "Body \"1\"")");
  EXPECT_EQ(base->element_count, 1u);
  // The same window with its keys in another order must compare equal, or a host that reorders its
  // output would look like a change.
  const auto reordered = fp(R"({"title":"Notes","focused_element":{"label":"Body \"1\"","role":"AXTextField"},
                                "elements":[{"frame":{"h":40,"w":30,"y":20,"x":10},"label":"Save","role":"AXButton"}]})");
  EXPECT_EQ(reordered, base);
  // Frame values are rounded first: 10.4 becomes 10 and leaves the hash alone, while the 11 in the
  // next case changes it.
  const auto fraction = fp(R"({"title":"Notes","focused_element":{"role":"AXTextField","label":"Body \"1\""},
                               "elements":[{"role":"AXButton","label":"Save","frame":{"x":10.4,"y":20,"w":30,"h":40}}]})");
  EXPECT_EQ(fraction, base);
  const auto moved = fp(R"({"title":"Notes","focused_element":{"role":"AXTextField","label":"Body \"1\""},
                            "elements":[{"role":"AXButton","label":"Save","frame":{"x":11,"y":20,"w":30,"h":40}}]})");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->elements_hash, base->elements_hash);
  // "window_title" and "focus" stand in for "title" and "focused_element". Without a label the
  // focus is the bare role, with no empty quotes after it. An empty element array is enough to get
  // a fingerprint.
  const auto focus_only_role = fp(R"({"window_title":"W","focus":{"role":"AXButton"},"elements":[]})");
  ASSERT_TRUE(focus_only_role);
  EXPECT_EQ(focus_only_role->focus, "AXButton");
  EXPECT_EQ(focus_only_role->title, "W");
  // The first present key decides: a non-string title is empty.
  EXPECT_EQ(fp(R"({"title":5,"window_title":"W","elements":[]})")->title, "");
  // A missing element list, or one that is not an array, gives no fingerprint at all, so a caller
  // has to handle its absence.
  EXPECT_FALSE(fp(R"({"title":"W"})"));
  EXPECT_FALSE(fp(R"({"elements":{}})"));
  // The value of an element counts.
  EXPECT_NE(fp(R"({"elements":[{"role":"AXTextField","value":"a"}]})"),
            fp(R"({"elements":[{"role":"AXTextField","value":"b"}]})"));
}

// ---- against the fake host ----

TEST(TargetingWithTheHost, ABareIndexIsCompletedFromTheSnapshotAndTheClickChangesTheWindow) {
  test_support::FakeComputerHost host;
  // The click handler renames the window, which gives the fingerprints something to differ in once
  // the click has really been delivered.
  host.with_desktop([](test_support::FakeDesktop& d) {
    auto& w = d.add_window({.pid = 42, .window_id = 7, .title = "Draft"});
    w.elements.push_back({.index = 1,
                          .role = "AXButton",
                          .label = "Send",
                          .frame = frame(10, 10, 80, 24),
                          .on_click = [](test_support::FakeDesktop& desk) { desk.window(42, 7)->title = "Sent"; }});
  });
  auto t = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), host.token()}, std::nullopt);
  auto call = [&](std::string tool, Json args) {
    // The inner lambda captures by reference, which holds because run() hands back the finished
    // result while the tool name and arguments are still alive in the outer call.
    return runtime::testing::run([&]() -> runtime::Task<base::Result<Json>> {
      Json params = Json::object();
      params["name"] = tool;
      params["arguments"] = args;
      co_return co_await t->rpc("tools/call", std::move(params));
    });
  };
  const Json where = Json{{"pid", 42}, {"window_id", 7}};
  auto before = call("get_window_state", where);
  ASSERT_TRUE(before);
  // The enrichment below reads only the cached tables, so this snapshot has to be stored before
  // the bare index can be completed.
  store_snapshot_cache(t->tables(), &(*before)["structuredContent"]);
  const auto fp_before = fingerprint_from_structured(&(*before)["structuredContent"]);

  // The host refuses a bare index; completed from the cache it acts.
  Json bare = where;
  bare["element_index"] = 1;
  auto refused = call("click", bare);
  // The refusal arrives as an ordinary tool result with isError set. The call itself succeeds, so
  // checking only the Result would miss it.
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["isError"], true);
  auto enriched = enrich_element_addressing(t->tables(), bare);
  ASSERT_TRUE(enriched);
  auto clicked = call("click", *enriched);
  ASSERT_TRUE(clicked);
  EXPECT_EQ((*clicked)["isError"], false);

  auto after = call("get_window_state", where);
  ASSERT_TRUE(after);
  const auto fp_after = fingerprint_from_structured(&(*after)["structuredContent"]);
  // Both must exist before they are compared: a single missing fingerprint would also make the two
  // unequal and let the last check pass for the wrong reason.
  ASSERT_TRUE(fp_before && fp_after);
  EXPECT_EQ(fp_after->title, "Sent");
  EXPECT_NE(fp_before, fp_after);
  // The token of the old snapshot no longer addresses anything on the host.
  Json stale = where;
  // Only the token is copied, without the snapshot id or the index, so the host's answer rests on
  // the token alone.
  stale["element_token"] = (*enriched)["element_token"];
  auto stale_click = call("click", stale);
  ASSERT_TRUE(stale_click);
  EXPECT_EQ((*stale_click)["isError"], true);
}

}  // namespace
}  // namespace computer_use
