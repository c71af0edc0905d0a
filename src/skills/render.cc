#include "skills/render.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/beneath.h"
#include "base/file.h"
#include "base/utf8.h"
#include "skills/refs.h"
#include "skills/skill.h"
#include "skills/skill_file.h"

namespace skills::render {
namespace {

namespace fs = std::filesystem;

constexpr size_t kResourceLimit = 40;

// `visited` holds the canonical directories on the current descent, so a
// link back to an ancestor cannot make the walk endless; a link to a
// directory outside the skill's own tree is not followed (nor listed).
void walk_skill_files(const fs::path& directory, const std::string& prefix, std::vector<std::string>& out,
                      std::set<fs::path>& visited, const std::optional<fs::path>& root) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::string name = base::make_valid_utf8(entry.path().filename().string());
    if (name.starts_with('.')) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code kind_ec;
    const bool is_dir = fs::is_directory(entry.path(), kind_ec);  // follows links
    if (is_dir && !kind_ec) {
      if (prefix.empty() && name == "evals") continue;
      if (name == "schemas" && (prefix == "office" || prefix.ends_with("/office"))) continue;
      std::error_code canon_ec;
      fs::path canonical = fs::canonical(entry.path(), canon_ec);
      if (canon_ec || !root || !base::BeneathRoot::relative_below(*root, canonical)) continue;
      if (!visited.insert(canonical).second) continue;
      walk_skill_files(entry.path(), rel, out, visited, root);
      visited.erase(canonical);
      continue;
    }
    if (prefix.empty() && (name == "SKILL.md" || name == ".nivra-version")) continue;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(std::move(rel));
  }
}

}  // namespace

std::optional<Frontmatter> directory_frontmatter(const fs::path& directory) {
  auto text = base::read_file(directory / "SKILL.md");
  if (!text) return std::nullopt;
  auto split = split_frontmatter(*text);
  if (!split) return std::nullopt;
  auto front = read_frontmatter(split->frontmatter);
  if (!front) return std::nullopt;
  return std::move(*front);
}

std::string render_skills_block(const std::vector<Skill>& skills) {
  bool any_catalog = false;
  std::string lines;
  for (const Skill& skill : skills) {
    if (refs::is_valid_skill_path(skill.name)) {
      any_catalog = true;
      continue;
    }
    if (skill.name.starts_with("mcp_")) continue;
    lines += "- `" + xml_escape(skill.name) + "` \xE2\x80\x94 " + xml_escape(skill.description) + "\n";
  }
  if (lines.empty()) {
    if (!any_catalog) return "";
    return "\n\nWorkspace catalog playbooks: find them with `search_skills`, then `load_skill` the slug "
           "(category/name).\n";
  }
  return "\n\nSkills: `load_skill` one when the task matches its description. Workspace catalog playbooks are not "
         "listed; find them with `search_skills`.\n<available_skills>\n" +
         lines + "</available_skills>\n";
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

SkillResources list_skill_resources(const fs::path& directory, size_t limit) {
  SkillResources out;
  std::set<fs::path> visited;
  std::error_code ec;
  std::optional<fs::path> root = fs::canonical(directory, ec);
  if (ec) root.reset();
  if (root) visited.insert(*root);
  walk_skill_files(directory, "", out.files, visited, root);
  std::sort(out.files.begin(), out.files.end());
  if (out.files.size() > limit) {
    out.files.resize(limit);
    out.cut = true;
  }
  return out;
}

std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<fs::path>& directory) {
  std::optional<Frontmatter> front;
  if (directory) front = directory_frontmatter(*directory);
  std::string shown_version(version);
  if (shown_version.empty() && front) {
    if (auto it = front->metadata.find("version"); it != front->metadata.end()) shown_version = it->second;
  }
  std::string out = "<skill name=\"" + xml_escape(name) + "\"";
  if (!shown_version.empty()) out += " version=\"" + xml_escape(shown_version) + "\"";
  out += ">\n";
  out += base::trim(body);
  out += "\n";
  if (front) {
    if (!front->license.empty()) out += "\nLicense: " + front->license + "\n";
    if (!front->allowed_tools.empty()) out += "\nAllowed tools (advisory): " + front->allowed_tools + "\n";
  }
  if (directory) {
    out += "\nSkill directory: " + base::make_valid_utf8(directory->string()) + "\n";
    out += "Relative paths are relative to this directory. Use load_skill path=\xE2\x80\xA6 to read files.\n";
    out += "Do not use read/bash on this directory.\n";
    const SkillResources resources = list_skill_resources(*directory, kResourceLimit);
    if (!resources.files.empty()) {
      out += "\n<skill_resources>\n";
      for (const std::string& file : resources.files) out += "  <file>" + xml_escape(file) + "</file>\n";
      if (resources.cut) out += "  <!-- truncated -->\n";
      out += "</skill_resources>\n";
    }
  }
  out += "</skill>";
  return out;
}

}  // namespace skills::render
