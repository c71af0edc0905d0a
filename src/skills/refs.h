// Skill references in user text ("<<skill:category/name>>"): listing the
// catalog slugs they name, removing them before text reaches the model, and
// the well-formed slug test. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skills::refs {

// Exactly two "/"-separated segments, each a valid skill name.
bool is_valid_skill_path(std::string_view text);

// The distinct valid slugs referenced in the text, in order of first appearance.
std::vector<std::string> parse_skill_refs(std::string_view text);

// The text with every reference removed; nothing else changes.
std::string strip_skill_refs(std::string_view text);

}  // namespace skills::refs
