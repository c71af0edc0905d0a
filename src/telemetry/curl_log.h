// Routes libcurl's verbose output into the logger under target "curl", for a
// transfer whose owner turned it on. Only curl's informational text is
// logged, at debug level; header lines are never logged (they carry the
// Authorization header) and neither are bodies. Safe from any thread.
#pragma once

#include <curl/curl.h>

namespace telemetry {

// Suitable for CURLOPT_DEBUGFUNCTION (with CURLOPT_VERBOSE 1); always 0.
int curl_debug_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* userptr);

// Turns verbose output on for `easy`, routed as above, when the filter keeps
// debug events of target "curl"; returns whether it did.
bool attach_curl_debug(CURL* easy);

}  // namespace telemetry
