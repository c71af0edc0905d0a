#include "base/secrets.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

// More would mean a leak of registrations, not credentials; the oldest go.
constexpr std::size_t kMostSecrets = 256;

struct List {
  std::vector<std::string> by_age;     // oldest first
  std::vector<std::string> by_length;  // longest first, so a secret that holds another is replaced whole
};

std::atomic<std::shared_ptr<const List>>& list_cell() {
  static auto* const cell = new std::atomic<std::shared_ptr<const List>>();  // used until exit
  return *cell;
}

std::mutex& writer_mutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

}  // namespace

void register_secret(std::string_view secret) {
  const std::string_view trimmed = trim(secret);
  if (trimmed.size() < kShortestSecret) return;
  std::lock_guard lock(writer_mutex());
  const std::shared_ptr<const List> now = list_cell().load(std::memory_order_acquire);
  if (now && std::find(now->by_age.begin(), now->by_age.end(), trimmed) != now->by_age.end()) return;
  auto next = std::make_shared<List>(now ? *now : List{});
  if (next->by_age.size() >= kMostSecrets) next->by_age.erase(next->by_age.begin());
  next->by_age.emplace_back(trimmed);
  next->by_length = next->by_age;
  std::stable_sort(next->by_length.begin(), next->by_length.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  list_cell().store(std::move(next), std::memory_order_release);
}

bool contains_secret(std::string_view text) {
  const std::shared_ptr<const List> list = list_cell().load(std::memory_order_acquire);
  if (!list || text.size() < kShortestSecret) return false;
  return std::any_of(list->by_length.begin(), list->by_length.end(),
                     [&](const std::string& s) { return text.find(s) != std::string_view::npos; });
}

bool redact_secrets_in_place(std::string& text) {
  const std::shared_ptr<const List> list = list_cell().load(std::memory_order_acquire);
  if (!list || text.size() < kShortestSecret) return false;
  bool changed = false;
  for (const std::string& secret : list->by_length) {
    std::size_t at = text.find(secret);
    while (at != std::string::npos) {
      text.replace(at, secret.size(), kRedactedSecret);
      changed = true;
      at = text.find(secret, at + kRedactedSecret.size());
    }
  }
  return changed;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  redact_secrets_in_place(out);
  return out;
}

}  // namespace base
