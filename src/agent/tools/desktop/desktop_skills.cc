/*
 * Turns three Markdown texts linked into the program into skills that callers receive by value.
 * Each document function makes a view from a pair of start and end symbols. Each skill function
 * hands that view and its own once-flag to one shared helper, which registers the text once and
 * then looks it up by short name.
 */
#include "agent/tools/desktop/desktop_skills.h"

#include <mutex>
#include <string>

#include "skills/embedded.h"

// The documents, copied in by the assembler (embedded_skills.cc).
extern "C" const char agent_computer_use_skill[];
extern "C" const char agent_computer_use_skill_end[];
extern "C" const char agent_browser_use_skill[];
extern "C" const char agent_browser_use_skill_end[];
extern "C" const char agent_chrome_use_skill[];
extern "C" const char agent_chrome_use_skill_end[];

namespace agent::tools::desktop {
namespace {

::skills::Skill registered(std::once_flag& once, const char* short_name, std::string_view markdown) {
  // Concurrent first callers wait here until the registration has finished, so the lookup below,
  // which is dereferenced unchecked, comes after it. Each caller owns its flag, so the three
  // documents register independently.
  std::call_once(once, [&] {
    ::skills::embedded::EmbeddedSkillDocument document;
    document.short_name = short_name;
    document.markdown = std::string(markdown);
    ::skills::embedded::add_embedded_skill(std::move(document));
  });
  return *::skills::embedded::embedded_skill(short_name);
}

}  // namespace

std::string_view computer_use_document() {
  // The length comes from the distance between the two symbols, so the text needs no terminating
  // zero.
  return {agent_computer_use_skill, static_cast<size_t>(agent_computer_use_skill_end - agent_computer_use_skill)};
}

std::string_view browser_use_document() {
  return {agent_browser_use_skill, static_cast<size_t>(agent_browser_use_skill_end - agent_browser_use_skill)};
}

std::string_view chrome_use_document() {
  return {agent_chrome_use_skill, static_cast<size_t>(agent_chrome_use_skill_end - agent_chrome_use_skill)};
}

::skills::Skill computer_use_skill() {
  static std::once_flag once;
  return registered(once, "computer_use", computer_use_document());
}

::skills::Skill browser_use_skill() {
  static std::once_flag once;
  return registered(once, "browser_use", browser_use_document());
}

::skills::Skill chrome_use_skill() {
  static std::once_flag once;
  return registered(once, "chrome_use", chrome_use_document());
}

}  // namespace agent::tools::desktop
