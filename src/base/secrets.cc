#include "base/secrets.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"

namespace base {
namespace {

// More would mean a leak of registrations, not credentials; the oldest go.
constexpr std::size_t kMostHeld = 256;
// Configurations are read anew for every run: these bound what they pin.
constexpr std::size_t kMostConfigured = 1024;
constexpr std::size_t kMostConfiguredBytes = 256 * 1024;

// Every form is at least kShortestSecret bytes long, so an occurrence
// holds kKey bytes at some offset that is a multiple of kStride: the scan
// looks up kKey bytes only there, and each form is indexed by the kKey bytes
// at each of its first kStride offsets.
constexpr std::size_t kKey = 4;
constexpr std::size_t kStride = kShortestSecret - kKey + 1;

// One listed secret and every form it is matched in.
struct Entry {
  std::string secret;
  std::vector<std::string> forms;
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view s, const char* hex) {
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::shared_ptr<const Entry> entry_of(std::string_view secret) {
  auto entry = std::make_shared<Entry>();
  entry->secret = std::string(secret);
  std::vector<std::string>& forms = entry->forms;
  forms.push_back(entry->secret);
  if (!std::all_of(secret.begin(), secret.end(), [](char c) { return unreserved(static_cast<unsigned char>(c)); })) {
    forms.push_back(percent_encoded(secret, "0123456789ABCDEF"));
    forms.push_back(percent_encoded(secret, "0123456789abcdef"));
  }
  const std::string standard = base64_encode(secret);
  std::string url_safe = standard;
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  for (const std::string& encoded : {standard, url_safe}) {
    forms.push_back(encoded);
    forms.push_back(encoded.substr(0, encoded.find('=')));
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return entry;
}

uint32_t key_at(const char* at) {
  uint32_t key;
  std::memcpy(&key, at, kKey);
  return key;
}

// Every form of every listed secret, indexed by its keys, and a bit per
// hashed key that lets most sampled offsets of a text go by with one test.
class Matcher {
 public:
  Matcher() = default;
  // The entries outlive the matcher: their list holds both.
  explicit Matcher(const std::vector<const Entry*>& entries) {
    std::vector<const std::string*> forms;
    for (const Entry* entry : entries) {
      for (const std::string& form : entry->forms) forms.push_back(&form);
    }
    std::sort(forms.begin(), forms.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    forms.erase(
        std::unique(forms.begin(), forms.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
        forms.end());
    for (const std::string* form : forms) {
      for (uint32_t offset = 0; offset < kStride; ++offset)
        keyed_.push_back({key_at(form->data() + offset), offset, form});
    }
    std::sort(keyed_.begin(), keyed_.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    // About one bit in 32 set: few sampled offsets need a lookup.
    const int bits = static_cast<int>(std::clamp<std::size_t>(std::bit_width(keyed_.size() * 32), 12, 20));
    shift_ = 32 - bits;
    filter_.assign((std::size_t{1} << bits) / 64, 0);
    for (const Keyed& k : keyed_) {
      const uint32_t slot = slot_of(k.key);
      filter_[slot >> 6] |= uint64_t{1} << (slot & 63);
    }
  }

  bool empty() const { return keyed_.empty(); }

  // Whether any form occurs in `text`.
  bool any(std::string_view text) const {
    return scan(text, [](std::size_t, std::size_t) { return true; });
  }

  // The stretches [begin, end) of `text` that forms cover, in order, each
  // joining the matches that overlap.
  std::vector<std::pair<std::size_t, std::size_t>> stretches(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    scan(text, [&](std::size_t begin, std::size_t end) {
      found.emplace_back(begin, end);
      return false;
    });
    if (found.empty()) return found;
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::size_t, std::size_t>> out{found.front()};
    for (const auto& [begin, end] : found) {
      if (begin < out.back().second) {
        out.back().second = std::max(out.back().second, end);
      } else {
        out.emplace_back(begin, end);
      }
    }
    return out;
  }

 private:
  struct Keyed {
    uint32_t key;
    uint32_t offset;  // of the key in the form
    const std::string* form;
  };

  uint32_t slot_of(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }

  // Calls on_match(begin, end) for each occurrence of a form, in no set
  // order, until it returns true; whether it did.
  template <typename OnMatch>
  bool scan(std::string_view text, OnMatch on_match) const {
    if (keyed_.empty() || text.size() < kShortestSecret) return false;
    for (std::size_t at = 0; at + kKey <= text.size(); at += kStride) {
      const uint32_t key = key_at(text.data() + at);
      const uint32_t slot = slot_of(key);
      if (((filter_[slot >> 6] >> (slot & 63)) & 1) == 0) continue;
      auto it = std::lower_bound(keyed_.begin(), keyed_.end(), key,
                                 [](const Keyed& k, uint32_t wanted) { return k.key < wanted; });
      for (; it != keyed_.end() && it->key == key; ++it) {
        if (it->offset > at) continue;
        const std::size_t begin = at - it->offset;
        const std::string& form = *it->form;
        if (form.size() > text.size() - begin || std::memcmp(text.data() + begin, form.data(), form.size()) != 0) {
          continue;
        }
        if (on_match(begin, begin + form.size())) return true;
      }
    }
    return false;
  }

  std::vector<Keyed> keyed_;
  std::vector<uint64_t> filter_;
  int shift_ = 32;
};

struct List {
  std::vector<std::shared_ptr<const Entry>> held;        // oldest first
  std::vector<std::shared_ptr<const Entry>> configured;  // oldest first
  std::size_t configured_bytes = 0;
  std::vector<std::string> sent_in_full;
  Matcher matcher;  // over both lists' entries
};

std::atomic<std::shared_ptr<const List>>& list_cell() {
  static auto* const cell = new std::atomic<std::shared_ptr<const List>>();  // used until exit
  return *cell;
}

std::mutex& writer_mutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

bool within_sent_in_full(const List* list, std::string_view value) {
  return list != nullptr && std::any_of(list->sent_in_full.begin(), list->sent_in_full.end(),
                                        [&](const std::string& sent) { return sent.find(value) != std::string::npos; });
}

bool listed_in(const std::vector<std::shared_ptr<const Entry>>& entries, std::string_view secret) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e->secret == secret; });
}

// The entries of `now` (none when null), to be changed and then published.
std::shared_ptr<List> copy_of(const std::shared_ptr<const List>& now) {
  auto next = std::make_shared<List>();
  if (now) {
    next->held = now->held;
    next->configured = now->configured;
    next->configured_bytes = now->configured_bytes;
    next->sent_in_full = now->sent_in_full;
  }
  return next;
}

// Called under the writer mutex.
void publish(std::shared_ptr<List> next) {
  std::vector<const Entry*> entries;
  entries.reserve(next->held.size() + next->configured.size());
  for (const auto& e : next->held) entries.push_back(e.get());
  for (const auto& e : next->configured) entries.push_back(e.get());
  next->matcher = Matcher(entries);
  list_cell().store(std::move(next), std::memory_order_release);
}

}  // namespace

void register_secret(std::string_view secret) {
  const std::string_view trimmed = trim(secret);
  if (trimmed.size() < kShortestSecret) return;
  std::lock_guard lock(writer_mutex());
  const std::shared_ptr<const List> now = list_cell().load(std::memory_order_acquire);
  if (now && listed_in(now->held, trimmed)) return;
  std::shared_ptr<List> next = copy_of(now);
  if (next->held.size() >= kMostHeld) next->held.erase(next->held.begin());
  next->held.push_back(entry_of(trimmed));
  publish(std::move(next));
}

void register_configured_secrets(const std::vector<std::string>& values) {
  std::lock_guard lock(writer_mutex());
  const std::shared_ptr<const List> now = list_cell().load(std::memory_order_acquire);
  // Made at the first value not yet listed: a configuration read again
  // changes nothing.
  std::shared_ptr<List> next;
  for (const std::string& value : values) {
    const std::string_view trimmed = trim(value);
    if (trimmed.size() < kShortestSecret || trimmed.size() > kLongestConfiguredSecret) continue;
    const List* current = next ? next.get() : now.get();
    if (current && (listed_in(current->held, trimmed) || listed_in(current->configured, trimmed))) continue;
    if (within_sent_in_full(current, trimmed)) continue;
    if (!next) next = copy_of(now);
    next->configured.push_back(entry_of(trimmed));
    next->configured_bytes += trimmed.size();
    while (next->configured.size() > kMostConfigured || next->configured_bytes > kMostConfiguredBytes) {
      next->configured_bytes -= next->configured.front()->secret.size();
      next->configured.erase(next->configured.begin());
    }
  }
  if (next) publish(std::move(next));
}

void register_sent_in_full(std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.size() < kShortestSecret) return;  // nothing listed lies within it
  std::lock_guard lock(writer_mutex());
  const std::shared_ptr<const List> now = list_cell().load(std::memory_order_acquire);
  if (now && std::find(now->sent_in_full.begin(), now->sent_in_full.end(), trimmed) != now->sent_in_full.end()) return;
  std::shared_ptr<List> next = copy_of(now);
  next->sent_in_full.emplace_back(trimmed);
  std::erase_if(next->configured, [&](const std::shared_ptr<const Entry>& e) {
    if (trimmed.find(e->secret) == std::string_view::npos) return false;
    next->configured_bytes -= e->secret.size();
    return true;
  });
  publish(std::move(next));
}

bool contains_secret(std::string_view text) {
  const std::shared_ptr<const List> list = list_cell().load(std::memory_order_acquire);
  return list && list->matcher.any(text);
}

bool redact_secrets_in_place(std::string& text) {
  const std::shared_ptr<const List> list = list_cell().load(std::memory_order_acquire);
  if (!list || list->matcher.empty()) return false;
  const auto stretches = list->matcher.stretches(text);
  if (stretches.empty()) return false;
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const auto& [begin, end] : stretches) {
    out.append(text, kept, begin - kept);
    out += kRedactedSecret;
    kept = end;
  }
  out.append(text, kept);
  text = std::move(out);
  return true;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  redact_secrets_in_place(out);
  return out;
}

}  // namespace base
