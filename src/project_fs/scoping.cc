#include "project_fs/scoping.h"

#include <string>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"

namespace project_fs::scoping {
namespace {

// Components the way path text is read here: repeated separators count as
// one, a trailing separator is ignored, a "." is dropped except at the start,
// and a leading "/" is a component of its own.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  if (text.starts_with('/')) {
    out.emplace_back("/");
    pos = 1;
  }
  while (pos <= text.size()) {
    const size_t next = std::min(text.find('/', pos), text.size());
    const std::string_view piece = text.substr(pos, next - pos);
    if (!piece.empty() && !(piece == "." && !out.empty())) out.emplace_back(piece);
    pos = next + 1;
  }
  return out;
}

bool is_normal(const std::string& component) {
  return component != "/" && component != "." && component != "..";
}

}  // namespace

bool is_plain_path_segment(std::string_view text) { return base::is_plain_segment(base::trim(text)); }

std::optional<std::filesystem::path> project_main_from_session_root(const std::filesystem::path& root) {
  const std::vector<std::string> parts = components(root.native());
  if (parts.size() < 4) return std::nullopt;
  const size_t n = parts.size();
  if (!is_normal(parts[n - 1])) return std::nullopt;
  if (parts[n - 2] != "sessions" && parts[n - 2] != "worktrees") return std::nullopt;
  if (parts[n - 3] != ".nivra") return std::nullopt;
  std::filesystem::path main;
  for (size_t i = 0; i + 3 < n; ++i) main /= parts[i];
  return main;
}

}  // namespace project_fs::scoping
