// Vision scaling: screenshots reach the model shrunk to a long edge of 1568
// pixels while the host works in native pixels. Per surface (each window
// snapshot, the last desktop capture, the last zoom) the native and shown
// sizes are kept, and used to rewrite a result's size fields to the shown
// size with a note, to refuse pixel clicks outside the image the model saw,
// and to scale the model's pixel coordinates to native before the host call.
//
// Synchronous functions over the connection's tables; they live on the loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "computer_use/records.h"
#include "image/vision_scale.h"

namespace computer_use {

// Native size as given; shown size by the 1568 long-edge rule.
image::VisionDims vision_dims_for_native(double width, double height);
// Native and shown sizes differ by more than half a pixel on either side.
bool vision_dims_differ(const image::VisionDims& dims);

std::optional<image::VisionDims> vision_dims_from_structured(const base::Json& structured);
std::optional<image::VisionDims> vision_dims_from_content(const base::Json* content);

void cache_vision_dims(std::optional<image::VisionDims>& slot, const base::Json* structured, const base::Json* content);
void fill_snapshot_vision_from_content(HostTables& tables, const base::Json* structured, const base::Json* content);
std::optional<image::VisionDims> vision_dims_for_rewrite(std::string_view tool, const HostTables& tables,
                                                         const base::Json* structured);
std::string rewrite_screenshot_dims_for_vision(std::string_view text, const image::VisionDims& dims);

std::optional<image::VisionDims> resolve_pixel_vision_dims(const HostTables& tables, const base::Json& arguments,
                                                           bool from_zoom);
std::optional<std::string> check_pixel_bounds(const HostTables& tables, const base::Json& arguments);
base::Json scale_model_pixels_to_native(const HostTables& tables, std::string_view tool, base::Json arguments);

}  // namespace computer_use
