#include "telemetry/curl_log.h"

#include <string_view>

#include "telemetry/log.h"

namespace telemetry {
namespace {
const Logger log{"curl"};
}  // namespace

int curl_debug_callback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*userptr*/) {
  if (type != CURLINFO_TEXT || data == nullptr || !log.enabled(Level::debug)) return 0;
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log.debug(text);
  return 0;
}

bool attach_curl_debug(CURL* easy) {
  if (!log.enabled(Level::debug)) return false;
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &curl_debug_callback);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  return true;
}

}  // namespace telemetry
