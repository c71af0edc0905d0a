// Session bookkeeping of the project filesystem: the record of session
// copies that sit idle since their last finalisation
// (<root>/.nivra/session_clone_completions.json), and which project a
// session key names, for sessions whose record carries no project id.
// The file functions are blocking; ProjectFs serialises their callers.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace project_fs::session_gc {

struct SessionCloneCompletion {
  std::string project_id;
  std::string session_id;
  uint64_t completed_at_unix = 0;
  bool operator==(const SessionCloneCompletion&) const = default;
};

struct SessionCloneCompletionStore {
  std::vector<SessionCloneCompletion> entries;  // in insertion order
};

// A missing or empty file is an empty store; unknown members are ignored, a
// member given twice is an error.
base::Result<SessionCloneCompletionStore> load_session_clone_completions(const std::filesystem::path& path);
// Indented JSON written through a temporary sibling and renamed into place
// (unsynced: nothing reads the times back).
base::Result<void> save_session_clone_completions(const std::filesystem::path& path,
                                                  const SessionCloneCompletionStore& store);

// Entries are found by the joined key "<project_id>/<session_id>".
void upsert_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id, uint64_t completed_at_unix);
bool remove_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id);
// Whole seconds since the epoch; 0 before it.
uint64_t system_time_to_unix(std::chrono::system_clock::time_point time);

// A project session's key begins with the project id and a colon
// ("proj-1:sess-9" names "proj-1", trimmed, case kept). Blank keys, keys
// without a colon or with an empty id, and topic sessions ("topic:..." or
// "...:topic:..." in any ASCII case) name none.
std::optional<std::string> parse_project_id_from_session_key(std::string_view key);

}  // namespace project_fs::session_gc
