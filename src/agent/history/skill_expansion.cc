/*
 * Turns the skill rows of a history into the skill documents that stand for them.
 * expand_skills_for_model builds one document per row through expand_skill_marker, which takes the
 * body from the cache directory or from the given list and caps it. It then walks the documents
 * backwards to spend a shared byte budget. A name that cannot be resolved gives a short stub
 * instead of an error, so every skill row keeps an entry in the map.
 */
#include "agent/history/skill_expansion.h"

#include <algorithm>
#include <system_error>

#include "base/utf8.h"
#include "skills/cache.h"
#include "skills/render.h"

namespace agent::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCutNote =
    "\n\n\xE2\x80\xA6[truncated; use load_skill path= to read remaining sections and bundled files]";
constexpr std::string_view kBuiltinCutNote =
    "\n\n\xE2\x80\xA6[truncated; built-in skills have no readable files, so load_skill path= and reading from "
    "disk do not work. For integration and MCP action schemas use tool_search]";

std::string stub(std::string_view name, std::string_view middle) {
  return "<skill name=\"" + std::string(name) + "\">\n" + std::string(middle) + "\n</skill>";
}

std::string unavailable(std::string_view name) { return stub(name, "(skill content unavailable)"); }

std::string omitted(std::string_view name) {
  return stub(name, "(skill content omitted to save context; already loaded. Use load_skill path= for bundled files.)");
}

// Compares whole components, not characters, so /cache/rooted is not within /cache/root although
// the strings share a prefix. The root itself counts as within. Links are not followed here, so
// the caller must resolve both paths first.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The cached skill's directory, or none when the name would leave the root.
std::optional<fs::path> catalog_directory(std::string_view name, const fs::path& root) {
  // An absolute name has to be refused before the join below, where root / relative would drop the
  // root and yield the name itself.
  const fs::path relative(name);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  for (const fs::path& component : relative) {
    if (component == "." || component == "..") return std::nullopt;
  }
  std::error_code ec;
  // Links are resolved on both sides, as the root may itself be reached through one.
  // weakly_canonical accepts a tail that does not exist, so a missing skill shows up only when its
  // file is read.
  const fs::path resolved_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path directory = root / relative;
  const fs::path resolved = fs::weakly_canonical(directory, ec);
  if (ec || !is_within(resolved, resolved_root)) return std::nullopt;
  // The path as joined is returned; the resolved one serves only the check.
  return directory;
}

}  // namespace

std::string cap_skill_markdown(std::string_view name, std::string_view body) {
  if (body.size() <= kSkillBodyLimit) return std::string(body);
  // The cut falls on a character boundary, so it may keep slightly less than the limit. The note
  // is added on top and is not counted in it.
  std::string out(base::truncate_utf8(body, kSkillBodyLimit));
  out += name.starts_with("__internal_") ? kBuiltinCutNote : kCutNote;
  return out;
}

std::string expand_skill_marker(std::string_view name, const std::vector<skills::Skill>& skills,
                                const std::optional<fs::path>& skill_cache_root) {
  if (name.find('/') != std::string_view::npos) {
    if (!skill_cache_root) return unavailable(name);
    auto directory = catalog_directory(name, *skill_cache_root);
    if (!directory) return unavailable(name);
    auto body = skills::cache::skill_body_from_file(*directory / "SKILL.md");
    if (!body) return unavailable(name);
    return skills::render::format_skill_wrapper(name, skills::cache::read_cached_version(*directory),
                                                cap_skill_markdown(name, *body), directory);
  }
  auto it = std::find_if(skills.begin(), skills.end(), [&](const skills::Skill& s) { return s.name == name; });
  if (it == skills.end()) return unavailable(name);
  // Trimming comes before the cap, so outer white space does not use up the limit.
  return skills::render::format_skill_wrapper(name, "", cap_skill_markdown(name, base::trim(it->body)),
                                              skills::skill_disk_root(it->path));
}

std::map<size_t, std::string> expand_skills_for_model(const std::vector<session::SessionMessage>& rows,
                                                      const std::vector<skills::Skill>& skills,
                                                      const std::optional<fs::path>& skill_cache_root) {
  std::map<size_t, std::string> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].role == session::MessageRole::Skill) {
      out.emplace(i, expand_skill_marker(rows[i].content, skills, skill_cache_root));
    }
  }
  size_t remaining = kSkillDocumentsBudget;
  // The map is ordered by row index, so the reverse walk goes from the newest row to the oldest.
  // With documents of 20,100 bytes, four take 80,400 and leave 19,600; the fifth newest no longer
  // fits and becomes the stub.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (it->second.size() <= remaining) {
      remaining -= it->second.size();
    } else {
      it->second = omitted(rows[it->first].content);
      // Spending ends at the first document that does not fit: an older, smaller one is omitted
      // too, even if it would have fitted. The stubs themselves are not charged.
      remaining = 0;
    }
  }
  return out;
}

std::vector<std::string> unique_skill_marker_names(const std::vector<session::SessionMessage>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (row.role != session::MessageRole::Skill) continue;
    const std::string_view name = base::trim(row.content);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.emplace_back(name);
  }
  return out;
}

}  // namespace agent::history
