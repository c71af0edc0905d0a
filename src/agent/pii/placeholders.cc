/*
 * Finds placeholder tokens in text and swaps them through a caller's function, for the value
 * itself or for a shell-style reference, and also lifts base64 images out of text. One scanner,
 * find_placeholders, yields the matches; rewrite copies the gaps between them, and rewrite_json
 * applies that to the strings and keys of a parsed tree. Image removal scans the raw text for data
 * URLs first, then parses what is left and searches JSON members. No state outlives a call.
 */
#include "agent/pii/placeholders.h"

#include <optional>

#include "agent/tools/frame/tool_traits.h"
#include "llm/tool_arguments.h"

namespace agent::pii {
namespace {

constexpr std::string_view kImageMarker = "[image attached]";
// A JSON member shorter than this is not taken for an image payload.
constexpr size_t kMinBase64Payload = 64;

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Tests the alphabet only: '=' passes at any position, and '_' is a word character but not a
// base64 one.
bool is_base64(char c) { return is_word(c) ? c != '_' : (c == '+' || c == '/' || c == '='); }

// Length of a placeholder starting at `pos`, or 0.
size_t placeholder_at(std::string_view text, size_t pos) {
  // substr clamps its length, so text that ends early compares unequal instead of being read past
  // its end.
  if (text.substr(pos, 2) != "<<") return 0;
  size_t i = pos + 2;
  size_t start = i;
  while (i < text.size() && is_word(text[i])) ++i;
  if (i == start || text.substr(i, 2) != "::") return 0;
  i += 2;
  start = i;
  while (i < text.size() && is_word(text[i])) ++i;
  if (i == start || text.substr(i, 2) != ">>") return 0;
  // For "<<a::b>>" at 0, i stops at 6, the closing brackets, and the length is 8.
  return i + 2 - pos;
}

// Rewrites each placeholder of `text` that `replace` answers for.
template <class F>
std::string rewrite(std::string_view text, F&& replace) {
  std::string out;
  size_t last = 0;
  for (auto [pos, len] : find_placeholders(text)) {
    std::optional<std::string> with = replace(text.substr(pos, len));
    // `last` stays put for a token left alone, so the token is copied with the gap before the next
    // replacement or by the final append.
    if (!with) continue;
    out.append(text.substr(last, pos - last));
    out += *with;
    last = pos + len;
  }
  out.append(text.substr(last));
  return out;
}

// Walks strings and keys; `rewrite_text` maps one text to its new form.
template <class F>
void rewrite_json(base::Json& value, F& rewrite_text) {
  if (value.is_string()) {
    value = rewrite_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) rewrite_json(item, rewrite_text);
  } else if (value.is_object()) {
    base::Json rebuilt = base::Json::object();
    for (auto& [key, member] : value.items()) {
      // The member goes before its key, so a callback that numbers tokens meets those of the value
      // first.
      rewrite_json(member, rewrite_text);
      // operator[] keeps the first position of a key and takes the later value.
      rebuilt[rewrite_text(key)] = std::move(member);
    }
    value = std::move(rebuilt);
  }
}

// Goes by how the payload begins; with none of these prefixes the string stays in the JSON.
std::optional<std::string> sniff_image_type(std::string_view base64) {
  if (base64.starts_with("iVBORw0KGgo")) return "image/png";
  if (base64.starts_with("/9j/")) return "image/jpeg";
  if (base64.starts_with("R0lGOD")) return "image/gif";
  if (base64.starts_with("UklGR")) return "image/webp";
  return std::nullopt;
}

// Replaces image payloads in JSON string members named like image data.
void take_out_json_images(base::Json& value, std::vector<llm::ImagePart>& images) {
  if (value.is_array()) {
    for (auto& item : value) take_out_json_images(item, images);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (member.is_string() && (key == "data" || key == "base64" || key == "image" || key == "image_base64")) {
      const std::string& s = member.get_ref<const std::string&>();
      // 63 characters are too few and 64 are enough; after that a single character outside the
      // alphabet rules the string out.
      bool payload = s.size() >= kMinBase64Payload;
      for (char c : s) payload = payload && is_base64(c);
      auto type = payload ? sniff_image_type(s) : std::nullopt;
      if (type) {
        // The part must copy `s` before the next line, which overwrites the string `s` refers to.
        images.push_back(llm::ImagePart{*type, s, ""});
        member = std::string(kImageMarker);
        continue;
      }
    }
    take_out_json_images(member, images);
  }
}

}  // namespace

std::vector<std::pair<size_t, size_t>> find_placeholders(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> found;
  for (size_t pos = text.find("<<"); pos != std::string_view::npos; pos = text.find("<<", pos)) {
    size_t len = placeholder_at(text, pos);
    if (len == 0) {
      // One step, not two: in "<<<name::a>>>" offset 0 fails and the match starts at 1.
      ++pos;
      continue;
    }
    found.emplace_back(pos, len);
    pos += len;
  }
  return found;
}

bool contains_placeholder(std::string_view text) { return !find_placeholders(text).empty(); }

bool keeps_placeholders(std::string_view tool_name, std::string_view arguments) {
  switch (tools::traits_of(tool_name).placeholders) {
    case tools::Placeholders::Kept: return true;
    case tools::Placeholders::Revealed: return false;
    case tools::Placeholders::KeptUnlessMcpProvider: break;
  }
  auto parsed = llm::parse_bounded(arguments);
  // Arguments that cannot be read as an object keep their placeholders, so no value is handed out
  // on a guess.
  if (!parsed || !parsed->is_object()) return true;
  auto provider = base::get_string(*parsed, "provider");
  return !(provider && provider->size() >= 4 && provider->starts_with("mcp_"));
}

void reveal_strings(base::Json& value, const RevealedValues& values) {
  auto reveal = [&](std::string_view text) {
    return rewrite(text, [&](std::string_view token) -> std::optional<std::string> {
      // A value put in is not scanned again, even if it looks like a placeholder itself.
      auto it = values.find(token);
      if (it == values.end()) return std::nullopt;
      return it->second;
    });
  };
  rewrite_json(value, reveal);
}

bool reveal_as_environment(base::Json& value, const RevealedValues& values) {
  if (!value.is_object()) return false;
  // Dropped before the walk, so tokens inside the model's member take no number and bring in no
  // value.
  value.erase(std::string(kEnvironmentArgument));
  base::Json environment = base::Json::object();
  std::map<std::string, std::string, std::less<>> names;  // placeholder -> variable
  auto refer = [&](std::string_view text) {
    return rewrite(text, [&](std::string_view token) -> std::optional<std::string> {
      auto it = values.find(token);
      if (it == values.end()) return std::nullopt;
      auto named = names.find(token);
      if (named == names.end()) {
        // A token seen before reuses its variable; tokens A, A, B give 1, 1, 2.
        std::string name = std::string(kEnvironmentPrefix) + std::to_string(names.size() + 1);
        environment[name] = it->second;
        named = names.emplace(std::string(token), name).first;
      }
      return "${" + named->second + "}";
    });
  };
  rewrite_json(value, refer);
  // Attached after the walk, since the walk would otherwise rewrite placeholders inside the values
  // too.
  if (!environment.empty()) value[std::string(kEnvironmentArgument)] = std::move(environment);
  return true;
}

bool carries_inline_image(std::string_view text) {
  return text.find("data:image/") != std::string_view::npos || text.find("\"base64\"") != std::string_view::npos ||
         text.find("\"type\":\"image\"") != std::string_view::npos;
}

SplitImages take_out_images(std::string_view text) {
  SplitImages split;
  size_t last = 0;
  for (size_t pos = text.find("data:image/"); pos != std::string_view::npos; pos = text.find("data:image/", pos)) {
    size_t i = pos + 11;
    size_t subtype = i;
    while (i < text.size() && (is_word(text[i]) || text[i] == '.' || text[i] == '+' || text[i] == '-')) ++i;
    // Without a subtype or a directly following ";base64," the text stays, and the search resumes
    // at i, already past this prefix.
    if (i == subtype || text.substr(i, 8) != ";base64,") {
      pos = i;
      continue;
    }
    // Skips "data:": for "data:image/png" at 0, i is 14 and the nine characters from 5 are
    // "image/png".
    std::string mime(text.substr(pos + 5, i - pos - 5));
    i += 8;
    size_t data = i;
    while (i < text.size() && is_base64(text[i])) ++i;
    split.text.append(text.substr(last, pos - last));
    split.text += kImageMarker;
    split.images.push_back(llm::ImagePart{std::move(mime), std::string(text.substr(data, i - data)), ""});
    last = pos = i;
  }
  split.text.append(text.substr(last));
  if (split.text.find('{') != std::string::npos || split.text.find('[') != std::string::npos) {
    // Runs on text whose data URLs are already markers. The parser's depth bound also limits the
    // recursion of the walk below.
    auto parsed = llm::parse_bounded(split.text);
    if (parsed && (parsed->is_object() || parsed->is_array())) {
      size_t before = split.images.size();
      take_out_json_images(*parsed, split.images);
      // Serialized again only when a member was replaced, so other JSON keeps its original
      // spacing.
      if (split.images.size() != before) split.text = base::to_compact(*parsed);
    }
  }
  return split;
}

}  // namespace agent::pii
