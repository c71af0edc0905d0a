/*
 * Adds a note to a tool result while keeping the result's shape. append_tool_notes trims both
 * texts, decides which shape it has and serialises the outcome; merge_note does the insertion,
 * joining the note to earlier ones with a blank line.
 */
#include "computer_use/tool_notes.h"

#include "base/json.h"
#include "base/utf8.h"
#include "computer_use/json_readings.h"

namespace computer_use {
namespace {

base::Json merge_note(base::Json value, const std::string& note) {
  if (value.is_object()) {
    auto it = value.find("nivra_notes");
    if (it == value.end()) {
      value["nivra_notes"] = note;
    } else if (it->is_string()) {
      *it = it->get<std::string>() + "\n\n" + note;
    } else {
      *it = base::to_compact(*it) + "\n\n" + note;
    }
    return value;
  }
  base::Json wrapped = base::Json::object();
  wrapped[value.is_string() ? "text" : "value"] = std::move(value);
  wrapped["nivra_notes"] = note;
  return wrapped;
}

}  // namespace

std::string append_tool_notes(std::string_view text, std::string_view notes) {
  const std::string note(base::trim(notes));
  // With a blank note the text comes back exactly as given, not even trimmed.
  if (note.empty()) return std::string(text);
  const std::string_view t = base::trim(text);
  if (t.empty()) return note;
  auto value = parse_bounded_json(t);
  if (!value || !value->is_object()) return std::string(t) + "\n\n" + note;
  if (value->contains("parts") || value->contains("response")) {
    base::Json response = base::Json::object();
    if (auto it = value->find("response"); it != value->end()) {
      response = std::move(*it);
      // Taken out before it is added again, so "response" ends up as the last key.
      swap_remove(*value, "response");
    }
    (*value)["response"] = merge_note(std::move(response), note);
    return base::to_compact(*value);
  }
  return base::to_compact(merge_note(std::move(*value), note));
}

}  // namespace computer_use
