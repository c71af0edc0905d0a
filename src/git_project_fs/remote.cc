#include "git_project_fs/remote.h"

#include "base/utf8.h"

namespace git_project_fs {
namespace {

constexpr std::string_view kTokenPrefix = "https://x-access-token:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url) {
  const std::string_view trimmed = base::trim(url);
  if (!trimmed.starts_with(kTokenPrefix)) return std::nullopt;
  const std::string_view rest = trimmed.substr(kTokenPrefix.size());
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  InstallationAuth auth;
  auth.token = base::make_valid_utf8(percent_decode(rest.substr(0, at)));
  auth.clean_url = "https://" + std::string(rest.substr(at + 1));
  return auth;
}

}  // namespace git_project_fs
