// The tool-media store: images that tools produce live as files in the
// per-user directory ~/.nivra/tool-media and tool outputs name them by path.
// It stores, recognises, loads and deletes those files, tracks what a run
// stored so the run's end deletes it, and sweeps files left by earlier
// processes.
//
// Tracking: a Tracker is one run's set of stored paths. The run task runs on
// an executor made by bind_tracker, which makes the run's tracker the
// current one around each step of the task's coroutines (TrackerBinding,
// never held across a suspension): whatever a tool stores, however it got
// there, is the run's, and runs that interleave on the loop never see each
// other's tracker. scope_tool_media purges the set when the run's body ends
// or is dropped.
// Blocking file I/O; the set is guarded by a mutex, so any thread may use it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_media/types.h"
#include "base/json.h"
#include "runtime/step_context.h"
#include "runtime/task.h"

namespace agent::tool_media::store {

inline constexpr size_t kMaxImageBytes = 10'485'760;

struct TrackedPaths {
  std::mutex mutex;
  std::set<std::string> paths;
};
using Tracker = std::shared_ptr<TrackedPaths>;

Tracker new_tracker();

// Makes `tracker` the current one on this thread until destruction, then
// restores the one before.
class TrackerBinding {
 public:
  explicit TrackerBinding(Tracker tracker);
  ~TrackerBinding();
  TrackerBinding(const TrackerBinding&) = delete;
  TrackerBinding& operator=(const TrackerBinding&) = delete;

 private:
  Tracker previous_;
};

// The current tracker on this thread, or null outside a binding.
Tracker current_tracker();

// ~/.nivra/tool-media; nothing without a home directory.
std::optional<std::filesystem::path> tool_media_dir();

// Whether `path` lies inside the tool-media directory, both resolved, by
// whole components.
bool is_tool_media_path(std::string_view path);

// Decodes strict base64 and writes the image under a fresh name, creating it
// exclusively (never through an existing name or link); records it in the
// current tracker. Errors: "base64 decode: ...", "empty image", "image too
// large (N bytes; max 10485760)", "no home dir", or the system's text.
base::Result<std::string> store_tool_image_base64(std::string_view base64, std::string_view mime);

void track_stored_path(std::string_view path);
void untrack_tool_media_path(std::string_view path);

// Deletes the file when it lies in the directory, and stops tracking it.
void remove_tool_media_file(std::string_view path);

// Empties the set, deleting each of its files that lies in the directory.
void purge_path_set(TrackedPaths& set);

// Deletes regular files of the directory older than `ttl`; the count.
size_t purge_expired_tool_media(std::chrono::duration<double> ttl);

// A stored image read back as base64; nothing for a path outside the
// directory, a missing, empty, oversized or non-regular file.
std::optional<ToolImagePart> load_image_part_from_path(std::string_view path, ImageType fallback);

// The paths a tool-output JSON value names ("path", "paths", the same in an
// object "response", and each "parts" element's "path"), in that order.
void collect_paths_from_json(const base::Json& value, std::vector<std::string>& out);

// The stored files a tool-output text refers to, sorted, without repeats.
std::vector<std::string> collect_tool_media_paths_from_output(std::string_view text);

void purge_tool_media_from_output(std::string_view text);

// Runs `body` and purges `tracker` when it completes or is destroyed
// unfinished (an aborted run).
runtime::Task<void> scope_tool_media(Tracker tracker, runtime::Task<void> body);

// `ex` running each step with `tracker` current, inside the step context
// `ex` already carries (which stays in force).
runtime::Executor bind_tracker(const runtime::Executor& ex, Tracker tracker);

}  // namespace agent::tool_media::store
