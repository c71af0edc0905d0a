/*
 * Edits tool results held as JSON text without disturbing more of their key order than needed. A
 * text is trimmed, measured for depth and parsed; if it yields an object, the notes are merged
 * into it or into its "response", and the tree is written back in compact form. Text that yields
 * no object gets the notes appended instead.
 */
#include "base/tool_output.h"

#include <iterator>
#include <optional>
#include <utility>

#include "base/json_depth.h"
#include "base/utf8.h"

namespace base {
namespace {

// Writing or copying a parsed tree recurses once per level, so a result
// nested deeper than this stays text.
constexpr std::size_t kMaxResultNesting = 512;

}  // namespace

bool swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Rebuilt in the new order: the last key takes the freed place.
  const auto index = static_cast<size_t>(std::distance(object.begin(), it));
  // Removing "b" from a, b, c, d gives a, d, c: index 1 takes "d", and the pass skips index 3,
  // whose value has been moved out by then. When the removed key is itself the last, nothing fills
  // its place.
  const size_t last = object.size() - 1;
  Json rebuilt = Json::object();
  size_t i = 0;
  for (auto item = object.begin(); item != object.end(); ++item, ++i) {
    if (i == index) {
      if (index != last) {
        auto tail = std::prev(object.end());
        rebuilt[tail.key()] = std::move(tail.value());
      }
    } else if (i != last || index == last) {
      rebuilt[item.key()] = std::move(item.value());
    }
  }
  object = std::move(rebuilt);
  return true;
}

Json merge_notes_into_response(Json value, std::string_view notes) {
  const std::string note(trim(notes));
  if (note.empty()) return value;
  if (value.is_object()) {
    auto it = value.find("nivra_notes");
    if (it == value.end()) {
      value["nivra_notes"] = note;
    } else if (it->is_string()) {
      *it = it->get<std::string>() + "\n\n" + note;
    } else {
      *it = to_compact(*it) + "\n\n" + note;
    }
    return value;
  }
  // The key is chosen while value still holds its type; the move below empties it.
  const char* key = value.is_string() ? "text" : "value";
  Json wrapped = Json::object();
  wrapped[key] = std::move(value);
  wrapped["nivra_notes"] = note;
  return wrapped;
}

std::string append_tool_notes(std::string_view text, std::string_view notes) {
  const std::string_view note = trim(notes);
  if (note.empty()) return std::string(text);
  const std::string_view t = trim(text);
  if (t.empty()) return std::string(note);
  std::optional<Json> value;
  // Depth is measured on the text, before parsing, so one nested too deep never becomes a tree.
  if (json_nesting_depth(t, kMaxResultNesting) <= kMaxResultNesting) {
    if (auto parsed = parse_lenient(t)) value = std::move(*parsed);
  }
  if (!value || !value->is_object()) return std::string(t) + "\n\n" + std::string(note);
  // Either key alone marks a hybrid output; without a "response", the notes go into a new empty
  // object.
  if (value->contains("parts") || value->contains("response")) {
    Json response = Json::object();
    if (auto it = value->find("response"); it != value->end()) {
      response = std::move(*it);
      // Taking the key out first makes the assignment below add it at the end: response, x, parts
      // becomes parts, x, response.
      swap_remove(*value, "response");
    }
    (*value)["response"] = merge_notes_into_response(std::move(response), note);
    return to_compact(*value);
  }
  return to_compact(merge_notes_into_response(std::move(*value), note));
}

}  // namespace base
