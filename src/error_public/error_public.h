// Public error texts: maps any internal error text to one short, fixed,
// user-facing sentence, or lets a short, harmless text through unchanged.
// Used for the error that ends an agent run (kind Model, action false) and
// for failed tool calls (kind Tool, action true). Pure; safe from any thread.
//
// Credentials never pass: every text that is returned as it came (the pause
// and denial texts, short plain texts) first goes through base::scrub_credentials.
//
// Library needles of looks_internal, a contract with the modules that write
// library errors into texts:
//   "grpc"          gRPC C++ marks its own texts with its name (grpc_status,
//                   grpc_message, grpc::); src/manager prefixes transport-level
//                   failures with "grpc: ".
//   "chttp2"        gRPC's HTTP/2 transport, the HTTP library under it.
//   "http client:"  src/http, the HTTP client under the model client, starts
//                   every error text with "http client: " (libcurl's own texts
//                   only ever appear behind that prefix).
#pragma once

#include <string>
#include <string_view>

namespace error_public {

enum class PublicErrorKind { Model, Tool };

std::string classify(PublicErrorKind kind, std::string_view text, bool action);

// Whether the three-digit `code` occurs in `text` as a whole word: some
// occurrence has no Unicode letter or digit right before or after it.
bool has_status(std::string_view text, std::string_view code);

// Whether the text carries internal detail. `lower` is the lower-cased
// trimmed text, `trimmed` the trimmed text in its own case.
bool looks_internal(std::string_view lower, std::string_view trimmed, bool action);

// The sentence used when the text itself may not be shown.
std::string_view fallback(PublicErrorKind kind, std::string_view lower, bool action);

}  // namespace error_public
