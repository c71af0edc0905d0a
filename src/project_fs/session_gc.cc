#include "project_fs/session_gc.h"

#include "base/utf8.h"

namespace project_fs::session_gc {

std::optional<std::string> parse_project_id_from_session_key(std::string_view key) {
  const std::string_view trimmed = base::trim(key);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = base::to_lower_ascii(trimmed);
  if (lowered.starts_with("topic:") || lowered.find(":topic:") != std::string::npos) return std::nullopt;
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = base::trim(trimmed.substr(0, colon));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace project_fs::session_gc
