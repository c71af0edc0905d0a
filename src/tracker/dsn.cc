#include "tracker/dsn.h"

#include <charconv>

#include "base/secrets.h"

namespace tracker {

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "api/" + project_id + "/envelope/";
}

namespace {

bool has_space_or_control(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Result<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || has_space_or_control(text)) {
    return base::fail("no valid url provided");
  }
  dsn.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // Query and fragment carry nothing a DSN needs.
  rest = rest.substr(0, rest.find_first_of("?#"));

  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view userinfo;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return base::fail("no valid url provided");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return base::fail("no valid url provided");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]") return base::fail("no valid url provided");
  if (!port.empty()) {  // "host:" means the scheme's default port, as in URLs
    unsigned value = 0;
    const auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || value > 65535) {
      return base::fail("no valid url provided");
    }
    dsn.port = static_cast<uint16_t>(value);
  }
  dsn.host = std::string(host);

  if (dsn.scheme != "http" && dsn.scheme != "https") return base::fail("no valid scheme");

  const size_t colon = userinfo.find(':');
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));
  if (dsn.public_key.empty()) return base::fail("username is empty");
  // The key authorises reports to the project: never in a line or a report.
  base::register_secret(dsn.public_key);
  if (dsn.secret_key) base::register_secret(*dsn.secret_key);

  if (path.empty()) return base::fail("empty path");
  const size_t last = path.rfind('/');
  dsn.path = std::string(path.substr(0, last + 1));
  dsn.project_id = std::string(path.substr(last + 1));
  if (dsn.project_id.empty()) return base::fail("invalid project id");
  return dsn;
}

}  // namespace tracker
