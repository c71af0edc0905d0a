// Personal-value placeholders ("<<kind::id>>", kind and id of ASCII letters,
// digits and "_") and the rules of the reveal hook that need no manager:
// which calls keep their placeholders, the in-place reveal of a JSON value,
// the environment references that carry values into code, and the
// recognition and removal of inline images in tool results.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "llm/message.h"

namespace agent::pii {

// The placeholder pattern, as a regular expression would be written.
inline constexpr std::string_view PII_TOKEN_RE = "<<[A-Za-z0-9_]+::[A-Za-z0-9_]+>>";

// Placeholder text -> personal value (the reveal answer).
using RevealedValues = std::map<std::string, std::string, std::less<>>;

// Each match of PII_TOKEN_RE, leftmost first, without overlap: (offset, length).
std::vector<std::pair<size_t, size_t>> find_placeholders(std::string_view text);
bool contains_placeholder(std::string_view text);

// Whether the call keeps its placeholders instead of receiving real values:
// dispatch_subagents, search_memory, and run_tool unless its arguments are
// an object whose "provider" is a string of at least four bytes beginning
// with "mcp_".
bool keeps_placeholders(std::string_view tool_name, std::string_view arguments);

// Replaces every placeholder the map holds, in every string and object key
// of `value`; when two keys become equal, the later member's value replaces
// the earlier one's at the earlier position.
void reveal_strings(base::Json& value, const RevealedValues& values);

// The argument key that carries the values of environment references into a
// command, and the prefix of the variable names ("NIVRA_PII_1", ...).
inline constexpr std::string_view kEnvironmentArgument = "nivra_pii_env";
inline constexpr std::string_view kEnvironmentPrefix = "NIVRA_PII_";

// For tools whose arguments are code: every placeholder the map holds is
// replaced, in strings and keys, by a reference "${NIVRA_PII_<n>}" (one n per
// distinct placeholder, from 1 in order of first appearance), never by its
// value; the values go into the object member kEnvironmentArgument as
// {"NIVRA_PII_1": value, ...}. A member of that name the model wrote is
// dropped. Returns false (and changes nothing) when `value` is not an object.
bool reveal_as_environment(base::Json& value, const RevealedValues& values);

// Whether a tool result text carries an inline image: it contains
// "data:image/", "\"base64\"" or "\"type\":\"image\"".
bool carries_inline_image(std::string_view text);

// A result text with its inline images taken out: each base64 data URL of an
// image becomes "[image attached]" in the text and an image part here.
struct SplitImages {
  std::string text;
  std::vector<llm::ImagePart> images;
};
SplitImages take_out_images(std::string_view text);

}  // namespace agent::pii
