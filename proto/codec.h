// Encoding and decoding of the workspace manager's protocol messages.
//
// decode<T> parses one gRPC message payload into T, drops unknown fields, and
// on malformed input fails with the status Internal (13) whose message is
//   "failed to decode Protobuf message: Message.created_at: SessionMessages.messages: <fault>"
// (each (message, field) being decoded, innermost first, then the fault).
// encode writes the payload of a request; it never fails and never puts
// invalid UTF-8 on the wire (see encode). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace agent {  // reached as proto:: through proto/workspace_manager.h

// The gRPC status code a decoding failure carries.
inline constexpr int kDecodeErrorStatus = 13;  // INTERNAL
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

// Parses `bytes` into `out` (first cleared). On failure `out` is left cleared;
// nothing of a partly decoded message is kept.
base::Result<void> decode_into(std::string_view bytes, google::protobuf::Message& out);

template <class T>
base::Result<T> decode(std::string_view bytes) {
  T message;
  if (auto parsed = decode_into(bytes, message); !parsed) return std::unexpected(std::move(parsed.error()));
  return message;
}

// The proto3 encoding of `message` (empty for a message with every field at
// its default). A string field holding invalid UTF-8 would make the peer
// reject the whole message, so such text is repaired (U+FFFD, as
// base::make_valid_utf8 does) in a copy before encoding, with a warning that
// names the field; callers should still pass text through make_valid_utf8.
std::string encode(const google::protobuf::Message& message);

// Routes protobuf's own log output into our logger (target "protobuf").
// Idempotent; encode and decode call it, start-up may call it earlier.
void route_protobuf_logs();

}  // namespace agent
