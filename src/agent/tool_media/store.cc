/*
 * Keeps tool images as files in one directory below the user's home and removes them again.
 * Storing decodes base64 into a new file and records its path in the tracker bound to the current
 * thread; loading turns such a file back into an image part. Files go away in three ways: by the
 * paths named in a tool output, by the tracked set when a run's scope ends, or by age in a sweep.
 * Loading and the removals by path first check that the path lies below the directory. For
 * tracking to work, the run's steps must execute on an executor from bind_tracker, with the same
 * tracker given to scope_tool_media.
 */
#include "agent/tool_media/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "agent/media/media.h"
#include "base/base64.h"
#include "base/beneath.h"
#include "base/ids.h"
#include "project_fs/layout.h"
#include "telemetry/log.h"

namespace agent::tool_media::store {

namespace {

namespace fs = std::filesystem;

const telemetry::Logger log{"agent::tool_media::store"};

// Each thread has its own slot, and it is empty unless a TrackerBinding is alive there. With an
// empty slot, tracking and untracking do nothing.
thread_local Tracker g_current;

// An empty HOME counts as unset, and the user's passwd entry is used instead. An entry that does
// not fit the buffer makes the lookup fail, which leaves no home and so no media directory.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Any type not listed here gets "png". The choice outlives the call, because
// load_image_part_from_path derives the type from this extension before it considers its fallback.
std::string_view extension_for(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "png";
}

// When the path cannot be resolved, for example because the file does not exist, it is returned as
// written and the error is dropped.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Compares whole components, not characters: "/h/media2/a" is not below "/h/media", although the
// text begins the same way. The final check rejects the directory itself, since at least one
// component must follow it.
bool lies_below(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return p != path.end();
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Deletes one file without following a link in its last component.
int unlink_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace

Tracker new_tracker() { return std::make_shared<TrackedPaths>(); }

// The previous tracker is kept and put back by the destructor, so bindings may nest. They must end
// in reverse order on the thread that made them, because the slot belongs to that thread.
TrackerBinding::TrackerBinding(Tracker tracker) : previous_(std::exchange(g_current, std::move(tracker))) {}
TrackerBinding::~TrackerBinding() { g_current = std::move(previous_); }

Tracker current_tracker() { return g_current; }

std::optional<fs::path> tool_media_dir() {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return project_fs::layout::in_nivra(*home, project_fs::layout::kToolMedia);
}

// Both sides are resolved before the comparison. A link inside the directory that points elsewhere
// is then judged by its target, and a home reached through a link still matches its own files.
bool is_tool_media_path(std::string_view path) {
  const auto dir = tool_media_dir();
  if (!dir || path.empty()) return false;
  return lies_below(resolved(*dir), resolved(fs::path(path)));
}

void track_stored_path(std::string_view path) {
  if (const Tracker tracker = g_current) {
    std::lock_guard lock(tracker->mutex);
    tracker->paths.insert(std::string(path));
  }
}

// The set is keyed by the exact text, so the path must be spelled as it was when stored; another
// spelling of the same file erases nothing.
void untrack_tool_media_path(std::string_view path) {
  if (const Tracker tracker = g_current) {
    std::lock_guard lock(tracker->mutex);
    tracker->paths.erase(std::string(path));
  }
}

base::Result<std::string> store_tool_image_base64(std::string_view base64, std::string_view mime) {
  auto bytes = base::base64_decode(trimmed(base64));
  if (!bytes) return base::fail("base64 decode: " + bytes.error().to_string());
  if (bytes->empty()) return base::fail("empty image");
  // The limit applies to the decoded bytes, not to the longer base64 text. A size equal to the
  // limit is accepted.
  if (bytes->size() > kMaxImageBytes) {
    return base::fail("image too large (" + std::to_string(bytes->size()) + " bytes; max " +
                      std::to_string(kMaxImageBytes) + ")");
  }
  const auto dir = tool_media_dir();
  if (!dir) return base::fail("no home dir");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return base::fail(ec.message());
  // A fresh name created exclusively: nothing existing, and no link planted
  // under that name, is ever written through.
  const fs::path file = *dir / (base::new_uuid_v4() + "." + std::string(extension_for(mime)));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errno_text(errno));
  base::UniqueFd owned(fd);
  // The result is an error code, so it is true on failure. The partial file is then removed, and
  // since tracking comes after this point, a failed store leaves no tracked path.
  if (const auto written = base::write_all(fd, *bytes); written) {
    ::unlink(file.c_str());
    return base::fail(written.message());
  }
  const std::string text = file.string();
  track_stored_path(text);
  return text;
}

void remove_tool_media_file(std::string_view path) {
  if (!is_tool_media_path(path)) return;
  const std::string text(path);
  const int error = unlink_file(text);
  if (error == 0) {
    untrack_tool_media_path(path);
    log.debug("removed tool-media file", {{"path", text}});
  } else if (error == ENOENT) {
    // A file that is already gone counts as removed, so its entry goes too. After any other error
    // the entry stays in the set, and the purge at the end of the run tries the file again.
    untrack_tool_media_path(path);
  } else {
    log.warn("failed to remove tool-media file", {{"path", text}, {"error", errno_text(error)}});
  }
}

// Empties the set and deletes its files while holding the mutex. It calls unlink_file directly
// because remove_tool_media_file would untrack the path and, if this set is the current one, take
// the same mutex again. Paths that fail to delete are not put back, so a second purge does not
// retry them.
void purge_path_set(TrackedPaths& set) {
  std::lock_guard lock(set.mutex);
  const std::set<std::string> paths = std::exchange(set.paths, {});
  for (const auto& path : paths) {
    if (!is_tool_media_path(path)) continue;
    const int error = unlink_file(path);
    if (error == 0) {
      log.debug("purged tracked tool-media file", {{"path", path}});
    } else if (error != ENOENT) {
      log.warn("failed to purge tracked tool-media file", {{"path", path}, {"error", errno_text(error)}});
    }
  }
}

size_t purge_expired_tool_media(std::chrono::duration<double> ttl) {
  const auto dir = tool_media_dir();
  if (!dir) return 0;
  std::error_code ec;
  fs::directory_iterator entries(*dir, ec);
  if (ec) {
    // A directory that does not exist yet only means that nothing was stored, so it gives 0
    // without a warning.
    if (ec != std::errc::no_such_file_or_directory) {
      log.warn("tool-media sweep: read_dir failed", {{"error", ec.message()}, {"dir", dir->string()}});
    }
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  for (const auto& entry : entries) {
    struct ::stat st {};
    // lstat looks at the entry itself, so links are skipped along with subdirectories and other
    // special files, whatever a link points to.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future, as after the clock was set back, gives no usable age, so the file is
    // kept. Otherwise the age must exceed the limit: with a ttl of 60 seconds, a file exactly 60
    // seconds old stays and one of 61 seconds goes.
    if (modified > now) continue;
    if (std::chrono::duration<double>(now - modified) <= ttl) continue;
    const int error = unlink_file(entry.path().string());
    if (error == 0) {
      ++removed;
      log.debug("tool-media TTL sweep removed file", {{"path", entry.path().string()}});
    } else if (error != ENOENT) {
      log.warn("tool-media TTL sweep failed to remove file",
               {{"path", entry.path().string()}, {"error", errno_text(error)}});
    }
  }
  if (removed != 0) log.debug("tool-media TTL sweep finished", {{"removed", removed}});
  return removed;
}

// Gives nothing, rather than an error, for a path outside the directory and for a missing, empty,
// oversized or unreadable file. The caller's fallback type is used only when the file name does
// not tell the type.
std::optional<ToolImagePart> load_image_part_from_path(std::string_view path, ImageType fallback) {
  if (!is_tool_media_path(path)) return std::nullopt;
  const std::string text(path);
  struct ::stat st {};
  if (::stat(text.c_str(), &st) != 0) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxImageBytes) {
    log.warn("skipping oversized tool image file", {{"path", text}, {"len", static_cast<uint64_t>(st.st_size)}});
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting if the path has become a pipe since the stat above; for
  // regular files it changes nothing.
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  base::UniqueFd owned(fd);
  auto bytes = base::read_all(fd);
  if (!bytes || bytes->empty()) return std::nullopt;
  ImageType type = fallback;
  if (const auto by_name = media::image_media_type_for_path(text)) {
    // The cast goes through the number, so the two enums must list their image types with the same
    // values. A type added to one needs the same place in the other.
    type = static_cast<ImageType>(static_cast<int>(*by_name));
  }
  return ToolImagePart{base::base64_encode(*bytes), text, type};
}

namespace {

// Values that are not strings, or are blank after trimming, are passed over, so one odd element
// does not spoil the rest of a list.
void take_path(const base::Json& candidate, std::vector<std::string>& out) {
  if (!candidate.is_string()) return;
  const std::string_view value = trimmed(candidate.get_ref<const std::string&>());
  if (!value.empty()) out.emplace_back(value);
}

void take_path_and_paths(const base::Json& object, std::vector<std::string>& out) {
  if (auto it = object.find("path"); it != object.end()) take_path(*it, out);
  if (auto it = object.find("paths"); it != object.end() && it->is_array()) {
    for (const auto& element : *it) take_path(element, out);
  }
}

}  // namespace

// Appends to out without clearing it, checking or removing duplicates; that is left to the caller.
// The search goes no deeper than the places named here: for example, a "parts" list inside
// "response" is not read.
void collect_paths_from_json(const base::Json& value, std::vector<std::string>& out) {
  if (!value.is_object()) return;
  take_path_and_paths(value, out);
  if (auto it = value.find("response"); it != value.end() && it->is_object()) take_path_and_paths(*it, out);
  if (auto it = value.find("parts"); it != value.end() && it->is_array()) {
    for (const auto& part : *it) {
      if (!part.is_object()) continue;
      if (auto p = part.find("path"); p != part.end()) take_path(*p, out);
    }
  }
}

std::vector<std::string> collect_tool_media_paths_from_output(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return {};
  std::optional<base::Json> value = parse_json(t);
  if (!value) {
    // A tool output may have prose after its JSON, which makes the full parse fail. The leading
    // object alone is then used, and text that does not start with one yields no paths.
    auto leading = parse::parse_leading_json_object(t);
    if (!leading) return {};
    value = std::move(leading->first);
  }
  std::vector<std::string> all;
  collect_paths_from_json(*value, all);
  std::vector<std::string> paths;
  for (auto& path : all) {
    if (is_tool_media_path(path)) paths.push_back(std::move(path));
  }
  // One file is often named twice, say at the top level and again in "parts". Sorting puts equal
  // paths next to each other, which unique needs to drop the repeats.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

void purge_tool_media_from_output(std::string_view text) {
  for (const auto& path : collect_tool_media_paths_from_output(text)) remove_tool_media_file(path);
}

namespace {

// Purges the run's set when the scope ends, also when the coroutine frame is
// destroyed before it finished (the run task aborted) or never started: it
// is a parameter of the frame, so it lives and dies with it.
class PurgeOnDrop {
 public:
  explicit PurgeOnDrop(Tracker tracker) : tracker_(std::move(tracker)) {}
  // The source is left with an empty tracker, so the temporaries destroyed on the way into the
  // coroutine frame do not purge. Only the guard that ends up holding the tracker does.
  PurgeOnDrop(PurgeOnDrop&& other) noexcept : tracker_(std::move(other.tracker_)) {}
  PurgeOnDrop& operator=(PurgeOnDrop&&) = delete;
  ~PurgeOnDrop() {
    if (tracker_) purge_path_set(*tracker_);
  }

 private:
  Tracker tracker_;
};

runtime::Task<void> scoped(PurgeOnDrop guard, runtime::Task<void> body) {
  (void)guard;
  co_await std::move(body);
}

}  // namespace

// An ordinary function, not a coroutine: the guard is built at the call and handed to the frame at
// once, so the purge does not depend on the task ever running.
runtime::Task<void> scope_tool_media(Tracker tracker, runtime::Task<void> body) {
  return scoped(PurgeOnDrop(std::move(tracker)), std::move(body));
}

namespace {

// A run's tracker, current for each step of the run's coroutines, around
// the context the executor carried before (the error tracker's hub).
class TrackerStep final : public runtime::StepContext {
 public:
  TrackerStep(Tracker tracker, std::shared_ptr<runtime::StepContext> inner)
      : tracker_(std::move(tracker)), inner_(std::move(inner)) {}
  // The binding lasts for one step only. A coroutine may resume on another thread, so the tracker
  // is set anew each time, and the thread gets its previous one back before unrelated work runs
  // there.
  void run_step(const Step& step) override {
    const TrackerBinding bind(tracker_);
    if (inner_) {
      inner_->run_step(step);
    } else {
      step();
    }
  }

 private:
  const Tracker tracker_;
  const std::shared_ptr<runtime::StepContext> inner_;
};

}  // namespace

// The executor's present step context is passed in as the inner one, so it still wraps each step,
// inside the tracker binding. Replacing it without this would lose what it provides.
runtime::Executor bind_tracker(const runtime::Executor& ex, Tracker tracker) {
  return runtime::bind_step_context(ex,
                                    std::make_shared<TrackerStep>(std::move(tracker), runtime::step_context_of(ex)));
}

}  // namespace agent::tool_media::store
