#include "llm/litellm.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/error.h"
#include "base/utf8.h"
#include "config/llm_key.h"
#include "http/request.h"

namespace llm {
namespace {

constexpr unsigned kMaxRetries = 2;
constexpr double kRetryBudgetRatio = 0.2;
constexpr auto kRetryBackoff = std::chrono::milliseconds(200);

using ClientKey = std::pair<std::string, std::string>;  // (tag, base URL)

struct Clients {
  std::mutex mu;
  std::map<ClientKey, std::shared_ptr<http::Client>> by_key;
};

// Lives as long as the process; entries are never removed.
Clients& clients() {
  static Clients* c = new Clients;
  return *c;
}

}  // namespace

std::string openai_base_url() { return base::utf8_env("OPENAI_BASE_URL").value_or(std::string(kDefaultOpenAiBaseUrl)); }

http::RetryPolicy llm_retry_policy(const std::string& base_url) {
  return http::RetryPolicy{
      http::url_host(base_url), {408, 500, 502, 503, 504, 529}, kMaxRetries, kRetryBudgetRatio, kRetryBackoff};
}

base::Result<std::shared_ptr<http::Client>> litellm_http_client(const std::string& tag, const std::string& base_url) {
  Clients& c = clients();
  std::lock_guard lock(c.mu);
  if (auto it = c.by_key.find({tag, base_url}); it != c.by_key.end()) return it->second;

  const std::string value = std::string(kLitellmTagPrefix) + tag;
  TRY(http::check_header_value(kLitellmTagHeader, value));
  http::ClientOptions options;
  options.default_headers.push_back({std::string(kLitellmTagHeader), value});
  options.retry = llm_retry_policy(base_url);
  TRY_ASSIGN(auto client, http::Client::create(std::move(options)), "failed to build litellm client");
  c.by_key.emplace(ClientKey{tag, base_url}, client);
  return client;
}

base::Result<OpenAiClient> build_litellm_completions_client(const std::string& tag) {
  OpenAiClient client;
  // Read anew for every client, key and generation in one step, so a key the
  // host replaces is used from the next client on.
  config::llm_key::Snapshot key = config::llm_key::snapshot();
  client.api_key = std::move(key.key);
  client.key_generation = key.generation;
  client.base_url = openai_base_url();
  TRY_ASSIGN(auto http, litellm_http_client(tag, client.base_url));
  client.http = std::move(http);
  return client;
}

}  // namespace llm
