// The JSON edits of tool result texts that the tool-media layer and the
// computer-use stages below it share: removal that keeps the objects' key
// order, and the notes a tool adds for the model, merged into the result
// object's "nivra_notes" (inside "response" of a hybrid text-and-image
// output) or appended after a blank line to a text that is not an object.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace base {

// Removes `key` from an object, moving its last key into the freed place.
// Returns whether the key was there; a value that is not an object is left
// alone.
bool swap_remove(Json& object, std::string_view key);

// The text with the trimmed notes added; the text trimmed as it is when
// there are no notes to add. A text nested deeper than 512 levels counts
// as text, not as JSON.
std::string append_tool_notes(std::string_view text, std::string_view notes);

// The trimmed notes merged into `value`: appended to its "nivra_notes" after
// a blank line (a non-string one in its compact form), or set there; a value
// that is not an object is wrapped as {"text" (for a string) or "value": it,
// "nivra_notes": notes}. Empty notes leave the value as it is.
Json merge_notes_into_response(Json value, std::string_view notes);

}  // namespace base
