/*
 * Filters a skill list by what the host can run. A fixed table names the skills that need a
 * program and the names that satisfy the need; a skill without a row stays. The search itself is
 * passed in, and retain_runnable supplies the one on the search path.
 */
#include "skills/host_deps.h"

#include <algorithm>
#include <array>

#include "sandbox/env.h"
#include "telemetry/log.h"

namespace skills {
namespace {

const telemetry::Logger log{"agent::skills::host_deps"};

struct Needs {
  std::string_view skill;
  std::array<std::string_view, 2> any_of;
};

constexpr std::array<std::string_view, 2> kPython = {"python3", "python"};
constexpr Needs kNeeds[] = {{"docx", kPython}, {"pptx", kPython}, {"xlsx", kPython}, {"pdf", kPython}};

}  // namespace

void retain_runnable_with(std::vector<Skill>& skills, const ProgramSearch& found) {
  std::erase_if(skills, [&](const Skill& skill) {
    const auto row =
        std::find_if(std::begin(kNeeds), std::end(kNeeds), [&](const Needs& n) { return n.skill == skill.name; });
    if (row == std::end(kNeeds)) return false;
    // One hit is enough: when python3 is missing but python is found, the skill stays.
    if (std::any_of(row->any_of.begin(), row->any_of.end(), [&](std::string_view p) { return found(p); })) return false;
    log.info("shipped skill not advertised: no python interpreter on PATH", {{"skill", skill.name}});
    return true;
  });
}

void retain_runnable(std::vector<Skill>& skills) {
  retain_runnable_with(skills, [](std::string_view program) { return sandbox::which_on_path(program).has_value(); });
}

}  // namespace skills
