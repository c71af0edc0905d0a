/*
 * Finds the images in a tool's output and returns them apart from the remaining text. JSON is
 * offered to four readers in a fixed order, first as the whole text and then as a leading object
 * followed by prose; if none takes it, the text is scanned for data URLs and then for bare base64.
 * Inline payloads are stored as files on the way, and a failed store costs the path, not the
 * image. A last sweep removes bare base64 that a reader left in its text. The remaining functions
 * merge notes and convert images to and from model messages.
 */
#include "agent/tool_media/parse.h"

#include <algorithm>

#include "agent/tool_media/store.h"
#include "base/base64.h"
#include "base/tool_output.h"
#include "base/utf8.h"
#include "image/vision_scale.h"
#include "telemetry/log.h"

namespace agent::tool_media {

namespace {

const telemetry::Logger log{"agent::tool_media::parse"};

// Prefixes by which base64 text is taken for a PNG or JPEG image without being decoded.
constexpr std::string_view kPngSignature = "iVBORw0KGgo";
constexpr std::string_view kJpegSignature = "/9j/";
// Shorter values are left as ordinary data. The bound holds for JSON fields, for the "data" of a
// part and for bare runs in text.
constexpr size_t kMinFieldBytes = 64;
// Data URLs in text have this lower bound; their "data:image/" start marks them as images, and no
// signature is asked for.
constexpr size_t kMinDataUrlPayload = 32;

// Null when the value is not an object, the key is missing or its value is not a string. The
// pointer leads into the object and is good only until that entry is changed or removed.
const std::string* string_at(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool has_key(const base::Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

// "mimeType" when present, else "mime_type"; a value that is not text, or
// neither key, counts as "image/png".
std::string part_mime(const base::Json& object) {
  for (const char* key : {"mimeType", "mime_type"}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string("image/png");
  }
  return "image/png";
}

ImageType type_or_png(std::string_view mime) { return image_type_from_mime(mime).value_or(ImageType::Png); }

// Turns a failed store into an empty path, so that callers keep the image with its data and merely
// lack a file to refer to.
std::optional<std::string> stored(std::string_view data, std::string_view mime) {
  auto path = store::store_tool_image_base64(data, mime);
  if (!path) return std::nullopt;
  return std::move(*path);
}

// The text of a response value: a JSON string as it is, anything else compact.
std::string response_text(const base::Json& response) {
  return response.is_string() ? response.get<std::string>() : compact_json(response);
}

bool begins_with_signature(std::string_view text) {
  const std::string_view t = trimmed(text);
  return t.starts_with(kPngSignature) || t.starts_with(kJpegSignature);
}

// Line breaks belong to a run, so that base64 wrapped over several lines is taken as one image;
// take_raw_runs drops them from the payload.
bool is_run_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

// The end of a data URL's payload: the first white space, quote or apostrophe.
size_t payload_end(std::string_view text, size_t from) {
  size_t pos = from;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"' || c == '\'') return pos;
    size_t next = pos;
    // Decodes whole code points, so that white space outside ASCII ends the payload too. The step
    // below moves at least one byte even if decoding does not advance, which keeps the loop
    // finite.
    const char32_t cp = base::decode_utf8(text, next);
    if (base::is_whitespace(cp)) return pos;
    pos = next > pos ? next : pos + 1;
  }
  return pos;
}

}  // namespace

namespace parse {

// Returns a copy of the field if it is a string of at least 64 bytes that starts with an image
// signature after trimming. A data URL fails this test, as it starts with "data:".
std::optional<std::string> image_b64_field(const base::Json& object, std::string_view key) {
  const std::string* value = string_at(object, key);
  if (value == nullptr || value->size() < kMinFieldBytes || !begins_with_signature(*value)) return std::nullopt;
  return *value;
}

// Judges the name alone and never touches the disk. "tool-media" anywhere in the path is enough;
// otherwise the last component needs a known extension, in any ASCII case: "shots/A.PNG" passes,
// "notes.txt" does not.
bool path_looks_like_tool_image(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower.find("tool-media") != std::string::npos) return true;
  const size_t slash = lower.find_last_of('/');
  const std::string_view name = std::string_view(lower).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  // A dot at the start makes a hidden file, not an extension: ".png" is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : {"png", "jpg", "gif", "jpeg", "webp", "heic", "heif"}) {
    if (ext == known) return true;
  }
  return false;
}

// Takes an image from "data" if that qualifies, otherwise from the file at "path". The type comes
// from the part's MIME keys, with PNG for an unknown one.
std::optional<ToolImagePart> image_part_from_json_part(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* type = string_at(value, "type");
  const bool marked = type != nullptr && *type == "image";
  const std::string mime = part_mime(value);
  const ImageType image_type = type_or_png(mime);
  const std::string* path = string_at(value, "path");
  if (const std::string* data = string_at(value, "data")) {
    std::string_view payload = *data;
    if (const size_t cut = payload.find(";base64,"); cut != std::string_view::npos) payload = payload.substr(cut + 8);
    // A part marked "type":"image" needs only the length; an unmarked one must also show a
    // signature, so that long "data" of another kind is not mistaken for an image.
    if (payload.size() >= kMinFieldBytes && (marked || begins_with_signature(payload))) {
      // A part that already names a path keeps it, and its data is not stored a second time.
      std::optional<std::string> where = path != nullptr ? std::optional(*path) : stored(payload, mime);
      return ToolImagePart{std::string(payload), std::move(where), image_type};
    }
  }
  if (path != nullptr) return store::load_image_part_from_path(*path, image_type);
  return std::nullopt;
}

namespace {

// Whether image_part_from_json_part would take the element as an image,
// decided without storing or loading anything.
bool image_part_from_json_part_no_store(const base::Json& value) {
  if (!value.is_object()) return false;
  const std::string* type = string_at(value, "type");
  const bool marked = type != nullptr && *type == "image";
  if (const std::string* data = string_at(value, "data")) {
    std::string_view payload = *data;
    if (const size_t cut = payload.find(";base64,"); cut != std::string_view::npos) payload = payload.substr(cut + 8);
    if (payload.size() >= kMinFieldBytes && (marked || begins_with_signature(payload))) return true;
  }
  if (const std::string* path = string_at(value, "path")) return store::is_tool_media_path(*path);
  return false;
}

}  // namespace

// Reads an object with "response", a "parts" array or both. With a response, that alone becomes
// the text; without one, the text is the object itself less its images. Nothing is returned for an
// object that is not of this shape, so that the next reader can try it.
std::optional<ParsedToolImages> parse_hybrid_json(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const bool has_response = has_key(value, "response");
  const auto parts_it = value.find("parts");
  const bool parts_array = parts_it != value.end() && parts_it->is_array();
  if (!has_response && !parts_array) return std::nullopt;
  std::vector<ToolImagePart> images;
  if (parts_array) {
    for (const auto& part : *parts_it) {
      if (auto image = image_part_from_json_part(part)) images.push_back(std::move(*image));
    }
  }
  // Falls back on the response's own "path" when no part gave an image. This covers an output
  // whose "parts" is missing, empty or without images.
  if (images.empty() && has_response) {
    if (const std::string* path = string_at(value.at("response"), "path")) {
      if (auto image = store::load_image_part_from_path(*path, ImageType::Png)) images.push_back(std::move(*image));
    }
  }
  // Without a response, a "parts" array that holds no image is not a hybrid
  // output but the tool's own data: leave it to the other readers.
  if (images.empty() && (!parts_array || !has_response)) return std::nullopt;
  ParsedToolImages result;
  // Images may be empty here if both keys are present: {"response":"ok","parts":[]} gives the text
  // "ok" and no images, and no further reader is asked.
  if (has_response) {
    result.text = response_text(value.at("response"));
  } else {
    // Works on a copy, since the value belongs to the caller and is still iterated below.
    base::Json copy = value;
    // Only the image parts leave; the tool's other elements stay.
    base::Json kept = base::Json::array();
    for (const auto& part : *parts_it) {
      if (!image_part_from_json_part_no_store(part)) kept.push_back(part);
    }
    if (kept.empty()) {
      swap_remove(copy, "parts");
    } else {
      copy["parts"] = std::move(kept);
    }
    for (const char* key : {"data", "base64"}) {
      // Goes by length alone, 64 bytes or more, without asking for a signature. The size is read
      // before the removal, which ends the life of the pointer.
      if (const std::string* s = string_at(copy, key); s != nullptr && s->size() > 63) swap_remove(copy, key);
    }
    if (!images.empty()) {
      copy["image_attached"] = true;
      std::vector<std::string> paths;
      for (const auto& image : images) {
        if (image.path) paths.push_back(*image.path);
      }
      if (paths.size() == 1) {
        copy["path"] = paths.front();
      } else if (paths.size() >= 2) {
        copy["paths"] = paths;
      }
    }
    result.text = compact_json(copy);
  }
  result.images = std::move(images);
  return result;
}

// Takes an object with an image in "base64". The text keeps the other fields and gains
// "image_attached", plus "path" if the store succeeded; the image keeps its data either way.
std::optional<ParsedToolImages> parse_legacy_browser_json(const base::Json& value) {
  const auto data = image_b64_field(value, "base64");
  if (!data) return std::nullopt;
  const std::string mime = part_mime(value);
  base::Json copy = value;
  swap_remove(copy, "base64");
  copy["image_attached"] = true;
  auto path = stored(*data, mime);
  if (path) copy["path"] = *path;
  ParsedToolImages result;
  result.text = compact_json(copy);
  result.images.push_back(ToolImagePart{*data, std::move(path), type_or_png(mime)});
  return result;
}

namespace {

constexpr const char* kTypeKeys[] = {"mimeType", "mime_type", "screenshot_mime_type"};

// The object's first present type key; a value that is not text counts as
// "image/png". Nothing when the type is unknown.
std::optional<ImageType> declared_type(const base::Json& object) {
  for (const char* key : kTypeKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    return image_type_from_mime(it->is_string() ? it->get<std::string>() : std::string("image/png"));
  }
  return std::nullopt;
}

// The same, but only text naming a known type counts: a response's own type
// replaces the object's only when it says which it is.
std::optional<ImageType> declared_text_type(const base::Json& object) {
  for (const char* key : kTypeKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (!it->is_string()) return std::nullopt;
    return image_type_from_mime(it->get<std::string>());
  }
  return std::nullopt;
}

// Gathers images from paths, loading each distinct path at most once. `fallback` is the type
// handed to the loader and may be changed between offers; `seen` also guards the parts that
// parse_path_backed_tool_json adds itself.
struct PathCollector {
  ImageType fallback = ImageType::Png;
  std::set<std::string> seen;
  std::vector<ToolImagePart> images;

  void offer(const std::string& raw) {
    const std::string path(trimmed(raw));
    // The path is noted before it is judged or loaded, so a repeat of one that was refused or
    // failed is not tried or logged again.
    if (path.empty() || !seen.insert(path).second) return;
    if (!parse::path_looks_like_tool_image(path)) return;
    if (auto image = store::load_image_part_from_path(path, fallback)) {
      images.push_back(std::move(*image));
    } else {
      log.warn("tool image path present but failed to load", {{"path", path}});
    }
  }

  void offer_path_and_paths(const base::Json& object) {
    if (const std::string* path = string_at(object, "path")) offer(*path);
    if (auto it = object.find("paths"); it != object.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (element.is_string()) offer(element.get_ref<const std::string&>());
      }
    }
  }
};

}  // namespace

// Collects from the object's own "path" and "paths", then from its response, then from "parts". It
// covers lists the hybrid reader does not look at: {"response":{"paths":[a,b]}} has no "parts" and
// no single path, so it comes here and gives two images if both load.
std::optional<ParsedToolImages> parse_path_backed_tool_json(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  PathCollector collector;
  collector.fallback = declared_type(value).value_or(ImageType::Png);
  collector.offer_path_and_paths(value);
  if (auto it = value.find("response"); it != value.end() && it->is_object()) {
    // Has to come before the response's paths are offered, since the loader receives the fallback
    // as it stands at that moment.
    if (const auto own = declared_text_type(*it)) collector.fallback = *own;
    collector.offer_path_and_paths(*it);
  }
  if (auto it = value.find("parts"); it != value.end() && it->is_array()) {
    for (const auto& part : *it) {
      auto image = image_part_from_json_part(part);
      if (!image) continue;
      // Parts repeating a path already offered are skipped; a part without a path cannot be
      // compared and is added.
      if (image->path) {
        if (collector.seen.contains(*image->path)) continue;
        collector.seen.insert(*image->path);
      }
      collector.images.push_back(std::move(*image));
    }
  }
  if (collector.images.empty()) return std::nullopt;
  ParsedToolImages result;
  // The paths stay in the text; this reader takes nothing out of it.
  result.text = has_key(value, "response") ? response_text(value.at("response")) : compact_json(value);
  result.images = std::move(collector.images);
  return result;
}

// Last of the JSON readers. It takes, for example, a lone {"data":"<image>"}, which the legacy
// reader passes over because it looks at "base64" alone. Payloads leave a copy of the object, and
// "parts" is rebuilt with references.
std::optional<ParsedToolImages> strip_base64_fields_from_json(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  base::Json copy = value;
  std::vector<ToolImagePart> images;
  for (const char* key : {"base64", "data"}) {
    const auto data = image_b64_field(copy, key);
    if (!data) continue;
    const std::string mime = part_mime(copy);
    auto path = stored(*data, mime);
    if (path) copy["path"] = *path;
    // Nothing of this is seen unless an image is found: without one the copy is thrown away at the
    // end.
    copy["image_attached"] = true;
    swap_remove(copy, key);
    images.push_back(ToolImagePart{*data, std::move(path), type_or_png(mime)});
  }
  if (auto it = copy.find("parts"); it != copy.end() && it->is_array()) {
    base::Json rebuilt = base::Json::array();
    for (const auto& element : *it) {
      // Elements that are no image are copied as they are, in their place. An image with a path
      // becomes a short reference; one that could not be stored leaves the array but is still
      // returned with its data.
      auto image = image_part_from_json_part(element);
      if (!image) {
        rebuilt.push_back(element);
        continue;
      }
      if (image->path) {
        base::Json reference = base::Json::object();
        reference["type"] = "image";
        reference["path"] = *image->path;
        reference["mimeType"] = std::string(mime_of(image->media_type));
        rebuilt.push_back(std::move(reference));
      }
      // The move comes last, because the reference above reads the image's path and type.
      images.push_back(std::move(*image));
    }
    if (rebuilt.empty()) {
      swap_remove(copy, "parts");
    } else {
      *it = std::move(rebuilt);
    }
    if (!images.empty()) copy["image_attached"] = true;
  }
  if (images.empty()) return std::nullopt;
  return ParsedToolImages{compact_json(copy), std::move(images)};
}

// Both text scans walk the text once, copying what lies between images; the
// result is what replacing each image and searching again from the start
// would give, since the marker can never begin another match.
std::optional<ParsedToolImages> parse_data_urls_in_text(std::string_view text) {
  constexpr std::string_view kStart = "data:image/";
  constexpr std::string_view kBase64 = ";base64,";
  std::string out;
  std::vector<ToolImagePart> images;
  size_t copied = 0;
  size_t from = 0;
  for (;;) {
    const size_t start = text.find(kStart, from);
    if (start == std::string_view::npos) break;
    const size_t sep = text.find(kBase64, start);
    if (sep == std::string_view::npos) break;
    // Skips the 5 bytes of "data:". In "data:image/png;base64,AAAA" the separator is found at 14,
    // so the MIME text is the 9 bytes "image/png" and the payload begins at 22.
    const std::string mime(text.substr(start + 5, sep - (start + 5)));
    const size_t begin = sep + kBase64.size();
    const size_t end = payload_end(text, begin);
    // A payload under 32 bytes ends the scan; the text from there on is copied unchanged if an
    // earlier image was taken.
    if (end - begin < kMinDataUrlPayload) break;
    const std::string payload(text.substr(begin, end - begin));
    auto path = stored(payload, mime);
    // The image is taken and its text replaced by the marker even if the store failed, so that the
    // payload does not stay in the text.
    images.push_back(ToolImagePart{payload, std::move(path), type_or_png(mime)});
    out.append(text.substr(copied, start - copied));
    out.append(kImageMarker);
    copied = end;
    from = end;
  }
  if (images.empty()) return std::nullopt;
  // Adds what follows the last image; the loop copies only what lies before each one.
  out.append(text.substr(copied));
  return ParsedToolImages{std::string(trimmed(out)), std::move(images)};
}

namespace {

// One pass of one signature over `text`; appends its images.
std::string take_raw_runs(std::string_view text, std::string_view signature, std::string_view mime, ImageType type,
                          std::vector<ToolImagePart>& images) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  for (;;) {
    const size_t start = text.find(signature, from);
    if (start == std::string_view::npos) break;
    size_t end = start;
    while (end < text.size() && is_run_char(text[end])) ++end;
    std::string payload;
    payload.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      if (text[i] != '\r' && text[i] != '\n') payload.push_back(text[i]);
    }
    // The length is measured without line breaks, and a run that is too short ends this pass.
    if (payload.size() < kMinFieldBytes) break;
    auto path = stored(payload, mime);
    images.push_back(ToolImagePart{std::move(payload), std::move(path), type});
    out.append(text.substr(copied, start - copied));
    out.append(kImageMarker);
    copied = end;
    from = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<ParsedToolImages> parse_raw_image_b64_in_text(std::string_view text) {
  // Without a signature there is no run to take: no copy of a long text.
  if (text.find(kPngSignature) == std::string_view::npos && text.find(kJpegSignature) == std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<ToolImagePart> images;
  // The JPEG pass reads the output of the PNG pass. PNG payloads are markers by then, so a "/9j/"
  // that happens to occur inside one cannot be taken for a JPEG. As a result all PNG images come
  // before the JPEG ones, whatever their order in the text.
  const std::string after_png = take_raw_runs(text, kPngSignature, "image/png", ImageType::Png, images);
  const std::string after_jpeg = take_raw_runs(after_png, kJpegSignature, "image/jpeg", ImageType::Jpeg, images);
  if (images.empty()) return std::nullopt;
  return ParsedToolImages{std::string(trimmed(after_jpeg)), std::move(images)};
}

// Final sweep over a reader's text, for base64 under keys that no reader looks at. New images go
// after those already found. A signature without a long enough run leaves the text as it was.
ParsedToolImages ensure_no_raw_b64_in_text(ParsedToolImages parsed) {
  if (parsed.text.find(kPngSignature) == std::string::npos && parsed.text.find(kJpegSignature) == std::string::npos) {
    return parsed;
  }
  if (auto raw = parse_raw_image_b64_in_text(parsed.text)) {
    parsed.text = std::move(raw->text);
    for (auto& image : raw->images) parsed.images.push_back(std::move(image));
  }
  return parsed;
}

base::Json merge_notes_into_response(base::Json value, std::string_view notes) {
  return base::merge_notes_into_response(std::move(value), notes);
}

// Joins prose to a text: a blank note returns the text unchanged, a blank text returns the trimmed
// note, a JSON text takes the note into itself, and anything else gets it after a blank line, so
// "ok" and "done" give "ok", an empty line, "done".
std::string merge_text_and_notes(std::string_view text, std::string_view notes) {
  const std::string_view note = trimmed(notes);
  if (note.empty()) return std::string(text);
  if (trimmed(text).empty()) return std::string(note);
  if (auto value = parse_json(text)) return compact_json(merge_notes_into_response(std::move(*value), note));
  return std::string(text) + "\n\n" + std::string(note);
}

// Converts a message image without storing it, so the path stays empty. Inline data wins over the
// URL; a URL counts only if it is a base64 data URL with an image MIME type, so a web address
// gives nothing.
std::optional<ToolImagePart> image_to_tool_part(const llm::ImagePart& image) {
  ImageType type = image_type_from_mime(image.mime_type).value_or(ImageType::Png);
  if (!image.data.empty()) return ToolImagePart{image.data, std::nullopt, type};
  const std::string_view url = image.url;
  if (!url.starts_with("data:")) return std::nullopt;
  const size_t sep = url.find(";base64,");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view mime = url.substr(5, sep - 5);
  if (mime.size() < 6 || !mime.starts_with("image/")) return std::nullopt;
  // A known type in the URL replaces the one from mime_type; an unknown one leaves that standing.
  if (const auto declared = image_type_from_mime(mime)) type = *declared;
  return ToolImagePart{std::string(url.substr(sep + 8)), std::nullopt, type};
}

// Builds a user message with the caption first and then one image for each part, in order.
llm::Message user_message_with_tool_images(const std::vector<ToolImagePart>& parts) {
  llm::UserMessage message;
  message.content.push_back(llm::TextPart{std::string(kToolImagesCaption)});
  for (const auto& part : parts) {
    std::string data = part.data;
    ImageType type = part.media_type;
    // If the data does not decode or the downscaler returns nothing, the original data is sent
    // under its declared type.
    if (auto bytes = base::base64_decode(trimmed(part.data))) {
      if (auto small = image::downscale_image_bytes_for_vision(*bytes)) {
        data = base::base64_encode(small->bytes);
        // The scaled bytes need not have the declared format, so the type is read from them: a
        // start of FF D8 FF means JPEG, anything else is labelled PNG.
        const bool jpeg = small->bytes.size() >= 3 && static_cast<unsigned char>(small->bytes[0]) == 0xFF &&
                          static_cast<unsigned char>(small->bytes[1]) == 0xD8 &&
                          static_cast<unsigned char>(small->bytes[2]) == 0xFF;
        type = jpeg ? ImageType::Jpeg : ImageType::Png;
      }
    }
    message.content.push_back(llm::ImagePart{std::string(mime_of(type)), std::move(data), ""});
  }
  return message;
}

}  // namespace parse

namespace {

// What parse_tool_output_for_images finds, or nothing when no reader took
// the text (which it then gives back whole): callers that only want images
// skip a copy of a text that may be tens of megabytes.
std::optional<ParsedToolImages> read_tool_output_images(std::string_view text) {
  const std::string_view t = trimmed(text);
  // Blank text is answered with an empty result, not with nothing, so parse_tool_output_for_images
  // returns "" for it and not the white space.
  if (t.empty()) return ParsedToolImages{};
  // The first reader that answers wins. The hybrid reader goes first because it unwraps the
  // response; a later reader would be handed the whole wrapper.
  const auto try_readers = [](const base::Json& value) -> std::optional<ParsedToolImages> {
    if (auto r = parse::parse_hybrid_json(value)) return r;
    if (auto r = parse::parse_legacy_browser_json(value)) return r;
    if (auto r = parse::parse_path_backed_tool_json(value)) return r;
    return parse::strip_base64_fields_from_json(value);
  };
  // JSON that no reader takes is not done with: it goes on to the text scans below, which find a
  // data URL inside any string value, its payload ending at the closing quote.
  if (auto value = parse_json(t)) {
    if (auto result = try_readers(*value)) return parse::ensure_no_raw_b64_in_text(std::move(*result));
  }
  if (auto leading = parse::parse_leading_json_object(t)) {
    if (auto result = try_readers(leading->first)) {
      const std::string_view rest = trimmed(leading->second);
      // The prose after the object is merged in before the sweep, so that bare base64 in it is
      // found as well.
      if (!rest.empty()) result->text = parse::merge_text_and_notes(result->text, rest);
      return parse::ensure_no_raw_b64_in_text(std::move(*result));
    }
  }
  // Data URLs go before bare base64; the other way round, the run would be taken out of the URL
  // and leave its prefix behind in the text.
  if (auto result = parse::parse_data_urls_in_text(t)) return parse::ensure_no_raw_b64_in_text(std::move(*result));
  if (auto result = parse::parse_raw_image_b64_in_text(t)) return parse::ensure_no_raw_b64_in_text(std::move(*result));
  return std::nullopt;
}

}  // namespace

ParsedToolImages parse_tool_output_for_images(std::string_view text) {
  if (std::optional<ParsedToolImages> found = read_tool_output_images(text)) return std::move(*found);
  // No reader took the text, so it is returned in full, untrimmed, with no images.
  return ParsedToolImages{std::string(text), {}};
}

std::optional<ParsedToolImages> tool_output_images(std::string_view text) {
  std::optional<ParsedToolImages> found = read_tool_output_images(text);
  // A reader may take a text without finding an image, as with blank text or a hybrid output whose
  // "parts" is empty; for these callers that counts as none.
  if (found && found->images.empty()) found.reset();
  return found;
}

}  // namespace agent::tool_media
