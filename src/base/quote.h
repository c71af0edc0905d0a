// A text quoted byte by byte, the form debug lines show a value in, and a
// text as one word for sh.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text in double quotes: \" and \\ inside; \t, \r, \n and \0 for those
// controls; \u{hex} for every other ASCII control and DEL; every other byte
// (UTF-8 included, valid or not) as it is. Unlike quoted_literal it reads no
// UTF-8, so nothing beyond ASCII is escaped or repaired.
std::string byte_quoted(std::string_view text);

// The text as one word for sh, whatever it holds: in single quotes, each '
// as '\'' (the way git quotes a path it hands a shell).
std::string shell_quoted(std::string_view text);

}  // namespace base
