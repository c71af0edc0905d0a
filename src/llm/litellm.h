// The completion client of agent runs and summaries: the OpenAI-compatible
// client pointed at the LiteLLM proxy, on one cached HTTP client per (tag,
// base URL) that tags every request for the proxy ("x-litellm-tags:
// nivra:<tag>") and retries transient failures.
//
// Safe from any thread: the cache is guarded by one process-wide lock, held
// across lookup, build and insertion, so a client is never built twice.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/client.h"
#include "http/retry_policy.h"
#include "llm/chat_model.h"

namespace llm {

inline constexpr std::string_view kLitellmTagHeader = "x-litellm-tags";
inline constexpr std::string_view kLitellmTagPrefix = "nivra:";
inline constexpr std::string_view kDefaultOpenAiBaseUrl = "http://localhost:4000/v1";

// OPENAI_BASE_URL when it is set and valid UTF-8, used unchanged (also when
// empty); otherwise the local proxy.
std::string openai_base_url();

// The retry policy of a new HTTP client for `base_url`: statuses 408, 500,
// 502, 503, 504 and 529 and attempts without a response are retried, at most
// 2 times per request, within a 20 % budget, and only for the base's host.
http::RetryPolicy llm_retry_policy(const std::string& base_url);

// The shared HTTP client of the pair, built on first use. Fails when the tag
// makes an invalid header value.
base::Result<std::shared_ptr<http::Client>> litellm_http_client(const std::string& tag, const std::string& base_url);

// The model key of this moment with its generation (config::llm_key), the base URL and the cached HTTP
// client of the tag.
base::Result<OpenAiClient> build_litellm_completions_client(const std::string& tag);

}  // namespace llm
