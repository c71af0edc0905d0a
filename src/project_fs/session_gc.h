// Session bookkeeping of the project filesystem. For now: which project a
// session key names, for sessions whose record carries no project id.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace project_fs::session_gc {

// A project session's key begins with the project id and a colon
// ("proj-1:sess-9" names "proj-1", trimmed, case kept). Blank keys, keys
// without a colon or with an empty id, and topic sessions ("topic:..." or
// "...:topic:..." in any ASCII case) name none.
std::optional<std::string> parse_project_id_from_session_key(std::string_view key);

}  // namespace project_fs::session_gc
