// The OpenAI-compatible chat-completions model: POST {base}/chat/completions
// with "stream": true, read as server-sent events and assembled into stream
// items. The client configuration (key, base URL, HTTP client) is a light
// value made per run; the HTTP client underneath is shared.
//
// Models are immutable and safe to call from several tasks at once; streams
// run on the loop (see completion_model.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "llm/completion_model.h"

namespace llm {

struct OpenAiClient {
  // Sent as "Authorization: Bearer <key>" when present and not empty.
  std::optional<std::string> api_key;
  std::string base_url;
  std::shared_ptr<http::Client> http;
  // The generation of the key when the client was built; the failures of
  // its requests carry it, so a rejection is reported against that key.
  std::optional<uint64_t> key_generation;
};

// The chat-completions model `model_name` on a copy of `client`.
std::shared_ptr<CompletionModel> chat_model(const OpenAiClient& client, std::string model_name);

// The endpoint of a base URL: "{base}/chat/completions", with one trailing
// "/" of the base dropped.
std::string chat_completions_url(std::string_view base_url);

// Replaces every occurrence of `key` (when it is not empty) and every bearer
// token in `text`, so that an error body that echoes a credential does not
// carry it further.
std::string redact_credentials(std::string_view text, const std::optional<std::string>& key);

}  // namespace llm
