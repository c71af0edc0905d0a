// Random identifiers. Safe from any thread.
#pragma once

#include <string>

namespace base {

// A random (version 4) UUID in its lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace base
