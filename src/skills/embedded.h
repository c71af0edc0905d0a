// The skills embedded in the program: each tool family that documents its
// tool with a skill adds the document once (at start-up or on first use);
// the runner asks for the records of the tools a run has. A document that
// does not parse is a defect of the program and stops it.
//
// Process-wide; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"

namespace skills::embedded {

struct EmbeddedSkillDocument {
  std::string short_name;                    // the record's path is "internal://" + short_name
  std::string markdown;                      // the SKILL.md text
  std::map<std::string, std::string> files;  // further files by relative path
};

// Parses and keeps the document (a later one of the same short name
// replaces it) and returns its record. Aborts with "embedded
// __internal_{short_name}/SKILL.md must parse" when it does not parse.
Skill add_embedded_skill(EmbeddedSkillDocument document);

// A copy of the record added under `short_name`, or none.
std::optional<Skill> embedded_skill(std::string_view short_name);
// One of its further files, or none.
std::optional<std::string> embedded_skill_file(std::string_view short_name, std::string_view relative);

}  // namespace skills::embedded
