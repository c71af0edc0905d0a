#include "project_fs/session_gc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "project_fs/hash_map.h"

namespace project_fs::session_gc {
namespace fs = std::filesystem;

namespace {
std::string key_of(std::string_view project_id, std::string_view session_id) {
  return std::string(project_id) + "/" + std::string(session_id);
}
}  // namespace

base::Result<SessionCloneCompletionStore> load_session_clone_completions(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return SessionCloneCompletionStore{};
  TRY_ASSIGN(auto text, base::read_file(path), "read session clone completions '" + path.string() + "'");
  SessionCloneCompletionStore store;
  if (text.empty()) return store;
  const std::string where = "parse session clone completions '" + path.string() + "'";
  TRY_ASSIGN(auto json, base::parse_strict(text), where);
  if (!json.is_object()) return base::fail(base::Error("not a JSON object").context(where));
  if (json.contains("entries")) {
    const auto& entries = (json)["entries"];
    if (!entries.is_array()) return base::fail(base::Error("entries is not an array").context(where));
    for (const auto& e : entries) {
      auto project = base::get_string(e, "project_id");
      auto session = base::get_string(e, "session_id");
      auto at = base::get_uint(e, "completed_at_unix");
      if (!project || !session || !at) return base::fail(base::Error("entry lacks a required member").context(where));
      store.entries.push_back({*project, *session, *at});
    }
  }
  return store;
}

base::Result<void> save_session_clone_completions(const fs::path& path, const SessionCloneCompletionStore& store) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail("create dir '" + path.parent_path().string() + "': " + ec.message());
  base::Json json = base::Json::object();
  json["entries"] = base::Json::array();
  for (const auto& e : store.entries) {
    json["entries"].push_back(base::Json{
        {"project_id", e.project_id}, {"session_id", e.session_id}, {"completed_at_unix", e.completed_at_unix}});
  }
  // Renamed without an fsync: the rename alone keeps readers from a part,
  // nothing reads the times back, and a file a crash left empty reads as
  // an empty record.
  return write_atomic(path, base::to_pretty(json), Flush::kNo);
}

void upsert_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id, uint64_t completed_at_unix) {
  const std::string key = key_of(project_id, session_id);
  for (auto& e : store.entries) {
    if (key_of(e.project_id, e.session_id) == key) {
      e.completed_at_unix = completed_at_unix;
      return;
    }
  }
  store.entries.push_back({std::string(project_id), std::string(session_id), completed_at_unix});
}

bool remove_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id) {
  const std::string key = key_of(project_id, session_id);
  const size_t before = store.entries.size();
  std::erase_if(store.entries,
                [&](const SessionCloneCompletion& e) { return key_of(e.project_id, e.session_id) == key; });
  return store.entries.size() < before;
}

uint64_t system_time_to_unix(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<std::string> parse_project_id_from_session_key(std::string_view key) {
  const std::string_view trimmed = base::trim(key);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = base::to_lower_ascii(trimmed);
  if (lowered.starts_with("topic:") || lowered.find(":topic:") != std::string::npos) return std::nullopt;
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = base::trim(trimmed.substr(0, colon));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace project_fs::session_gc
