// Expansion of a leading home reference ("~", "~/...", "$HOME", "$HOME/...")
// in paths that tools receive. Pure apart from reading HOME (or the password
// database when HOME is unset or empty); safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace config::paths {

// Joins like the platform's path join: an absolute rest replaces the home
// directory, an empty rest leaves it with a trailing separator. Anything
// else, or no known home directory: the input unchanged. The result is made
// valid UTF-8.
std::string expand_home(std::string_view path);

}  // namespace config::paths
