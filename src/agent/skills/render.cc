/*
 * Builds the text that presents a loaded skill, together with the list of files that belong to it.
 * format_skill_wrapper writes the opening tag and the body and then, given a directory, calls
 * list_skill_resources, which walks the tree, sorts what it found and cuts the list. File names
 * pass through xml_escape on their way into that list.
 */
#include "agent/skills/render.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/utf8.h"

namespace agent::skills::render {
namespace {

namespace fs = std::filesystem;

constexpr size_t kResourceLimit = 40;

// `visited` holds the canonical directories on the current descent, so a
// link back to an ancestor cannot make the walk endless.
void walk_skill_files(const fs::path& directory, const std::string& prefix, std::vector<std::string>& out,
                      std::set<fs::path>& visited) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::string name = base::make_valid_utf8(entry.path().filename().string());
    if (name.starts_with('.')) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code kind_ec;
    const bool is_dir = fs::is_directory(entry.path(), kind_ec);  // follows links
    if (is_dir && !kind_ec) {
      if (prefix.empty() && name == "evals") continue;
      // Leaves out office/schemas and tools/office/schemas but keeps myoffice/schemas, since the
      // suffix test includes the slash.
      if (name == "schemas" && (prefix == "office" || prefix.ends_with("/office"))) continue;
      std::error_code canon_ec;
      fs::path canonical = fs::canonical(entry.path(), canon_ec);
      if (canon_ec || !visited.insert(canonical).second) continue;
      walk_skill_files(entry.path(), rel, out, visited);
      // Taken out again after the descent, so two sibling links to one directory are both listed;
      // a link to a directory still being walked is what gets skipped.
      visited.erase(canonical);
      continue;
    }
    if (prefix.empty() && (name == "SKILL.md" || name == ".nivra-version")) continue;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(std::move(rel));
  }
}

}  // namespace

// Works in a single pass, so the ampersand of an entity it has just added is not escaped a second
// time.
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
  fs::path root = fs::canonical(directory, ec);
  // The root counts as an ancestor too, so a link from below back to it is caught.
  if (!ec) visited.insert(root);
  walk_skill_files(directory, "", out.files, visited);
  // Sorting must come before the cut: directory order is unspecified, and the same tree should
  // keep the same entries. With a limit of 40, 41 files leave 40 and set cut, while exactly 40
  // leave it false.
  std::sort(out.files.begin(), out.files.end());
  if (out.files.size() > limit) {
    out.files.resize(limit);
    out.cut = true;
  }
  return out;
}

std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<fs::path>& directory) {
  std::string out = "<skill name=\"" + xml_escape(name) + "\"";
  if (!version.empty()) out += " version=\"" + xml_escape(version) + "\"";
  out += ">\n";
  out += base::trim(body);
  out += "\n";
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

}  // namespace agent::skills::render
