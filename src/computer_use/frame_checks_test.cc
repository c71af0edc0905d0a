// Whether an element's frame, or its nearest ancestor's, can be clicked.
#include "computer_use/frame_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace computer_use {
namespace {

using base::Json;

// Spans x from 100 to 900 and y from 100 to 700; the edge cases below are worked out from these
// limits.
const Json kWindow = Json::parse(R"({"x":100,"y":100,"width":800,"height":600})");

// Each edge is tried at the exact touching value, and the right one also half a unit inside it, so
// a change from >= to > in the comparison would fail here.
TEST(FrameChecks, AFrameOutsideTheWindowTouchingCountsAsOutside) {
  struct Case {
    const char* name;
    const char* frame;
    // A null here means the shared kWindow; the few cases that need other bounds carry their own.
    const char* bounds;
    bool outside;
  };
  const std::vector<Case> cases = {
      {"inside", R"({"x":150,"y":150,"w":50,"h":20})", nullptr, false},
      {"touches the right edge", R"({"x":900,"y":150,"w":50,"h":20})", nullptr, true},
      {"overlaps the right edge by a little", R"({"x":899.5,"y":150,"w":50,"h":20})", nullptr, false},
      {"touches the left edge", R"({"x":50,"y":150,"w":50,"h":20})", nullptr, true},
      {"touches the bottom", R"({"x":150,"y":700,"w":50,"h":20})", nullptr, true},
      {"above the top", R"({"x":150,"y":0,"w":50,"h":20})", nullptr, true},
      {"long names for the element", R"({"x":900,"y":150,"width":50,"height":20})", nullptr, true},
      // "w" first for an element, "width" first for the window.
      {"element reads w before width", R"({"x":860,"y":150,"w":50,"width":10,"h":20})", nullptr, false},
      {"window reads width before w", R"({"x":500,"y":150,"w":50,"h":20})",
       R"({"x":100,"y":100,"width":800,"w":300,"height":600})", false},
      {"a missing number", R"({"x":2000,"y":150,"h":20})", nullptr, false},
      {"a string number", R"({"x":"2000","y":150,"w":50,"h":20})", nullptr, false},
      {"bounds lack a side", R"({"x":2000,"y":150,"w":50,"h":20})", R"({"x":0,"y":0,"width":10})", false},
      {"frame not an object", R"([2000,150,50,20])", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json frame = Json::parse(c.frame);
    const Json bounds = c.bounds ? Json::parse(c.bounds) : kWindow;
    EXPECT_EQ(frame_outside_window(&frame, &bounds), c.outside);
  }
  // This frame lies far to the right of the window, so the false results below come from the null
  // arguments and not from the geometry.
  const Json frame = Json::parse(R"({"x":2000,"y":150,"w":50,"h":20})");
  EXPECT_FALSE(frame_outside_window(&frame, nullptr));
  EXPECT_FALSE(frame_outside_window(nullptr, &kWindow));
}

// Both checks see the same frame. They agree when both sides are numbers, and part when a side is
// missing, is a string or the frame is no object: that is degenerate, since it cannot be used, but
// not collapsed, since no small side was measured.
TEST(FrameChecks, DegenerateAndCollapsedFramesDifferOnMissingSides) {
  struct Case {
    const char* frame;  // nullptr: no frame
    bool degenerate, collapsed;
  };
  const std::vector<Case> cases = {
      {R"({"x":0,"y":0,"w":10,"h":10})", false, false},
      {R"({"x":0,"y":0,"w":1.0,"h":10})", true, true},
      {R"({"x":0,"y":0,"w":10,"h":0})", true, true},
      {R"({"x":0,"y":0,"w":1.5,"h":1.01})", false, false},
      {R"({"x":0,"y":0,"width":10,"height":1})", true, true},
      {R"({"x":0,"y":0,"w":10})", true, false},
      {R"({"x":0,"y":0,"w":"10","h":10})", true, false},
      {R"([1,2,3])", true, false},
      {nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame ? c.frame : "no frame");
    Json element = Json{{"element_index", 1}};
    // Keeps the parsed frame alive for the pointer passed to frame_is_degenerate; when empty, that
    // pointer is null and the element has no "frame" key.
    std::optional<Json> frame;
    if (c.frame) {
      frame = Json::parse(c.frame);
      element["frame"] = *frame;
    }
    EXPECT_EQ(frame_is_degenerate(frame ? &*frame : nullptr), c.degenerate);
    // The empty index turns the ancestor walk off, so the flag depends on the element's own frame
    // alone.
    EXPECT_EQ(element_click_flags(element, {}, &kWindow).collapsed_frame, c.collapsed);
  }
}

// Builds one snapshot element. An absent parent or frame leaves its key out instead of writing a
// null.
Json element(int64_t index, std::optional<int64_t> parent, std::optional<Json> frame) {
  Json e = Json{{"element_index", index}};
  if (parent) e["parent_index"] = *parent;
  if (frame) e["frame"] = *frame;
  return e;
}

TEST(FrameChecks, AnElementWithoutAUsableFrameTakesItsNearestUsableAncestors) {
  const Json inside = Json::parse(R"({"x":150,"y":150,"w":100,"h":30})");
  const Json outside = Json::parse(R"({"x":150,"y":1500,"w":100,"h":30})");
  // The height of 0 makes this frame degenerate, so as a parent it is passed over and the walk
  // goes on to the grandparent.
  const Json flat = Json::parse(R"({"x":150,"y":1500,"w":100,"h":0})");
  struct Case {
    const char* name;
    Json elements;  // the last one is checked
    bool outside;
  };
  const std::vector<Case> cases = {
      {"parent inside", Json::array({element(1, {}, inside), element(2, 1, std::nullopt)}), false},
      {"parent outside", Json::array({element(1, {}, outside), element(2, 1, std::nullopt)}), true},
      {"degenerate parent, outside grandparent",
       Json::array({element(1, {}, outside), element(2, 1, flat), element(3, 2, std::nullopt)}), true},
      {"parent index names nothing", Json::array({element(1, {}, outside), element(3, 9, std::nullopt)}), false},
      {"parent index is a float", Json::parse(R"([{"element_index":1,"frame":{"x":150,"y":1500,"w":100,"h":30}},
                                                  {"element_index":3,"parent_index":1.0}])"),
       false},
      {"own frame decides first", Json::array({element(1, {}, inside), element(2, 1, outside)}), true},
      {"own usable frame inside, parent outside", Json::array({element(1, {}, outside), element(2, 1, inside)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index points into c.elements, which the case list keeps alive for the whole loop.
    const ElementIndexMap index = build_element_index_map(c.elements);
    EXPECT_EQ(element_click_flags(c.elements.back(), index, &kWindow).outside_window, c.outside);
  }
}

// The checked element is chain + 1, so depth 0 looks at element chain and element 0 comes up at
// depth chain. With 63 that is the last permitted step; with 64 the loop has ended and the flag
// keeps its default of false.
TEST(FrameChecks, TheAncestorWalkStopsAfterSixtyFourDegenerateParents) {
  const Json outside = Json::parse(R"({"x":150,"y":1500,"w":100,"h":30})");
  for (const auto& [chain, expected] : std::vector<std::pair<int, bool>>{{63, true}, {64, false}}) {
    SCOPED_TRACE(chain);
    // Element 0 has a usable frame outside the window; elements 1..chain have
    // none and each names the one before as its parent; the last one is checked.
    Json elements = Json::array({element(0, {}, outside)});
    for (int i = 1; i <= chain; ++i) elements.push_back(element(i, i - 1, std::nullopt));
    elements.push_back(element(chain + 1, chain, std::nullopt));
    const ElementIndexMap index = build_element_index_map(elements);
    EXPECT_EQ(element_click_flags(elements.back(), index, &kWindow).outside_window, expected);
  }
  // A parent cycle ends too.
  Json cycle = Json::array({element(1, 2, std::nullopt), element(2, 1, std::nullopt)});
  // The walk swings between the two frameless elements until the depth limit, so returning at all
  // is part of what is tested.
  EXPECT_FALSE(element_click_flags(cycle[0], build_element_index_map(cycle), &kWindow).outside_window);
}

TEST(FrameChecks, ALaterDuplicateIndexWins) {
  // The last two entries must leave no trace: 2.0 is not taken as an integer index and "x" is not
  // an object, which is why the map holds one entry.
  const Json elements = Json::parse(R"([{"element_index":1,"role":"first"},{"element_index":1,"role":"second"},
                                         {"element_index":2.0},"x"])");
  const ElementIndexMap index = build_element_index_map(elements);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ((*index.at(1))["role"], "second");
}

}  // namespace
}  // namespace computer_use
