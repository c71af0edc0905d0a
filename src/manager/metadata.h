// The metadata of one attempt's request, and the rule every value must pass
// before it goes near gRPC: gRPC aborts the process on a text value with a
// byte outside 0x20..0x7E, so such a value is never added.
//
// Provenance names the run that makes a tool's call ("x-session-id",
// "x-assistant-message-id"). Plain values; safe to copy across threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manager::client {

inline constexpr std::string_view kAuthorizationKey = "authorization";
inline constexpr std::string_view kSessionIdKey = "x-session-id";
inline constexpr std::string_view kAssistantMessageIdKey = "x-assistant-message-id";

// In the order the entries were put in; keys are lower-case ASCII.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Whether gRPC will send `value` as a text metadata value: every byte in
// 0x20..0x7E. The empty value passes.
bool is_sendable_metadata_value(std::string_view value);

// Puts `key` with `value`, replacing an entry of that key. False, and nothing
// changed, when the value is not sendable.
bool put_metadata(Metadata& metadata, std::string_view key, std::string_view value);

struct Provenance {
  std::string session_id;
  std::string assistant_message_id;
};

// "x-session-id", then "x-assistant-message-id"; a value that is not
// sendable is left out without a word, and the other still goes.
void add_provenance(Metadata& metadata, const Provenance& provenance);

}  // namespace manager::client
