// Reading SKILL.md: the strict YAML front matter (one document, a mapping,
// duplicate keys refused), the skill record with its name and description
// rules, the scan of skill directories, and the same front matter as typed
// JSON for comparing it with a listing.
//
// parse_* never log; load_skills logs what it skips. Blocking file reads on
// the calling thread; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "skills/skill.h"

namespace skills {

inline constexpr size_t kDescriptionMaxChars = 1024;

// The front matter as the skill subsystem reads it; every key optional.
struct Frontmatter {
  std::string name;
  std::string description;
  std::string license;
  std::string compatibility;
  std::map<std::string, std::string> metadata;
  std::string allowed_tools;  // a string as written, or a sequence joined with " "
};

// Reads front matter text as exactly one YAML document whose top level is a
// mapping. The error is the YAML reader's (or our own check's) text.
base::Result<Frontmatter> read_frontmatter(std::string_view yaml);

// The front matter as JSON: plain scalars resolved by the YAML core schema
// (null, booleans, integers, floats), quoted ones kept as strings. Refuses
// duplicate keys, non-scalar keys, more than 64 levels of nesting and
// aliases that would expand past a fixed number of nodes.
base::Result<base::Json> frontmatter_json(std::string_view yaml);

// One failure of parsing a SKILL.md; `display()` is its fixed text.
struct SkillError {
  enum class Kind { Io, MissingFrontmatter, Frontmatter, MissingField, InvalidName, NameMismatch, DescriptionTooLong };
  Kind kind;
  std::string path;    // display form
  std::string source;  // the I/O or YAML error, never part of display()
  std::string field;   // MissingField: "name" or "description"
  std::string name;    // InvalidName; NameMismatch: the front-matter name
  std::string dir_name;
  size_t len = 0;  // DescriptionTooLong: characters

  std::string display() const;
};

std::expected<Skill, SkillError> parse_skill_markdown(std::string_view text, std::string_view path);
// Reads the file as UTF-8, parses it and requires the directory holding it
// to carry the skill's name.
std::expected<Skill, SkillError> parse_skill_file(const std::filesystem::path& path);

// Scans each directory's entries (byte order of names) for skill
// directories; first name wins across all of them. Never fails.
std::vector<Skill> load_skills(const std::vector<std::filesystem::path>& dirs);

}  // namespace skills
