// The credentials this process holds (the workspace token, model keys, the
// tracker's key, clone tokens, bearer tokens of hosts and servers), kept in
// one process-wide list so that a peer that echoes one back (a status
// message, an error body) never gets it into a log line, an error text or a
// tracker report: redact_secrets replaces each with "[redacted]".
//
// Whoever takes a credential in registers it; a replaced one stays listed
// (late errors may still quote it). Texts shorter than kShortestSecret are
// not listed, so a placeholder or a short word is never blanked out.
// Safe from any thread: readers take a snapshot without a lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kRedactedSecret = "[redacted]";
inline constexpr std::size_t kShortestSecret = 8;

// Adds `secret` (trimmed of white space) to the list; a short or already
// listed one changes nothing.
void register_secret(std::string_view secret);

// Whether any listed secret occurs in `text`.
bool contains_secret(std::string_view text);

// Replaces every listed secret in `text`; whether it changed anything.
// Costs one load when nothing is listed.
bool redact_secrets_in_place(std::string& text);
std::string redact_secrets(std::string_view text);

}  // namespace base
