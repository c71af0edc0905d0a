/*
 * Keeps one JSON record per session on disk and reads, rewrites, lists or removes it. The
 * operations that take a session id pass it through check_session_id, get their path from
 * checkpoint_path and only then touch the file system. A write stamps a copy of the record,
 * serializes it and replaces the file; a load reads the whole file and hands the text to
 * parse_checkpoint. mark_persisted_at is a load followed by a write, and the listing uses the same
 * reader and parser but skips files that fail. The files are the only state, so nothing has to be
 * opened or initialized first.
 */
#include "agent/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "project_fs/layout.h"
#include "project_fs/workspace_root.h"
#include "telemetry/log.h"

namespace agent::checkpoint {
namespace fs = std::filesystem;

namespace {

const telemetry::Logger log{"agent::checkpoint"};

// The number follows the message so that a log line identifies the errno exactly: ENOENT gives "No
// such file or directory (os error 2)" on Linux.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Session ids name files, so anything that could leave the directory or
// hide the file from the listing is refused up front.
base::Result<void> check_session_id(std::string_view session_id) {
  if (base::is_plain_segment(session_id)) return {};
  return base::fail("invalid pause checkpoint session id: must be a plain file name");
}

fs::path state_dir(const fs::path& root) { return project_fs::layout::agent_state_dir(root); }

// Keeps the bare errno, because load_checkpoint_at must tell ENOENT from other failures before any
// message is built.
struct ReadFailure {
  int err;
};

// The whole file, or the errno of the failed open or read (EISDIR for a
// directory named like a checkpoint).
std::expected<std::string, ReadFailure> read_whole_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts meanwhile. Opening a
  // directory read-only succeeds on Linux, so EISDIR comes from the first read, not from here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{errno});
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Only a zero count means end of file; a read may return less than the buffer holds, so a
    // short one does not end the loop.
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it got any data; it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{err});
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

base::Error read_error(const fs::path& path, int err) {
  return base::Error(os_error_text(err)).context("read pause checkpoint '" + path.string() + "'");
}

// Times before the epoch become 0. Without the clamp, -10 seconds would turn into a huge number in
// the unsigned cast.
uint64_t unix_seconds(base::WallTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// An absent key and a value of the wrong kind get different messages, both naming the key; a null
// value counts as the wrong kind.
base::Result<std::string> required_string(const base::Json& obj, const char* key) {
  if (!obj.contains(key)) return base::fail(std::string("missing field '") + key + "'");
  if (auto v = base::get_string(obj, key)) return *v;
  return base::fail(std::string("field '") + key + "' is not a string");
}

// Only absence is forgiven and gives an empty string; a key that is present must still hold a
// string.
base::Result<std::string> optional_string(const base::Json& obj, const char* key) {
  if (!obj.contains(key)) return std::string();
  return required_string(obj, key);
}

}  // namespace

// Appends ".json" to the id rather than replacing an extension, so the id "a.b" gives "a.b.json".
fs::path checkpoint_path(const fs::path& root, std::string_view session_id) {
  return state_dir(root) / (std::string(session_id) + ".json");
}

// The order of these assignments is the order of the keys in the file, and the test compares that
// text byte for byte.
std::string serialize_checkpoint(const PauseCheckpoint& c) {
  base::Json obj = base::Json::object();
  obj["session_id"] = c.session_id;
  obj["assistant_message_id"] = c.assistant_message_id;
  obj["user_message_id"] = c.user_message_id;
  obj["tool_call_id"] = c.tool_call_id;
  obj["kind"] = c.kind;
  obj["partial_text"] = c.partial_text;
  obj["updated_at"] = c.updated_at;
  obj["persisted"] = c.persisted;
  return base::to_pretty(obj);
}

base::Result<PauseCheckpoint> parse_checkpoint(std::string_view text) {
  // Unknown keys are ignored, even twice; a known key twice is refused.
  TRY_ASSIGN(const base::Json obj,
             base::parse_strict_known(text, {"session_id", "assistant_message_id", "user_message_id", "tool_call_id",
                                             "kind", "partial_text", "updated_at", "persisted"}));
  // "[]" is valid JSON and gets past the parser, so the kind is checked before any key is looked
  // up.
  if (!obj.is_object()) return base::fail("pause checkpoint is not a JSON object");

  PauseCheckpoint c;
  // Pairs each string key with the member it fills. A new string field needs a row here, its key
  // in the list above and a line in serialize_checkpoint.
  struct StringField {
    const char* key;
    std::string PauseCheckpoint::*member;
    bool required;
  };
  static constexpr StringField kStrings[] = {
      {"session_id", &PauseCheckpoint::session_id, true},
      {"assistant_message_id", &PauseCheckpoint::assistant_message_id, true},
      {"user_message_id", &PauseCheckpoint::user_message_id, false},
      {"tool_call_id", &PauseCheckpoint::tool_call_id, true},
      {"kind", &PauseCheckpoint::kind, true},
      {"partial_text", &PauseCheckpoint::partial_text, false},
  };
  for (const auto& field : kStrings) {
    // The first bad field ends the parse, so the error names the earliest one in table order.
    TRY_ASSIGN(auto value, field.required ? required_string(obj, field.key) : optional_string(obj, field.key));
    c.*field.member = std::move(value);
  }

  if (!obj.contains("updated_at")) return base::fail("missing field 'updated_at'");
  // Negative numbers, fractions and quoted numbers are refused here, not converted.
  auto updated = base::get_uint(obj, "updated_at");
  if (!updated) return base::fail("field 'updated_at' is not an unsigned integer");
  c.updated_at = *updated;

  // When the key is absent, the member keeps its default of false.
  if (obj.contains("persisted")) {
    auto persisted = base::get_bool(obj, "persisted");
    if (!persisted) return base::fail("field 'persisted' is not a boolean");
    c.persisted = *persisted;
  }
  return c;
}

base::Result<fs::path> write_checkpoint_at(const fs::path& root, const PauseCheckpoint& checkpoint,
                                           const base::Clock& clock) {
  // Checked before the directory is made, so a refused id leaves nothing behind on disk.
  TRY(check_session_id(checkpoint.session_id));
  const fs::path dir = state_dir(root);
  std::error_code ec;
  // Succeeds when the directory already exists; with the error code argument a failure is reported
  // in ec, not thrown.
  fs::create_directories(dir, ec);
  if (ec) {
    return base::fail(base::Error(ec.message()).context("create pause checkpoint directory '" + dir.string() + "'"));
  }
  const fs::path path = checkpoint_path(root, checkpoint.session_id);

  PauseCheckpoint stamped = checkpoint;
  stamped.updated_at = unix_seconds(clock.wall_now());
  TRY(base::atomic_write(path, serialize_checkpoint(stamped)));
  log.debug("wrote pause checkpoint",
            {{"path", path.string()}, {"session_id", stamped.session_id}, {"tool_call_id", stamped.tool_call_id}});
  return path;
}

base::Result<fs::path> write_checkpoint(const PauseCheckpoint& checkpoint) {
  return write_checkpoint_at(project_fs::default_workspace_root(), checkpoint);
}

base::Result<std::optional<PauseCheckpoint>> load_checkpoint_at(const fs::path& root, std::string_view session_id) {
  TRY(check_session_id(session_id));
  const fs::path path = checkpoint_path(root, session_id);
  auto text = read_whole_file(path);
  if (!text) {
    // Only a missing file means "no checkpoint"; a permission error or a directory of that name is
    // an error.
    if (text.error().err == ENOENT) return std::optional<PauseCheckpoint>();
    return base::fail(read_error(path, text.error().err));
  }
  TRY_ASSIGN(PauseCheckpoint parsed, parse_checkpoint(*text), "invalid pause checkpoint '" + path.string() + "'");
  return std::optional<PauseCheckpoint>(std::move(parsed));
}

base::Result<void> mark_persisted_at(const fs::path& root, std::string_view session_id, const base::Clock& clock) {
  TRY_ASSIGN(auto loaded, load_checkpoint_at(root, session_id));
  if (!loaded) return {};
  // The write stamps the record again, so updated_at moves to the time of the marking.
  PauseCheckpoint updated = std::move(*loaded);
  updated.persisted = true;
  TRY(write_checkpoint_at(root, updated, clock));
  return {};
}

base::Result<void> clear_checkpoint_at(const fs::path& root, std::string_view session_id) {
  TRY(check_session_id(session_id));
  const fs::path path = checkpoint_path(root, session_id);
  // Removes without asking first whether the file exists; ENOENT from unlink is the answer to that
  // question, and it returns before the log line.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::Error(os_error_text(errno)).context("remove pause checkpoint '" + path.string() + "'"));
  }
  log.debug("cleared pause checkpoint", {{"path", path.string()}, {"session_id", std::string(session_id)}});
  return {};
}

base::Result<void> clear_checkpoint(std::string_view session_id) {
  return clear_checkpoint_at(project_fs::default_workspace_root(), session_id);
}

base::Result<std::vector<PauseCheckpoint>> list_checkpoints_at(const fs::path& root) {
  const fs::path dir = state_dir(root);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<PauseCheckpoint>();
    return base::fail(base::Error(ec.message()).context("list pause checkpoints in '" + dir.string() + "'"));
  }

  std::vector<PauseCheckpoint> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Only "<name>.json": the writer's temporary files and dot-files stay out.
    if (path.filename().extension() != ".json") continue;
    auto text = read_whole_file(path);
    if (!text) {
      log.warn("failed to read pause checkpoint",
               {{"path", path.string()}, {"error", os_error_text(text.error().err)}});
      continue;
    }
    auto parsed = parse_checkpoint(*text);
    if (!parsed) {
      log.warn("skipping invalid pause checkpoint", {{"path", path.string()}, {"error", parsed.error().to_string()}});
      continue;
    }
    found.push_back(std::move(*parsed));
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish with ec
  // set. Without this check a partial list would pass for a complete one.
  if (ec) return base::fail(base::Error(ec.message()).context("list pause checkpoints in '" + dir.string() + "'"));

  // Directory order is unspecified, hence the sort. The id comes from the record, not the file
  // name, so two files can hold the same id; those keep the order in which they were read.
  std::stable_sort(found.begin(), found.end(),
                   [](const PauseCheckpoint& a, const PauseCheckpoint& b) { return a.session_id < b.session_id; });
  return found;
}

}  // namespace agent::checkpoint
