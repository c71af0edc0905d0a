// Credential masking for any text that leaves the process or reaches a
// person: URL user-info, `x-access-token:` values, bearer tokens and
// `authorization` values (also in their quoted JSON and header-dump forms)
// become "***", and the credentials this process holds (base/secrets.h)
// "[redacted]". Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text (made valid UTF-8) with every credential masked.
std::string scrub_credentials(std::string_view text);

}  // namespace base
