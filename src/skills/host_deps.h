// Hiding shipped skills whose host program is missing: the document skills
// (docx, pptx, xlsx, pdf) need a Python interpreter on the children's search
// path. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "skills/skill.h"

namespace skills {

// Whether a program of that name is found.
using ProgramSearch = std::function<bool(std::string_view program)>;

// Removes, in place and in order, the listed skills none of whose programs
// `found` finds; logs each one removed.
void retain_runnable_with(std::vector<Skill>& skills, const ProgramSearch& found);
// The same with the children's search path (sandbox::which_on_path).
void retain_runnable(std::vector<Skill>& skills);

}  // namespace skills
