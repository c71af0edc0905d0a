// The credentials this process holds (the workspace token, model keys, the
// tracker's key, clone tokens, the hosts' and servers' tokens, the
// credentials among the header and env values of configured MCP servers),
// kept in one process-wide list so that a peer that echoes one back (a
// status message, an error body) never gets it into a log line, an error
// text or a tracker report: redact_secrets replaces each with "[redacted]".
//
// Each is matched as it is and in the forms a peer may echo it in: percent-
// encoded (every byte but A-Z a-z 0-9 - . _ ~ as %XX, upper- or lower-case
// hex) and base64 of the secret on its own (standard and URL-safe alphabets,
// with and without padding). A part of one, or another encoding, stays.
// Where matches overlap, the whole stretch they cover becomes one
// "[redacted]".
//
// Whoever takes a credential in registers it; a replaced one stays listed
// (late errors may still quote it). Texts shorter than kShortestSecret are
// not listed, so a placeholder or a short word is never blanked out.
// Configured values have a list of their own with its own bounds, so that no
// configuration, however many values it holds, pushes a held credential out,
// and none that lies within a value the process itself sends in full (the
// tracker's environment and release) is listed: that value would never
// reach its peer whole.
// Safe from any thread: readers take a snapshot without a lock; one pass over
// the text, whatever the number of secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::string_view kRedactedSecret = "[redacted]";
inline constexpr std::size_t kShortestSecret = 8;
// A configured value longer than this is not listed: no credential is.
inline constexpr std::size_t kLongestConfiguredSecret = 8 * 1024;

// Adds `secret` (trimmed of white space) to the list; a short or already
// listed one changes nothing.
void register_secret(std::string_view secret);

// Adds the values of one configuration (each trimmed; short, over-long and
// already listed ones skipped) to the list of configured values, the oldest
// leaving first once it is full.
void register_configured_secrets(const std::vector<std::string>& values);

// A value the process sends in full: configured values within it are taken
// off the list and not listed later.
void register_sent_in_full(std::string_view value);

// Whether any listed secret, in any of its forms, occurs in `text`.
bool contains_secret(std::string_view text);

// Replaces every listed secret in `text`; whether it changed anything.
// Costs one load when nothing is listed.
bool redact_secrets_in_place(std::string& text);
std::string redact_secrets(std::string_view text);

}  // namespace base
