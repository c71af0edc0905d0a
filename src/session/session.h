// session::Session: the in-memory conversation of one chat session — its
// messages, compaction summaries, the model transcript of the last run, the
// cumulative token usage and the settings the workspace manager stores with
// the session. The drain loop builds one from the manager's answers
// (runner/stored_session.h), keeps it warm between runs and lends it to each run.
//
// A session is owned by one task at a time and takes no locks of its own.
// Copies are deep except for `prefix_probe` and `cleared_tool_calls`, the
// request state of the session's runs, which a copy shares with the session
// it came from (both are guarded by their own mutex, safe from any thread);
// each run's model is handed these same two.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "llm/message.h"
#include "llm/prefix_probe.h"
#include "session/context_usage.h"

namespace session {

// Kind of a stored row; the values are the manager's role texts.
enum class MessageRole : uint8_t { User = 0, Assistant = 1, System = 2, Skill = 3, ToolCall = 4, ToolResult = 5 };

// "user", "assistant", "system", "skill", "tool_call", "tool_result".
std::string_view role_text(MessageRole role);
// The role of a manager role text, compared exactly (case and blanks matter).
std::optional<MessageRole> parse_role(std::string_view text);

struct SessionMessage {
  std::string id;          // the manager's id, or a new UUID for rows added in memory
  std::string content;     // for tool rows, the JSON of the persisted call or result
  std::string created_at;  // RFC 3339; empty when the manager sent none
  std::string user_id;     // empty for rows the agent produces
  std::string sent_at;     // the manager's sent_at; empty for rows added in memory
  uint64_t estimated_tokens = 0;
  MessageRole role = MessageRole::User;

  bool operator==(const SessionMessage&) const = default;
};

struct Compaction {
  uint64_t extent = 0;     // 0 for a summary loaded from the manager
  std::string summary;     // trimmed, never empty
  std::string created_at;  // RFC 3339, when it was installed

  bool operator==(const Compaction&) const = default;
};

// The model messages of the last finished run, reusable by the next run's
// history while the session row at position `message_count` (from 1) still
// has the id `last_message_id`.
struct ModelTranscript {
  std::vector<llm::Message> messages;
  std::string last_message_id;
  uint64_t message_count = 0;
};

// The file-access mode of a session's runs.
enum class FileAccess { Write, ReadOnly, UploadsOnly };

// A value behind its own mutex, shared by reference between session copies.
template <class T>
class Guarded {
 public:
  // Runs `fn(value)` under the lock; keep it short and never wait inside.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  std::mutex mu_;
  T value_{};
};

class Session {
 public:
  Session() = default;

  // Appends a row with a fresh UUID, `clock`'s time as created_at and the
  // content's token count; updates the running total and last_active_at.
  void add_message(MessageRole role, std::string content, std::string user_id,
                   const base::Clock& clock = base::SystemClock::get());

  // o200k_base token count of the text; 0 for an empty text.
  static uint64_t estimate_tokens(std::string_view text);

  // The summary of the last compaction, if any.
  std::optional<std::string> compacted_context() const;

  // A copy without the rows whose id is `message_id` (all of them), with the
  // running total recounted from the remaining rows. An empty or unknown id
  // gives a plain copy.
  Session for_model_history(std::string_view message_id) const;

  // Installs a persisted summary (trimmed; blank ones are ignored).
  void set_loaded_summary(std::string_view text, const base::Clock& clock = base::SystemClock::get());

  // Keeps the run's model messages for the next run; a session without rows
  // keeps no transcript.
  void set_model_transcript(std::vector<llm::Message> messages);

  std::string key;
  std::vector<SessionMessage> messages;
  std::vector<Compaction> compactions;
  std::string created_at;
  std::string last_active_at;
  std::string cwd;
  std::optional<std::string> project_id;
  std::optional<std::string> file_system_type;
  std::optional<std::string> reuse_git_session_id;
  std::optional<std::string> session_kind;
  std::optional<std::string> client_kind;
  std::optional<FileAccess> file_access;  // none: no restriction
  std::optional<std::string> project_instructions;
  std::optional<std::string> project_name;
  bool onboarding = false;
  std::optional<std::string> thread_id;
  std::optional<ModelTranscript> model_transcript;
  // The fingerprints of the last model request, across runs.
  llm::PrefixProbe prefix_probe;
  // Ids of the tool calls whose results the requests and the history have
  // cleared: once cleared, cleared in every later request.
  llm::ClearedToolCalls cleared_tool_calls;
  std::map<std::string, std::string, std::less<>> person_tokens;  // sender user id -> placeholder token
  ContextUsage context_usage;
  uint64_t total_estimated_tokens = 0;
  uint64_t clear_budget = 0;  // the model's context window; 0 leaves tool results uncleared
  std::optional<uint64_t> overhead_tokens;
};

// RFC 3339 in UTC with a "+00:00" offset and only as many fractional digits
// (none, 3, 6 or 9) as the instant needs.
std::string rfc3339_now(const base::Clock& clock);
std::string format_rfc3339(base::WallTime t);

}  // namespace session
