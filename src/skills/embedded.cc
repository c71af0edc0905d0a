/*
 * Keeps parsed skill documents in one process-wide map from short name to record and further
 * files. Adding a document parses it before taking the lock and aborts the program if that fails.
 * The lookups search under the same mutex and return copies, so no caller holds a reference that a
 * later replacement could invalidate.
 */
#include "skills/embedded.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "skills/skill_file.h"

namespace skills::embedded {
namespace {

struct Entry {
  Skill skill;
  std::map<std::string, std::string, std::less<>> files;
};

struct Registry {
  std::mutex mu;
  // The transparent comparator lets the lookups search by string_view without building a string.
  std::map<std::string, Entry, std::less<>> entries;
};

Registry& registry() {
  static Registry* all = new Registry;  // never destroyed: read until exit
  return *all;
}

}  // namespace

Skill add_embedded_skill(EmbeddedSkillDocument document) {
  auto parsed = parse_skill_markdown(document.markdown, "internal://" + document.short_name);
  if (!parsed) {
    // Named as the skill is: every embedded skill is "__internal_" + its short name.
    std::fprintf(stderr, "embedded __internal_%s/SKILL.md must parse: %s\n", document.short_name.c_str(),
                 parsed.error().display().c_str());
    std::abort();
  }
  Registry& all = registry();
  std::lock_guard lock(all.mu);
  // The record is copied, not moved, because `*parsed` is also the return value below.
  Entry entry{*parsed, {document.files.begin(), document.files.end()}};
  all.entries.insert_or_assign(std::move(document.short_name), std::move(entry));
  return *parsed;
}

std::optional<Skill> embedded_skill(std::string_view short_name) {
  Registry& all = registry();
  std::lock_guard lock(all.mu);
  auto it = all.entries.find(short_name);
  if (it == all.entries.end()) return std::nullopt;
  return it->second.skill;
}

std::optional<std::string> embedded_skill_file(std::string_view short_name, std::string_view relative) {
  Registry& all = registry();
  std::lock_guard lock(all.mu);
  auto it = all.entries.find(short_name);
  if (it == all.entries.end()) return std::nullopt;
  auto file = it->second.files.find(relative);
  if (file == it->second.files.end()) return std::nullopt;
  return file->second;
}

}  // namespace skills::embedded
