// What an HTTP request is made of, the header list both ways, and the URL
// pieces that retries and error texts need.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// In order. Response header names are lower-case.
using Headers = std::vector<Header>;

// Reads one pass over a streamed body, from its first byte. Owned by one
// transfer, on the loop; it reads its source in place, so the source must
// outlive it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Writes the next bytes, at most `n`, to `out`; 0 only at the end.
  virtual size_t read(char* out, size_t n) = 0;
};

// A request body made as the connection takes it, so that a large body never
// exists whole in memory next to what it is made from. Its exact size is
// known ahead. Immutable once made and safe from any thread; every attempt
// (and every rewind curl asks for) reads it again from the start.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  virtual std::unique_ptr<BodyReader> open() const = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, sent instead of `body`.
  std::shared_ptr<const BodySource> streamed_body;
};

// The value of the first header named `name` (compared ignoring ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A header value may not hold a byte below 32 other than tab, nor 127: such a
// byte would end or split the header on the wire. The error names the header,
// never the value (which may be a credential).
base::Result<void> check_header_value(std::string_view name, std::string_view value);

// The host of an absolute URL, as curl reads it; empty when the URL does not
// parse or has none.
std::string url_host(std::string_view url);

// The URL as error texts show it: scheme, host, port and path only, so that
// user-info and query strings (which may carry credentials) never reach a log.
std::string url_for_display(std::string_view url);

}  // namespace http
