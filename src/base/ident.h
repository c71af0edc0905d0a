// Identifiers made of outside names: every character but an ASCII letter or
// digit becomes "_", one per character (so the result is empty only for an
// empty text). One rule for the keys of MCP servers and the names of the
// skills they serve. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string sanitize_ident(std::string_view text);

}  // namespace base
