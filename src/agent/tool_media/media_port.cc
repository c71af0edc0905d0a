/*
 * Fills a table of callables with this layer's image operations, so that tools can use them
 * through the port's own types. Each callable converts its arguments where the types differ and
 * forwards to the parser or the hybrid writer. None of them captures anything, so a port holds no
 * state of this layer.
 */
#include "agent/tool_media/media_port.h"

#include "agent/tool_media/hybrid.h"
#include "agent/tool_media/parse.h"

namespace agent::tool_media {
namespace {

tools::MediaImage to_port(const ToolImagePart& part) {
  return tools::MediaImage{part.data, part.path, std::string(mime_of(part.media_type))};
}

ToolImagePart from_port(const tools::MediaImage& image) {
  ToolImagePart part;
  part.data = image.data;
  part.path = image.path;
  // The port carries the type as MIME text; text that names no known type becomes PNG.
  part.media_type = image_type_from_mime(image.mime_type).value_or(ImageType::Png);
  return part;
}

}  // namespace

tools::MediaPort media_port() {
  tools::MediaPort port;
  // Runs the full parser, so inline payloads may be written to files here; an image whose store
  // failed arrives with data but without a path.
  port.take_images = [](std::string_view output) {
    ParsedToolImages parsed = parse_tool_output_for_images(output);
    tools::MediaImages taken;
    taken.text = std::move(parsed.text);
    for (const ToolImagePart& part : parsed.images) taken.images.push_back(to_port(part));
    return taken;
  };
  port.build_from_images = [](base::Json value, const std::vector<tools::MediaImage>& images) {
    std::vector<ToolImagePart> parts;
    for (const tools::MediaImage& image : images) parts.push_back(from_port(image));
    return build_hybrid_from_image_parts(std::move(value), parts);
  };
  port.build_hybrid = [](base::Json value, const std::vector<std::pair<std::string, std::string>>& images) {
    return build_hybrid_tool_output(std::move(value), images);
  };
  port.strip_images = [](std::string_view output) { return strip_images_from_tool_output(output); };
  port.content_to_text = [](const std::vector<base::Json>& content) { return mcp_content_to_tool_text(content); };
  return port;
}

}  // namespace agent::tool_media
