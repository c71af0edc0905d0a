/*
 * Keeps bytes that gRPC cannot send out of a request's metadata. Both provenance ids go through
 * put_metadata, which checks the value before it touches the list, so a refused value leaves any
 * earlier entry in place.
 */
#include "manager/metadata.h"

#include <algorithm>

namespace manager::client {

bool is_sendable_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // As unsigned, the bytes 0x80..0xFF compare as 128..255, above the limit, whether or not char
    // is signed.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
}

bool put_metadata(Metadata& metadata, std::string_view key, std::string_view value) {
  if (!is_sendable_metadata_value(value)) return false;
  // The new entry is appended, so a replaced key moves to the end.
  std::erase_if(metadata, [&](const auto& entry) { return entry.first == key; });
  metadata.emplace_back(std::string(key), std::string(value));
  return true;
}

void add_provenance(Metadata& metadata, const Provenance& provenance) {
  put_metadata(metadata, kSessionIdKey, provenance.session_id);
  put_metadata(metadata, kAssistantMessageIdKey, provenance.assistant_message_id);
}

}  // namespace manager::client
