// The environment every git child of the product starts from, shared by the
// project filesystem's git runner and the command jail: no system or global
// git config, no prompts, no ambient GitHub tokens, batch-mode ssh, plus the
// locale, terminal, temporary-directory and TLS-trust settings the process
// has (each only when set to valid UTF-8). Read afresh on every call; safe
// from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace runtime {

using GitEnv = std::vector<std::pair<std::string, std::string>>;

// `search_path` becomes PATH, the first entry.
GitEnv product_git_env(std::string search_path);

}  // namespace runtime
