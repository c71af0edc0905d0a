/*
 * Looks up and checks headers, and takes URLs apart with libcurl's URL parser. url_host and
 * url_for_display each build a ParsedUrl for the one call, ask ok() first, then copy out the parts
 * they need.
 */
#include "http/request.h"

#include <curl/curl.h>

#include "base/utf8.h"

namespace http {
namespace {

// Owns one parsed URL.
class ParsedUrl {
 public:
  explicit ParsedUrl(std::string_view url) : handle_(curl_url()) {
    if (handle_ == nullptr) return;
    // The copy supplies the terminating NUL that curl needs and a string_view need not have.
    const std::string text(url);
    ok_ = curl_url_set(handle_, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  }
  ~ParsedUrl() { curl_url_cleanup(handle_); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  bool ok() const { return ok_; }
  std::string part(CURLUPart what) const {
    char* value = nullptr;
    if (curl_url_get(handle_, what, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }

 private:
  CURLU* handle_;
  bool ok_ = false;
};

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  const std::string wanted = base::to_lower_ascii(name);
  for (const auto& h : headers) {
    // The view points into `headers`, so it holds only while that list is unchanged.
    if (base::to_lower_ascii(h.name) == wanted) return std::string_view(h.value);
  }
  return std::nullopt;
}

base::Result<void> check_header_value(std::string_view name, std::string_view value) {
  // Unsigned, so that bytes from 128 up pass; as signed chars they would be negative and count as
  // below 32.
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) {
      return base::fail("http client: invalid value for header " + std::string(name));
    }
  }
  return {};
}

std::string url_host(std::string_view url) {
  ParsedUrl parsed(url);
  if (!parsed.ok()) return {};
  return parsed.part(CURLUPART_HOST);
}

std::string url_for_display(std::string_view url) {
  ParsedUrl parsed(url);
  if (!parsed.ok()) return "(invalid url)";
  std::string out = parsed.part(CURLUPART_SCHEME) + "://" + parsed.part(CURLUPART_HOST);
  // Present only when the URL spells a port out; the scheme's default is not filled in.
  if (const std::string port = parsed.part(CURLUPART_PORT); !port.empty()) out += ":" + port;
  out += parsed.part(CURLUPART_PATH);
  return out;
}

}  // namespace http
