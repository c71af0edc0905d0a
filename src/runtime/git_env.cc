#include "runtime/git_env.h"

#include <iterator>
#include <string_view>

#include "base/env.h"

namespace runtime {
namespace {

// Passed on with the process's value: locale, terminal, temporary
// directories and TLS trust settings. Debian's git speaks TLS through
// GnuTLS, which reads none of the OpenSSL names, so its own CA setting
// passes too.
constexpr std::string_view kPassedThrough[] = {
    "LANG",         "LC_ALL",         "LC_CTYPE",           "TERM",           "TMPDIR", "TMP", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "GIT_SSL_CAINFO",
};

}  // namespace

GitEnv product_git_env(std::string search_path) {
  GitEnv env;
  // Room for every entry and what callers add; also keeps g++ 12 at -O3 from
  // a false -Warray-bounds report on the first emplace into an empty vector.
  env.reserve(8 + std::size(kPassedThrough) + 24);
  env.emplace_back("PATH", std::move(search_path));
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env.emplace_back("GH_TOKEN", "");
  env.emplace_back("GITHUB_TOKEN", "");
  env.emplace_back("GCM_INTERACTIVE", "never");
  env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  for (std::string_view name : kPassedThrough) {
    if (auto value = base::utf8_env(name)) env.emplace_back(std::string(name), std::move(*value));
  }
  return env;
}

}  // namespace runtime
