// The embedded skills of the desktop tools: __internal_computer_use,
// __internal_browser_use and __internal_chrome_use, each a SKILL.md compiled
// into the program byte for byte. Each access adds its document to the
// embedded-skill registry on first use (a document that does not parse stops
// the program) and hands out a copy. Safe from any thread.
#pragma once

#include <string_view>

#include "skills/skill.h"

namespace agent::tools::desktop {

// The documents' texts, as embedded.
std::string_view computer_use_document();
std::string_view browser_use_document();
std::string_view chrome_use_document();

// Paths "internal://computer_use", "internal://browser_use", "internal://chrome_use".
::skills::Skill computer_use_skill();
::skills::Skill browser_use_skill();
::skills::Skill chrome_use_skill();

}  // namespace agent::tools::desktop
