// Pause checkpoints: one small JSON file per chat session under
// <root>/.nivra/agent-state, recording the tool call a run paused on until
// that call is completed, discarded or stopped.
//
// Pausing tools write them, the runner marks them persisted, the drain loop,
// resume and stop load and clear them, the shutdown flush lists them. Plain
// blocking functions (call them on the blocking pool from async code); no
// lock: a write replaces the file in one rename, so readers see the old or
// the new record, never half of one. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace agent::checkpoint {

// Field order is the key order of the file.
struct PauseCheckpoint {
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
  std::string tool_call_id;
  std::string kind;  // "ask", "run_tool" or "computer"
  std::string partial_text;
  uint64_t updated_at = 0;  // Unix seconds of the last write
  bool persisted = false;

  bool operator==(const PauseCheckpoint&) const = default;
};

// <root>/.nivra/agent-state/<session_id>.json. No check, no file access.
std::filesystem::path checkpoint_path(const std::filesystem::path& root, std::string_view session_id);

// The file's pretty-printed JSON (two-space indent, table key order) and its
// strict reader: duplicate keys, a missing required key or a value of the
// wrong kind make the text invalid; unknown keys are ignored.
std::string serialize_checkpoint(const PauseCheckpoint& checkpoint);
base::Result<PauseCheckpoint> parse_checkpoint(std::string_view text);

// Every operation that takes a session id first refuses one that is not a
// plain file name (no "/", "\", NUL or control bytes, not "." or ".."),
// before any file is touched.

// Stamps updated_at with `clock`'s wall time (the caller's value is ignored),
// creates the directory when needed and replaces the session's file.
// Returns the checkpoint path.
base::Result<std::filesystem::path> write_checkpoint_at(const std::filesystem::path& root,
                                                        const PauseCheckpoint& checkpoint,
                                                        const base::Clock& clock = base::SystemClock::get());
base::Result<std::filesystem::path> write_checkpoint(const PauseCheckpoint& checkpoint);

// nullopt when the session has no file; an error when it cannot be read or
// is not a valid record.
base::Result<std::optional<PauseCheckpoint>> load_checkpoint_at(const std::filesystem::path& root,
                                                                std::string_view session_id);

// Sets persisted on the session's checkpoint and writes it back; nothing
// happens when there is none.
base::Result<void> mark_persisted_at(const std::filesystem::path& root, std::string_view session_id,
                                     const base::Clock& clock = base::SystemClock::get());

// Removes the session's file; an absent file is success.
base::Result<void> clear_checkpoint_at(const std::filesystem::path& root, std::string_view session_id);
base::Result<void> clear_checkpoint(std::string_view session_id);

// The valid checkpoints of the directory, sorted by session id (bytewise,
// stable). A missing directory gives an empty list; an unreadable or invalid
// file is skipped with a warning; other directory errors fail the listing.
base::Result<std::vector<PauseCheckpoint>> list_checkpoints_at(const std::filesystem::path& root);

}  // namespace agent::checkpoint
