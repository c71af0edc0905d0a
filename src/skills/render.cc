/*
 * Builds two texts about skills: the prompt block that lists them and the document shown when one
 * is loaded. For a skill on disk the document also draws on the directory's front matter and on a
 * list of its files. That list comes from a walk of the real tree, which sets links aside,
 * followed by a pass over those links that may start further walks and so find more links.
 * Whatever is left out for the limit, the depth or the number of links ends up in one `cut` flag,
 * shown as a truncation line.
 */
#include "skills/render.h"

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/beneath.h"
#include "base/file.h"
#include "base/tree_walk.h"
#include "base/utf8.h"
#include "skills/refs.h"
#include "skills/skill.h"
#include "skills/skill_file.h"

namespace skills::render {
namespace {

namespace fs = std::filesystem;

constexpr size_t kResourceLimit = 40;
// Skill trees come from archives: entries deeper than this are not listed.
constexpr size_t kMaxDepth = 64;
// Links to directories of the skill's own tree that are followed.
constexpr size_t kMostLinkedDirectories = 64;

// An empty side adds no slash, so the walk from the skill directory, whose prefix is empty, yields
// plain relative paths.
std::string joined(std::string_view prefix, std::string_view relative) {
  if (prefix.empty()) return std::string(relative);
  if (relative.empty()) return std::string(prefix);
  return std::string(prefix) + "/" + std::string(relative);
}

// Counts segments: "a" is 1 and "a/b" is 2.
size_t depth_of(std::string_view relative) {
  return 1 + static_cast<size_t>(std::count(relative.begin(), relative.end(), '/'));
}

// Directories whose files are not the skill's resources: top-level evals/
// and any office/schemas/.
bool skipped_directory(std::string_view relative) {
  if (relative == "evals") return true;
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view parent = relative.substr(0, slash);
  // The parent is matched as a whole segment: "office/schemas" and "x/office/schemas" are skipped,
  // "myoffice/schemas" is not.
  return relative.substr(slash + 1) == "schemas" && (parent == "office" || parent.ends_with("/office"));
}

// One walk starts at the skill directory, or at a directory a link inside
// it leads to (`prefix` is the link's path below the skill directory).
class ResourceRules final : public base::TreeRules {
 public:
  explicit ResourceRules(std::string prefix) : prefix_(std::move(prefix)) {}
  bool keep(const base::DirScope* /*scope*/, std::string_view relative, const base::ListedName& entry) const override {
    if (entry.name.starts_with('.')) return false;
    // Only real directories are judged by name here. A link called "evals" passes, and
    // list_skill_resources applies the same test once it knows the link leads to a directory.
    return entry.type != base::EntryType::Dir || !skipped_directory(joined(prefix_, relative));
  }

 private:
  std::string prefix_;
};

class ResourceVisitor final : public base::TreeVisitor {
 public:
  ResourceVisitor(std::string prefix, std::vector<std::string>& files, std::vector<std::string>& links, bool& deeper)
      : prefix_(std::move(prefix)), files_(files), links_(links), deeper_(deeper) {}

  bool visit(size_t /*worker*/, int /*dir_fd*/, std::string_view dir_relative, const base::ListedName& entry,
             const base::TreeKey& /*key*/) override {
    std::string rel = base::make_valid_utf8(joined(prefix_, joined(dir_relative, entry.name)));
    switch (entry.type) {
      case base::EntryType::Dir:
        deeper_ = true;  // at the depth limit
        break;
      // Kept without the backslash replacement, because the path is still needed to reach the link
      // on disk; it is converted when shown.
      case base::EntryType::Link: links_.push_back(std::move(rel)); break;
      default:
        // `rel` includes the prefix, so only the top-level SKILL.md is dropped; "sub/SKILL.md" is
        // listed.
        if (rel == "SKILL.md") break;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        files_.push_back(std::move(rel));
    }
    return true;
  }
  bool failed(std::string_view /*relative*/, std::error_code /*error*/) override { return true; }

 private:
  std::string prefix_;
  std::vector<std::string>& files_;
  std::vector<std::string>& links_;
  bool& deeper_;
};

// Lists the files below `start` into `out`; links met on the way are left
// in `links` for the caller to judge.
void walk_from(const fs::path& start, const std::string& prefix, size_t depth_left, std::vector<std::string>& out,
               std::vector<std::string>& links, bool& deeper) {
  // A directory that cannot be opened adds nothing and is not reported. On success UniqueFd takes
  // over the descriptor, so it is not closed here.
  const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ResourceRules rules(prefix);
  ResourceVisitor visitor(prefix, out, links, deeper);
  base::visit_tree(base::UniqueFd(fd), rules, visitor, base::TreeWalkOptions{depth_left, 0});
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
    // Skipped without setting any_catalog, so a run with nothing but such skills gets no block at
    // all.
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
  // One pass over the input, so the "&" of an inserted entity is not escaped again: "<" becomes
  // "&lt;" and not "&amp;lt;".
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
  std::error_code ec;
  // Link targets are made canonical below, so the root has to be as well for the containment test
  // and for `walked`. If it cannot be resolved, the result is empty and not marked as cut.
  const fs::path root = fs::canonical(directory, ec);
  if (ec) return out;
  bool deeper = false;
  std::vector<std::string> links;
  walk_from(root, "", kMaxDepth, out.files, links, deeper);
  // A link to a file (or to nothing) is listed; a link to a directory of the
  // skill's own tree is walked once, where it stands; one leading outside,
  // or back to a directory already walked, is not followed.
  std::set<fs::path> walked = {root};
  size_t followed = 0;
  // Indexed because walk_from appends to `links` during the loop, which would invalidate
  // iterators; `rel` is a copy for the same reason.
  for (size_t i = 0; i < links.size(); ++i) {
    const std::string rel = links[i];
    const fs::path at = root / rel;
    std::error_code kind_ec;
    // Follows the link. A dangling one yields false with an error code, and so is listed like a
    // file.
    if (!fs::is_directory(at, kind_ec)) {
      std::string shown = rel;
      std::replace(shown.begin(), shown.end(), '\\', '/');
      if (shown != "SKILL.md") out.files.push_back(std::move(shown));
      continue;
    }
    if (skipped_directory(rel)) continue;
    std::error_code canon_ec;
    const fs::path target = fs::canonical(at, canon_ec);
    if (canon_ec || !base::BeneathRoot::relative_below(root, target)) continue;
    // `walked` holds the root and the targets of earlier links, not plain directories met on a
    // walk. With a directory a and links b and c to it, a/x is also listed as b/x, and c adds
    // nothing.
    if (!walked.insert(target).second) continue;
    const size_t depth = depth_of(rel);
    // The counter rises only for links that pass the depth test; 64 are followed, and the 65th
    // just marks the list as cut.
    if (depth >= kMaxDepth || ++followed > kMostLinkedDirectories) {
      deeper = true;
      continue;
    }
    // The link's own depth is taken off, so the limit holds for the path as shown: a link at "a/b"
    // leaves 62 levels.
    walk_from(target, rel, kMaxDepth - depth, out.files, links, deeper);
  }
  // Sorting before the cut makes the kept files the first in byte order, whatever order the walks
  // found them in.
  std::sort(out.files.begin(), out.files.end());
  if (out.files.size() > limit) {
    out.files.resize(limit);
    out.cut = true;
  }
  if (deeper) out.cut = true;
  return out;
}

std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<fs::path>& directory) {
  std::optional<Frontmatter> front;
  // Read even when a version is passed in, since the licence and tool lines below need it too.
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
    // The block also appears with no files when the list was cut, for instance if everything lies
    // too deep, so the reader still sees the truncation line.
    if (!resources.files.empty() || resources.cut) {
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
