#include "project_fs/scoping.h"

#include <string>
#include <vector>

#include "base/utf8.h"
#include "config/paths.h"
#include "project_fs/layout.h"
#include "project_fs/workspace_root.h"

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

bool is_normal(const std::string& component) { return component != "/" && component != "." && component != ".."; }

// The components of `path` after those of `prefix`, when `path` starts with
// `prefix` by whole components.
std::optional<std::vector<std::string>> rest_after(const std::vector<std::string>& path,
                                                   const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return std::nullopt;
  }
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
}

std::string outside_message(std::string_view trimmed) {
  return "Path '" + std::string(trimmed) +
         "' is outside the project working directory. Pass a path relative to the project root, e.g. "
         "'ai-latest-news.html' or 'docs/notes.md' — never host absolute paths like /home/... or /Users/....";
}

constexpr std::string_view kHostTopLevel[] = {"var",     "tmp",     "etc",     "usr",         "opt",
                                              "mnt",     "home",    "root",    "Users",       "System",
                                              "private", "Volumes", "Library", "Applications"};

}  // namespace

bool is_host_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const std::vector<std::string> parts = components(path);
  for (const std::string& workspace :
       {project_fs::default_workspace_root().native(), std::string("/home/nivra/workspace")}) {
    if (rest_after(parts, components(workspace))) return true;
  }
  for (const auto& part : parts) {
    if (!is_normal(part)) continue;
    for (const auto name : kHostTopLevel) {
      if (part == name) return true;
    }
    return false;
  }
  return false;
}

base::Result<std::filesystem::path> normalize_scoped_path(const std::filesystem::path& root, std::string_view input) {
  const std::string_view trimmed = base::trim(input);
  if (trimmed.empty()) return base::fail("path is required");
  const std::string expanded = config::paths::expand_home(trimmed);
  std::vector<std::string> candidate;
  if (expanded.starts_with('/')) {
    const std::vector<std::string> parts = components(expanded);
    if (auto rest = rest_after(parts, components(root.native()))) {
      candidate = std::move(*rest);
    } else if (auto main = project_main_from_session_root(root);
               main && (rest = rest_after(parts, components(main->native())))) {
      if (rest->size() >= 2 && (*rest)[0] == layout::kNivraDir &&
          ((*rest)[1] == layout::kSessions || (*rest)[1] == layout::kWorktrees)) {
        return base::fail(outside_message(trimmed));
      }
      candidate = std::move(*rest);
    } else if (is_host_absolute(expanded)) {
      return base::fail(outside_message(trimmed));
    } else {
      candidate.assign(parts.begin() + 1, parts.end());
    }
  } else {
    candidate = components(expanded);
  }
  std::filesystem::path relative;
  for (const auto& part : candidate) {
    if (part == ".") continue;
    if (part == "..") return base::fail("path must not escape project root");
    if (part == "/") return base::fail("absolute paths are not allowed");
    relative /= part;
  }
  return relative.empty() ? root : root / relative;
}

base::Result<void> ensure_within_root(const std::filesystem::path& root, const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return {};
  const std::vector<std::string> root_parts = components(real_root.native());
  std::filesystem::path current = target;
  for (;;) {
    const std::filesystem::path resolved = std::filesystem::canonical(current, ec);
    if (!ec) {
      if (rest_after(components(resolved.native()), root_parts)) return {};
      return base::fail("Path '" + to_scoped_display(root, target) +
                        "' resolves outside the project working directory through a symbolic link. Only paths "
                        "inside the project can be accessed.");
    }
    std::error_code lstat_error;
    if (std::filesystem::symlink_status(current, lstat_error).type() != std::filesystem::file_type::not_found &&
        !lstat_error) {
      return base::fail("Path '" + to_scoped_display(root, target) +
                        "' is a symbolic link whose target does not exist; links are only followed when they stay "
                        "inside the project");
    }
    if (!current.has_relative_path() || current.parent_path() == current) return {};
    current = current.parent_path();
    if (current.empty()) return {};
  }
}

std::string to_scoped_display(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') {
    if (auto rest = rest_after(components(text), components(root.native()))) {
      std::string shown;
      for (const auto& part : *rest) {
        if (!shown.empty()) shown += '/';
        shown += part;
      }
      return base::make_valid_utf8(shown.empty() ? "." : shown);
    }
  }
  return base::make_valid_utf8(text);
}

std::optional<std::filesystem::path> project_main_from_session_root(const std::filesystem::path& root) {
  const std::vector<std::string> parts = components(root.native());
  if (parts.size() < 4) return std::nullopt;
  const size_t n = parts.size();
  if (!is_normal(parts[n - 1])) return std::nullopt;
  if (parts[n - 2] != layout::kSessions && parts[n - 2] != layout::kWorktrees) return std::nullopt;
  if (parts[n - 3] != layout::kNivraDir) return std::nullopt;
  std::filesystem::path main;
  for (size_t i = 0; i + 3 < n; ++i) main /= parts[i];
  return main;
}

}  // namespace project_fs::scoping
