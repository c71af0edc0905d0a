// The remote side of a git project: splitting an authenticated clone URL of
// the installation-token form into its token and the URL git may store.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace git_project_fs {

struct InstallationAuth {
  std::string token;      // percent-decoded, not trimmed
  std::string clean_url;  // "https://" and everything after the first "@"
};

// For "https://x-access-token:<token>@<rest>" (surrounding blanks ignored,
// the prefix compared exactly): the decoded token and "https://<rest>".
// Anything else, or an empty token part: nullopt.
std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url);

}  // namespace git_project_fs
