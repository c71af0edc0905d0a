#include "llm/prefix_probe.h"

#include <cstring>

#include "llm/message.h"
#include "telemetry/log.h"

namespace llm {
namespace {

const telemetry::Logger log{"agent::tool_media::vision_model"};

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t load_le(const unsigned char* p, std::size_t n) {
  uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<uint64_t>(p[i]) << (8 * i);
  return out;
}

std::string compact_or_empty(const base::Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  // The key is zero, so k0 = k1 = 0 drop out of the initial state.
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le(p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = (static_cast<uint64_t>(n & 0xff) << 56) | load_le(p + whole, n - whole);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

PrefixProbe::PrefixProbe() : state_(std::make_shared<State>()) {}

uint64_t PrefixProbe::hash_json(const base::Json& value) {
  std::string bytes;
  bytes.reserve(128);
  bytes = compact_or_empty(value);
  bytes.push_back(static_cast<char>(0xff));
  return siphash13(bytes);
}

std::vector<uint64_t> PrefixProbe::fingerprint(const CompletionRequest& request) {
  std::vector<uint64_t> out;
  out.reserve(request.messages.size() + 1);
  out.push_back(hash_json(tools_json(request.tools)));
  for (const Message& m : request.messages) out.push_back(hash_json(to_json(m)));
  return out;
}

void PrefixProbe::observe(const CompletionRequest& request) const {
  std::vector<uint64_t> next = fingerprint(request);
  std::lock_guard lock(state_->mu);
  std::vector<uint64_t>& last = state_->last;
  if (!last.empty()) {
    const std::size_t common = std::min(last.size(), next.size());
    std::size_t at = 0;
    while (at < common && last[at] == next[at]) ++at;
    if (at == common && last.size() <= next.size()) {
      log.debug("request extends the previous one", {{"appended", static_cast<uint64_t>(next.size() - last.size())}});
    } else {
      const std::string diverged = at == 0 ? std::string("tools") : "message " + std::to_string(at - 1);
      log.info("prompt prefix changed since the previous request (cache miss from here)",
               {{"diverged_at", diverged},
                {"previous_len", static_cast<uint64_t>(last.size())},
                {"request_len", static_cast<uint64_t>(next.size())}});
    }
  }
  last = std::move(next);
}

ClearedToolCalls::ClearedToolCalls() : state_(std::make_shared<State>()) {}

bool ClearedToolCalls::contains(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  return state_->ids.contains(id);
}

void ClearedToolCalls::insert(std::string id) const {
  std::lock_guard lock(state_->mu);
  state_->ids.insert(std::move(id));
}

std::size_t ClearedToolCalls::size() const {
  std::lock_guard lock(state_->mu);
  return state_->ids.size();
}

}  // namespace llm
