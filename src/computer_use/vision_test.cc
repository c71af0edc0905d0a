// Vision scaling: shown sizes, the size fields rewritten with their note,
// which image a pixel click refers to, the bounds check and the scaling of
// the model's pixels to native.
#include "computer_use/vision.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/base64.h"
#include "computer_use/targeting.h"
#include "image/image_codec.h"

namespace computer_use {
namespace {

using base::Json;

// Builds an image of w by h equal pixels and returns it as a base64 PNG. Tests tell such images
// apart by their size alone. The cast to size_t comes first so that the byte count, four per
// pixel, is not multiplied out in 32 bits.
std::string png_base64(uint32_t w, uint32_t h) {
  image::RgbaImage img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0x80);
  return base::base64_encode(*image::encode_png(img));
}

// The expected sizes are both sides times 1568 over the long edge, rounded and held at 1 or more.
// For 3024x1964 the height is 1964 * 1568 / 3024 = 1018.4, so 1018; for 100000x1 it is 0.016,
// which would round to 0 and becomes 1. Sizes within 1568 are not shrunk but still rounded, as
// 1200.5 to 1201.
TEST(ShownSizes, TheLongEdgeIsShrunkTo1568) {
  struct Case {
    double w, h, sw, sh;
  };
  const std::vector<Case> cases = {
      {3024, 1964, 1568, 1018}, {1200, 800, 1200, 800}, {1568, 1000, 1568, 1000},   {1964, 3024, 1018, 1568},
      {100000, 1, 1568, 1},     {0.4, 0.2, 1, 1},       {1200.5, 800.4, 1201, 800}, {3136, 2000, 1568, 1000},
  };
  for (const auto& c : cases) {
    const auto d = vision_dims_for_native(c.w, c.h);
    // The native size keeps its fraction; only the shown size is rounded.
    EXPECT_EQ(d.native_width, c.w);
    EXPECT_EQ(d.model_width, c.sw) << c.w << "x" << c.h;
    EXPECT_EQ(d.model_height, c.sh) << c.w << "x" << c.h;
  }
  // A long edge of exactly 1568 stays as it is, so both sizes agree.
  EXPECT_FALSE(vision_dims_differ(vision_dims_for_native(1568, 1000)));
  EXPECT_TRUE(vision_dims_differ(vision_dims_for_native(3024, 1964)));
}

TEST(ShownSizes, StructuredContentGivesTheFirstUsablePair) {
  // Pairs are tried in the order screenshot, png, image, and a pair with a zero, negative, text or
  // absent side is skipped whole. In the third row the string "800" spoils the screenshot pair
  // although its height is fine, so 640x480 is taken. An array instead of an object gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::pair<double, double>>>> cases = {
      {R"({"screenshot_width":0,"screenshot_height":10,"png_width":3024,"png_height":1964})",
       std::pair{3024.0, 1964.0}},
      {R"({"screenshot_width":800,"screenshot_height":600,"png_width":3024,"png_height":1964})",
       std::pair{800.0, 600.0}},
      {R"({"screenshot_width":"800","screenshot_height":600,"image_width":640,"image_height":480})",
       std::pair{640.0, 480.0}},
      {R"({"png_width":-1,"png_height":10})", std::nullopt},
      {R"({"image_width":10})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, native] : cases) {
    auto d = vision_dims_from_structured(Json::parse(text));
    // ASSERT leaves the test on a mismatch, so the reads through `native` below never touch an
    // empty optional.
    ASSERT_EQ(d.has_value(), native.has_value()) << text;
    if (d) {
      EXPECT_EQ(d->native_width, native->first) << text;
      EXPECT_EQ(d->native_height, native->second) << text;
    }
  }
}

TEST(ShownSizes, ContentImagesAreDecodedForTheirSize) {
  const std::string b64 = png_base64(40, 30);
  std::string unpadded = b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Without fill characters the "without fill" case would repeat the first one and prove nothing.
  ASSERT_NE(unpadded, b64) << "the case needs a payload with fill characters";
  struct Case {
    const char* name;
    Json content;
    bool found;
  };
  // "half a fill" relies on a payload that ends in two fill characters: cutting one leaves a lone
  // '=', which is refused. With a single one, the cut would give the unpadded text that is
  // accepted two rows earlier. An item without a type still counts when it has data and an image
  // mimeType.
  const std::vector<Case> cases = {
      {"image item", Json::array({Json{{"type", "image"}, {"data", b64}, {"mimeType", "image/png"}}}), true},
      {"data URL", Json::array({Json{{"type", "image"}, {"data", "data:image/png;base64," + b64}}}), true},
      {"without fill", Json::array({Json{{"type", "image"}, {"data", unpadded}}}), true},
      {"with spaces around", Json::array({Json{{"type", "image"}, {"data", "  " + b64 + "\n"}}}), true},
      {"after a text item",
       Json::array({Json{{"type", "text"}, {"text", "x"}}, Json{{"data", b64}, {"mimeType", "image/png"}}}), true},
      {"half a fill", Json::array({Json{{"type", "image"}, {"data", b64.substr(0, b64.size() - 1)}}}), false},
      {"not an image", Json::array({Json{{"type", "image"}, {"data", base::base64_encode("hello world")}}}), false},
      {"data not a string", Json::array({Json{{"type", "image"}, {"data", 5}}}), false},
      {"not an array", Json{{"type", "image"}, {"data", b64}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = vision_dims_from_content(&c.content);
    ASSERT_EQ(d.has_value(), c.found);
    if (d) {
      EXPECT_EQ(d->native_width, 40);
      EXPECT_EQ(d->native_height, 30);
    }
  }
}

// The structured sizes are asked first, so 3024 beats the 20 pixel image beside them. The image is
// used once the structured object has no sizes, and with neither source the slot keeps its earlier
// value instead of being cleared.
TEST(VisionSlots, StructuredSizesWinAndNothingLeavesTheSlotAsItWas) {
  std::optional<image::VisionDims> slot;
  const Json structured = Json::parse(R"({"screenshot_width":3024,"screenshot_height":1964})");
  const Json content = Json::array({Json{{"type", "image"}, {"data", png_base64(20, 10)}}});
  cache_vision_dims(slot, &structured, &content);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->native_width, 3024);
  const Json empty = Json::object();
  // A null content pointer is allowed and means there is no image to fall back on.
  cache_vision_dims(slot, &empty, nullptr);
  EXPECT_EQ(slot->native_width, 3024);
  cache_vision_dims(slot, &empty, &content);
  EXPECT_EQ(slot->native_width, 20);
}

// The snapshot must be stored first, because the fill works on the entry that store_snapshot_cache
// made for this window. The numeric window_id 7 is filed under the text "7", so the key here uses
// a string.
TEST(VisionSlots, AWindowSnapshotWithoutSizesTakesThemFromItsImage) {
  HostTables tables;
  const Json structured = Json::parse(R"({"pid":42,"window_id":7,"snapshot_id":"s00000001","elements":[]})");
  store_snapshot_cache(tables, &structured);
  const Json content = Json::array({Json{{"type", "image"}, {"data", png_base64(40, 30)}}});
  fill_snapshot_vision_from_content(tables, &structured, &content);
  ASSERT_TRUE(tables.snapshot_caches.at(WindowKey{42, "7"}).vision);
  EXPECT_EQ(tables.snapshot_caches.at(WindowKey{42, "7"}).vision->native_width, 40);
  // An entry that has sizes keeps them.
  const Json other = Json::array({Json{{"type", "image"}, {"data", png_base64(8, 8)}}});
  fill_snapshot_vision_from_content(tables, &structured, &other);
  EXPECT_EQ(tables.snapshot_caches.at(WindowKey{42, "7"}).vision->native_width, 40);
  // A get_window_state result finds its sizes through the pid and window_id it carries. A click
  // result gets none, even with the same structured content, and zoom reads its own slot, so it
  // needs no structured content at all.
  EXPECT_EQ(vision_dims_for_rewrite("get_window_state", tables, &structured)->native_width, 40);
  EXPECT_FALSE(vision_dims_for_rewrite("click", tables, &structured));
  tables.zoom_vision_dims = vision_dims_for_native(900, 900);
  EXPECT_EQ(vision_dims_for_rewrite("zoom", tables, nullptr)->native_width, 900);
}

// The numbers belong to a 3024x1964 capture: 3024 / 1568 = 1.93, printed with one decimal as 1.9.
// Tests with other sizes cannot compare against this text.
const std::string kNote =
    "Nivra vision: screenshot shown to the model is 1568x1018 (native capture was 3024x1964, shrunk 1.9x). Use the "
    "shown width/height for pixel x,y; Nivra remaps clicks to native before delivery.";

// Numbers are matched in several spellings: 3024, 1964.0 and 1.964e3 are all replaced. Keys count
// only in quotes, plain or escaped, so the bare image_width of the last row stays and the note
// follows after an empty line. When vision_downscale is already true the numbers change but no
// note is added.
TEST(SizeRewrite, SizeFieldsShowTheShownSizeWithANote) {
  const auto retina = vision_dims_for_native(3024, 1964);
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Spacing is part of the expected text. Where a note is added to the object, its own fields come
  // out without spaces, while a field rewritten inside a string, or without a note, has one space
  // after the colon.
  const std::vector<Case> cases = {
      {"plain keys, any spacing", R"({"png_width" :  3024,"png_height":1964.0,"ok":true})",
       R"({"png_width":1568,"png_height":1018,"ok":true,"nivra_notes":")" + kNote + "\"}"},
      {"escaped keys inside a string keep their backslashes",
       R"({"text":"{\"screenshot_width\": 3024, \"screenshot_height\":1.964e3}"})",
       R"({"text":"{\"screenshot_width\": 1568, \"screenshot_height\": 1018}","nivra_notes":")" + kNote + "\"}"},
      {"already downscaled: numbers only", R"({"image_width":3024,"vision_downscale":true})",
       R"({"image_width": 1568,"vision_downscale":true})"},
      {"not JSON", "image_width: 3024", "image_width: 3024\n\n" + kNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_screenshot_dims_for_vision(c.in, retina), c.out);
  }
  // Sizes that do not differ leave the text alone.
  EXPECT_EQ(rewrite_screenshot_dims_for_vision(R"({"png_width":1568})", vision_dims_for_native(1568, 1000)),
            R"({"png_width":1568})");
}

// The limit applies to the exact factor, not the printed one. 3136 / 1568 is exactly 2 and gets no
// warning; 3200 / 1568 = 2.04 also prints as "2.0" but is warned about.
TEST(SizeRewrite, ASmallTextWarningOnlyAboveTwiceShrunk) {
  const std::string warning =
      " At this scale small text and tight controls may be illegible — zoom the region and click with "
      "from_zoom:true rather than estimating pixel x,y here.";
  // size() counts bytes, and the long dash takes three of them in UTF-8, so the number is higher
  // than the count of characters.
  ASSERT_EQ(warning.size(), 150u);
  struct Case {
    double w, h;
    const char* factor;
    bool warned;
  };
  const std::vector<Case> cases = {{3136, 2000, "2.0", false}, {3200, 2000, "2.0", true}, {6272, 100, "4.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const std::string out = rewrite_screenshot_dims_for_vision("done", vision_dims_for_native(c.w, c.h));
    EXPECT_NE(out.find(std::string("shrunk ") + c.factor + "x)"), std::string::npos) << out;
    // The warning has to be the very end of the text, after the rest of the note.
    EXPECT_EQ(out.ends_with(warning), c.warned) << out;
  }
}

// Fills all three surfaces with different native widths, so a test can tell from the width which
// one was chosen: the window as given, the desktop 2000 and the zoom 800. The zoom is small enough
// to be shown unshrunk.
HostTables tables_with_window(double native_w, double native_h) {
  HostTables tables;
  Json s = Json::parse(R"({"pid":42,"window_id":7,"snapshot_id":"s00000001","elements":[
      {"element_index":1,"element_token":"s00000001:1","role":"AXButton","label":"Go",
       "frame":{"x":1,"y":1,"w":20,"h":20}}]})");
  // The sizes go in before the snapshot is stored, since the window's entry takes them from this
  // object.
  s["screenshot_width"] = native_w;
  s["screenshot_height"] = native_h;
  store_snapshot_cache(tables, &s);
  tables.desktop_vision_dims = vision_dims_for_native(2000, 1000);
  tables.zoom_vision_dims = vision_dims_for_native(800, 600);
  return tables;
}

// from_zoom decides first, whatever else is given. A window_id then outranks the desktop scope,
// may be a number or a string, and works without a pid; but a pid that does not match gives
// nothing. Desktop scope with only a pid also gives nothing, not the desktop's image.
TEST(PixelSurfaces, TheArgumentsNameTheImageTheModelSaw) {
  const HostTables tables = tables_with_window(3024, 1964);
  struct Case {
    const char* arguments;
    bool from_zoom;
    std::optional<double> native_width;
  };
  const std::vector<Case> cases = {
      {R"({"x":1})", true, 800},
      {R"({"scope":"desktop"})", false, 2000},
      {R"({"scope":"desktop","window_id":7})", false, 3024},  // the window's, not the desktop's
      {R"({"scope":"desktop","pid":42})", false, std::nullopt},
      {R"({"pid":42,"window_id":"7"})", false, 3024},
      {R"({"window_id":7})", false, 3024},
      {R"({"pid":41,"window_id":7})", false, std::nullopt},
      {R"({})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = resolve_pixel_vision_dims(tables, Json::parse(c.arguments), c.from_zoom);
    EXPECT_EQ(d ? std::optional<double>(d->native_width) : std::nullopt, c.native_width) << c.arguments;
  }
}

// Valid pixels run from 0 up to, but not including, the shown size: x=1567 passes and x=1568 is
// refused. For a drag the start is checked before the end, so with both outside the message names
// only the start. Coordinates that are not numbers are not checked.
TEST(PixelBounds, ClicksOutsideTheShownImageAreRefused) {
  const HostTables tables = tables_with_window(3024, 1964);  // shown 1568 x 1018
  // The coordinates are passed as text because their form in the message matters: whole numbers
  // appear without a decimal part and fractions as they were given.
  auto refusal = [](std::string x, std::string y) {
    return "Nivra blocked this click: (x=" + x + ", y=" + y +
           ") is outside the screenshot the model saw (1568x1018 PNG pixels, top-left origin). Re-read coordinates off "
           "the last get_window_state / get_desktop_state / zoom image — never use AX frame, window bounds, or "
           "get_screen_size points as x,y.";
  };
  struct Case {
    const char* arguments;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {R"({"pid":42,"window_id":7,"x":1568,"y":10})", refusal("1568", "10")},
      {R"({"pid":42,"window_id":7,"x":1567,"y":1017})", std::nullopt},
      {R"({"pid":42,"window_id":7,"x":-0.5,"y":10})", refusal("-0.5", "10")},
      {R"({"pid":42,"window_id":7,"x":10,"y":1018.25})", refusal("10", "1018.25")},
      {R"({"pid":42,"window_id":7,"from_x":10,"from_y":10,"to_x":2000,"to_y":20})", refusal("2000", "20")},
      {R"({"pid":42,"window_id":7,"from_x":-1,"from_y":10,"to_x":2000,"to_y":20})", refusal("-1", "10")},
      // from_zoom only as the JSON true: the string "true" means the window's image.
      {R"({"pid":42,"window_id":7,"x":1000,"y":10,"from_zoom":"true"})", std::nullopt},
      {R"({"pid":42,"window_id":7,"x":1000,"y":10,"from_zoom":true})",
       "Nivra blocked this click: (x=1000, y=10) is outside the screenshot the model saw (800x600 PNG pixels, top-left "
       "origin). Re-read coordinates off the last get_window_state / get_desktop_state / zoom image — never use AX "
       "frame, window bounds, or get_screen_size points as x,y."},
      {R"({"pid":42,"window_id":7,"x":"5000","y":10})", std::nullopt},
      {R"({"pid":99,"window_id":7,"x":5000,"y":10})", std::nullopt},  // no image known: no check
  };
  for (const auto& c : cases) EXPECT_EQ(check_pixel_bounds(tables, Json::parse(c.arguments)), c.out) << c.arguments;
  // Sizes that do not differ are still checked.
  const HostTables small = tables_with_window(1568, 1000);
  // The image is shown at its native 1568x1000, so x=1568 is the first column outside it.
  EXPECT_TRUE(check_pixel_bounds(small, Json::parse(R"({"pid":42,"window_id":7,"x":1568,"y":10})")));
}

// Each axis has its own factor, native over shown, because the shown height was rounded: 3024 /
// 1568 = 1.92857 and 1964 / 1018 = 1.92927. Hence x=100 becomes 192.857 but y=100 becomes 192.927,
// and y=509, half the shown height, becomes 982.
TEST(PixelScaling, ThePointsOfTheModelBecomeNativePixels) {
  const HostTables tables = tables_with_window(3024, 1964);
  struct Case {
    const char* tool;
    const char* in;
    const char* out;
  };
  // Arguments that name an element keep their pixels, but a token of blanks counts as none. A zoom
  // needs all four corners, or nothing is scaled, and its x and y are left alone. type_text and a
  // window without a known image also pass unchanged.
  const std::vector<Case> cases = {
      {"click", R"({"pid":42,"window_id":7,"x":100,"y":509})",
       R"({"pid":42,"window_id":7,"x":192.85714285714286,"y":982.0})"},
      {"drag", R"({"from_x":0,"to_y":509,"pid":42,"window_id":7,"from_y":0,"to_x":1568})",
       R"({"from_x":0.0,"to_y":982.0,"pid":42,"window_id":7,"from_y":0.0,"to_x":3024.0})"},
      {"zoom", R"({"pid":42,"window_id":7,"x1":0,"y1":0,"x2":784,"y2":509,"x":1,"y":1})",
       R"({"pid":42,"window_id":7,"x1":0.0,"y1":0.0,"x2":1512.0,"y2":982.0,"x":1,"y":1})"},
      {"zoom", R"({"pid":42,"window_id":7,"x1":0,"y1":0,"x2":784})",
       R"({"pid":42,"window_id":7,"x1":0,"y1":0,"x2":784})"},
      {"click", R"({"pid":42,"window_id":7,"element_token":"s00000001:1","x":100,"y":100})",
       R"({"pid":42,"window_id":7,"element_token":"s00000001:1","x":100,"y":100})"},
      {"click", R"({"pid":42,"window_id":7,"element_index":1,"x":100,"y":100})",
       R"({"pid":42,"window_id":7,"element_index":1,"x":100,"y":100})"},
      {"click", R"({"pid":42,"window_id":7,"element_token":"  ","x":100,"y":100})",
       R"({"pid":42,"window_id":7,"element_token":"  ","x":192.85714285714286,"y":192.92730844793712})"},
      {"type_text", R"({"pid":42,"window_id":7,"x":100,"y":100})", R"({"pid":42,"window_id":7,"x":100,"y":100})"},
      {"click", R"({"pid":41,"window_id":7,"x":100,"y":100})", R"({"pid":41,"window_id":7,"x":100,"y":100})"},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text also checks that the keys keep their order and that scaled values
    // are written as floats, such as 982.0.
    EXPECT_EQ(scale_model_pixels_to_native(tables, c.tool, Json::parse(c.in)).dump(), c.out) << c.tool << " " << c.in;
  }
  // A capture that was not shrunk passes unscaled.
  const HostTables small = tables_with_window(1568, 1000);
  // The integers stay integers here; scaling by a factor of 1 would have turned 5 into 5.0.
  EXPECT_EQ(
      scale_model_pixels_to_native(small, "click", Json::parse(R"({"pid":42,"window_id":7,"x":100,"y":5})")).dump(),
      R"({"pid":42,"window_id":7,"x":100,"y":5})");
}

}  // namespace
}  // namespace computer_use
