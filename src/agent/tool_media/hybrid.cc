/*
 * Turns tool results that carry images into one JSON text that refers to image files, and takes
 * the images out again. The writers store payloads, collect a path and an image part for each one
 * that succeeds, and end in finalize_hybrid_tool_output, which pairs the response with its parts.
 * The MCP reader sorts items into texts and images, then goes through the same writer. In the
 * other direction the parser finds the images: stripping deletes their files and scrubs the keys,
 * while the storage form swaps payloads for references.
 */
#include "agent/tool_media/hybrid.h"

#include "agent/tool_media/parse.h"
#include "agent/tool_media/store.h"
#include "base/tool_output.h"
#include "telemetry/log.h"

namespace agent::tool_media {

namespace {

const telemetry::Logger log{"agent::tool_media"};

// Cuts a data URL down to its payload, 8 being the length of ";base64,":
// "data:image/png;base64,AAAA" gives "AAAA". Text without that separator comes back whole. The
// result is a view into the argument, so it must not outlive it.
std::string_view after_base64_prefix(std::string_view data) {
  const size_t cut = data.find(";base64,");
  return cut == std::string_view::npos ? data : data.substr(cut + 8);
}

base::Json image_reference(std::string_view mime, const std::string& path) {
  base::Json part = base::Json::object();
  part["type"] = "image";
  part["mimeType"] = std::string(mime);
  part["path"] = path;
  return part;
}

// One path goes under "path" as a string, two or more under "paths" as an array; with no paths the
// object is left as it is.
void set_paths(base::Json& object, const std::vector<std::string>& paths) {
  if (paths.size() == 1) {
    object["path"] = paths.front();
  } else if (paths.size() >= 2) {
    object["paths"] = paths;
  }
}

// Removes "base64" and "data" where they hold image payloads; whether any went.
bool drop_payload_keys(base::Json& object) {
  bool removed = false;
  for (const char* key : {"base64", "data"}) {
    // Goes by the value, not the key alone: a tool's own "data":"x" stays, being shorter than 64
    // bytes and without an image signature. The removal stands left of the || so that an earlier
    // hit cannot short-circuit it.
    if (parse::image_b64_field(object, key)) removed = swap_remove(object, key) || removed;
  }
  return removed;
}

}  // namespace

// Common end of both writers. An object response loses "base64" and "data" whatever they hold,
// then gains the paths and the flag. Any other response, such as the array [1,2], has no place for
// keys and is wrapped unedited, leaving the parts to carry the references.
std::string finalize_hybrid_tool_output(base::Json response, std::vector<base::Json> parts,
                                        const std::vector<std::string>& paths) {
  if (response.is_object()) {
    swap_remove(response, "base64");
    swap_remove(response, "data");
    set_paths(response, paths);
    response["image_attached"] = !parts.empty();
  }
  // With no image to show, the response stands alone instead of being wrapped, and an object then
  // says "image_attached":false.
  if (parts.empty()) return compact_json(response);
  base::Json hybrid = base::Json::object();
  hybrid["response"] = std::move(response);
  hybrid["parts"] = std::move(parts);
  return compact_json(hybrid);
}

std::string build_hybrid_tool_output(base::Json response,
                                     const std::vector<std::pair<std::string, std::string>>& images) {
  std::vector<base::Json> parts;
  std::vector<std::string> paths;
  for (const auto& [data, mime] : images) {
    const std::string_view payload = after_base64_prefix(data);
    // An empty payload or a failed store drops that image and goes on with the next. Paths and
    // parts are pushed together after the store succeeds, so the two lists stay in step.
    if (payload.empty()) continue;
    auto path = store::store_tool_image_base64(payload, mime);
    if (!path) {
      log.warn("failed to store tool screenshot; skipping image part", {{"error", path.error().to_string()}});
      continue;
    }
    paths.push_back(*path);
    parts.push_back(image_reference(mime, *path));
  }
  return finalize_hybrid_tool_output(std::move(response), std::move(parts), paths);
}

std::string build_hybrid_from_image_parts(base::Json response, const std::vector<ToolImagePart>& images) {
  // Returns before finalize_hybrid_tool_output, so a call without images neither removes "base64"
  // or "data" nor adds "image_attached".
  if (images.empty()) return compact_json(response);
  std::vector<base::Json> parts;
  std::vector<std::string> paths;
  for (const auto& image : images) {
    const std::string_view mime = mime_of(image.media_type);
    std::string path;
    // An image that already has a file is referred to by that path and not stored a second time;
    // the others are stored from their data.
    if (image.path) {
      path = *image.path;
    } else {
      const std::string_view payload = after_base64_prefix(image.data);
      if (payload.empty()) continue;
      auto stored = store::store_tool_image_base64(payload, mime);
      if (!stored) {
        log.warn("failed to store stacked tool screenshot; skipping", {{"error", stored.error().to_string()}});
        continue;
      }
      path = std::move(*stored);
    }
    paths.push_back(path);
    parts.push_back(image_reference(mime, path));
  }
  return finalize_hybrid_tool_output(std::move(response), std::move(parts), paths);
}

// Sorts the items into texts and images in order, then builds the output: plain text when no image
// was found, a hybrid output otherwise. Items that are not objects, and objects of unknown kind,
// are kept as compact JSON.
std::string mcp_content_to_tool_text(const std::vector<base::Json>& items) {
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> images;
  for (const auto& item : items) {
    if (!item.is_object()) {
      texts.push_back(compact_json(item));
      continue;
    }
    const auto type_it = item.find("type");
    const std::string kind = type_it != item.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    const bool kind_is_text = type_it != item.end() && type_it->is_string() && kind == "text";
    // An item counts as an image by its type, or by having both "data" and "mimeType" unless it
    // calls itself text.
    const bool image_item = kind == "image" || (item.contains("data") && item.contains("mimeType") && !kind_is_text);
    if (image_item) {
      const auto mime_it = item.find("mimeType");
      const std::string mime =
          mime_it != item.end() && mime_it->is_string() ? mime_it->get<std::string>() : "image/png";
      if (const auto data_it = item.find("data"); data_it != item.end() && data_it->is_string()) {
        const std::string_view payload = after_base64_prefix(data_it->get_ref<const std::string&>());
        // An image item without a usable payload does not end here: it falls through and is kept
        // as its "text", if it has one, or as raw JSON.
        if (!payload.empty()) {
          images.emplace_back(std::string(payload), mime);
          continue;
        }
      }
    }
    if (const auto text_it = item.find("text"); text_it != item.end() && text_it->is_string()) {
      const std::string& text = text_it->get_ref<const std::string&>();
      // A text item may itself be a tool output with images inside. Those join the image list, and
      // what the parser leaves of the text takes the place of the original.
      if (std::optional<ParsedToolImages> parsed = tool_output_images(text)) {
        texts.push_back(std::move(parsed->text));
        // Stored anew below; the parser's own files are not reused.
        for (auto& image : parsed->images)
          images.emplace_back(std::move(image.data), std::string(mime_of(image.media_type)));
      } else {
        texts.push_back(text);
      }
      continue;
    }
    // A text item whose "text" is missing or not a string adds nothing, not even an empty line.
    if (kind_is_text) continue;
    texts.push_back(compact_json(item));
  }
  if (images.empty()) {
    if (texts.size() == 1) return std::move(texts.front());
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) joined += '\n';
      joined += texts[i];
    }
    return joined;
  }
  base::Json response;
  // Images need a response to go with. No text gives {"success":true}; a single text is used as
  // JSON if it parses, so "[1,2]" becomes an array, and goes under "text" if not; several texts
  // are joined by newlines under "text" without being parsed.
  if (texts.empty()) {
    response = base::Json::object();
    response["success"] = true;
  } else if (texts.size() == 1) {
    if (auto value = parse_json(texts.front())) {
      response = std::move(*value);
    } else {
      response = base::Json::object();
      response["text"] = texts.front();
    }
  } else {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) joined += '\n';
      joined += texts[i];
    }
    response = base::Json::object();
    response["text"] = joined;
  }
  return build_hybrid_tool_output(std::move(response), images);
}

std::string append_tool_notes(std::string_view text, std::string_view notes) {
  return base::append_tool_notes(text, notes);
}

bool text_looks_like_media(std::string_view text) {
  // The whole trimmed text must be one JSON object, so a key name in prose does not count. Only
  // top-level keys are looked at, and presence is enough: {"snapshot_id":null} is media.
  const auto value = parse_json(trimmed(text));
  if (!value || !value->is_object()) return false;
  for (const char* key : {"window_id", "nivra_notes", "element_count", "snapshot_id", "image_attached"}) {
    if (value->contains(key)) return true;
  }
  return false;
}

// Edits the value in place and walks down the chain of "response" objects, applying the same
// removals at each level; returns whether anything went. An object under any other key is not
// entered.
bool scrub_image_keys(base::Json& value) {
  bool removed = false;
  for (base::Json* level = &value; level != nullptr && level->is_object();) {
    for (const char* key : {"base64", "data"}) {
      if (parse::image_b64_field(*level, key)) removed = swap_remove(*level, key) || removed;
    }
    if (auto it = level->find("path");
        it != level->end() && it->is_string() && parse::path_looks_like_tool_image(it->get_ref<const std::string&>())) {
      removed = swap_remove(*level, "path") || removed;
    }
    if (auto it = level->find("paths"); it != level->end() && it->is_array() && !it->empty()) {
      // The list goes only as a whole: one entry that is not an image path, as in
      // ["/x/tool-media/a.png","notes.txt"], keeps it all, since it may be the tool's own data.
      bool all = true;
      for (const auto& element : *it) {
        all = all && element.is_string() && parse::path_looks_like_tool_image(element.get_ref<const std::string&>());
      }
      if (all) removed = swap_remove(*level, "paths") || removed;
    }
    if (auto it = level->find("parts"); it != level->end() && it->is_array()) {
      // Here a single image part is enough to remove the whole "parts" array, other elements
      // included.
      bool image = false;
      for (const auto& element : *it) {
        const auto type = element.is_object() ? element.find("type") : element.end();
        image = image || (element.is_object() && type != element.end() && type->is_string() && *type == "image");
      }
      if (image) removed = swap_remove(*level, "parts") || removed;
    }
    removed = swap_remove(*level, "image_attached") || removed;
    // Looked up after this level's removals, so that no iterator or pointer into the object is
    // held across them.
    auto next = level->find("response");
    level = next != level->end() && next->is_object() ? &*next : nullptr;
  }
  return removed;
}

std::string scrub_image_metadata_from_text(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return std::string(text);
  if (auto value = parse_json(t)) {
    // Text from which nothing was removed is returned byte for byte, outer spaces included;
    // compacting happens only after a real change.
    return scrub_image_keys(*value) ? compact_json(*value) : std::string(text);
  }
  // JSON followed by prose: only the object is scrubbed, and the trimmed prose is put back after a
  // blank line.
  if (auto leading = parse::parse_leading_json_object(t)) {
    if (!scrub_image_keys(leading->first)) return std::string(text);
    const std::string_view rest = trimmed(leading->second);
    if (rest.empty()) return compact_json(leading->first);
    return compact_json(leading->first) + "\n\n" + std::string(rest);
  }
  return std::string(text);
}

std::string strip_images_from_tool_output(std::string_view text) {
  // Parsing may write inline payloads to new files, which the original text cannot name. They are
  // therefore deleted through the parsed paths, ahead of the purge by text.
  ParsedToolImages parsed = parse_tool_output_for_images(text);
  for (const auto& image : parsed.images) {
    if (image.path) store::remove_tool_media_file(*image.path);
  }
  // Takes the original text, not parsed.text: for a hybrid output the latter is just the response,
  // without the paths listed in "parts".
  store::purge_tool_media_from_output(text);
  return scrub_image_metadata_from_text(parsed.text);
}

namespace {

// The storage form of a tool's text when it differs from the text itself.
std::optional<std::string> changed_for_storage(std::string_view text) {
  if (std::optional<ParsedToolImages> found = tool_output_images(text)) {
    ParsedToolImages& parsed = *found;
    base::Json value;
    // The remaining text is kept as JSON if it parses; prose is wrapped under "text" so that there
    // is an object to hold the paths and the flag.
    if (auto json = parse_json(parsed.text)) {
      value = std::move(*json);
    } else {
      value = base::Json::object();
      value["text"] = parsed.text;
    }
    std::vector<std::string> paths;
    std::vector<base::Json> parts;
    for (const auto& image : parsed.images) {
      // An image that could not be stored has no path and leaves no reference. Its payload is not
      // written out in its place; the flag below is set all the same.
      if (!image.path) continue;
      paths.push_back(*image.path);
      base::Json part = base::Json::object();
      part["type"] = "image";
      part["path"] = *image.path;
      part["mimeType"] = std::string(mime_of(image.media_type));
      parts.push_back(std::move(part));
    }
    if (value.is_object()) {
      drop_payload_keys(value);
      set_paths(value, paths);
      value["image_attached"] = true;
    }
    if (parts.empty()) return compact_json(value);
    base::Json wrapper = base::Json::object();
    wrapper["response"] = std::move(value);
    wrapper["parts"] = std::move(parts);
    return compact_json(wrapper);
  }
  // Reached when the parser reports no images, which does not yet rule out a payload. With
  // "response", an empty "parts" and an image in a top-level "data", the hybrid reader answers
  // without images, and the key is removed here.
  auto value = parse_json(trimmed(text));
  if (!value || !value->is_object()) return std::nullopt;
  if (!drop_payload_keys(*value)) return std::nullopt;
  (*value)["image_attached"] = true;
  return compact_json(*value);
}

}  // namespace

std::string sanitize_tool_output_for_storage(std::string_view text) {
  if (std::optional<std::string> changed = changed_for_storage(text)) return std::move(*changed);
  return std::string(text);
}

std::string sanitize_owned_tool_output_for_storage(std::string text) {
  // The result is a separate string, so the owned text is still whole and can be returned without
  // a copy.
  if (std::optional<std::string> changed = changed_for_storage(text)) return std::move(*changed);
  return text;
}

}  // namespace agent::tool_media
