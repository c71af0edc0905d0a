// A Sentry DSN, `{scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}{project_id}`,
// where `path` is everything from the first "/" up to the project id. The
// error texts never quote the DSN (it holds the key). Plain values; pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tracker {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::optional<uint16_t> port;
  std::string path;  // starts and ends with "/"
  std::string project_id;

  // Where envelopes are posted: `{scheme}://{host}[:{port}]{path}api/{project_id}/envelope/`.
  std::string envelope_url() const;
};

// Errors: "no valid url provided", "no valid scheme", "username is empty",
// "empty path", "invalid project id".
base::Result<Dsn> parse_dsn(std::string_view text);

}  // namespace tracker
