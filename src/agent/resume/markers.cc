/*
 * Finds a marker, collects the characters after it up to white space or a quote, and moves on to
 * the next occurrence when that leaves nothing.
 */
#include "agent/resume/markers.h"

#include "base/utf8.h"
#include "llm/tool.h"

namespace agent::resume {

std::optional<std::string> id_after(std::string_view text, std::string_view marker) {
  // An empty marker would match at every position.
  if (marker.empty()) return std::nullopt;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t from = at + marker.size();
    std::size_t pos = from;
    std::size_t end = from;
    while (pos < text.size()) {
      const char32_t cp = base::decode_utf8(text, pos);
      if (base::is_whitespace(cp) || cp == U'"' || cp == U'\'') break;
      // decode_utf8 has already advanced pos past this character, so end moves only once the
      // character is accepted and a stopping one stays out.
      end = pos;
    }
    std::string_view id = base::trim(text.substr(from, end - from));
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

std::string extract_paused_tool_call_id(std::string_view text) {
  if (auto id = id_after(text, llm::kPauseMarker)) return *id;
  if (auto id = id_after(text, "paused:")) return *id;
  return {};
}

}  // namespace agent::resume
