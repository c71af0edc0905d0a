// The standard reason phrase of an HTTP status code, as error texts name a
// status ("500 Internal Server Error").
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace http {

// Empty for a code without a standard phrase.
std::string_view reason_phrase(int status);

}  // namespace http
