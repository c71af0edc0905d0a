#include "runner/stored_session.h"

#include <filesystem>
#include <system_error>

#include "base/saturating.h"
#include "base/utf8.h"
#include "project_fs/file_conflicts.h"
#include "project_fs/session_gc.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::utils"};

template <class Rows>
std::vector<session::SessionMessage> parse_rows(const Rows& rows) {
  std::vector<session::SessionMessage> out;
  uint64_t incoming = 0;
  uint64_t skipped = 0;
  for (const proto::Message& row : rows) {
    ++incoming;
    const std::optional<session::MessageRole> role = session::parse_role(row.role());
    if (!role) {
      ++skipped;
      continue;
    }
    session::SessionMessage message;
    message.id = row.id();
    // The conflicts an assistant row lists are for the host; the model sees
    // the text only.
    message.content = *role == session::MessageRole::Assistant
                          ? project_fs::strip_file_conflicts_marker(row.content()).first
                          : row.content();
    message.created_at = row.has_created_at() ? row.created_at() : std::string();
    message.user_id = row.user_id();
    message.sent_at = row.sent_at();
    message.estimated_tokens = session::Session::estimate_tokens(message.content);
    message.role = *role;
    out.push_back(std::move(message));
  }
  log.debug("parsed manager messages into session history", {{"incoming_messages", incoming},
                                                             {"parsed_messages", static_cast<uint64_t>(out.size())},
                                                             {"skipped_unknown_roles", skipped}});
  return out;
}

// Trimmed, and absent when absent or blank.
std::optional<std::string> trimmed_or_absent(bool present, const std::string& value) {
  if (!present) return std::nullopt;
  const std::string_view trimmed = base::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

constexpr size_t kSummaryPreviewChars = 100;

std::string current_dir_text() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return base::make_valid_utf8(cwd.native());
}

session::Session build_session(std::string_view session_id, const proto::Session& stored,
                               std::vector<session::SessionMessage> messages) {
  session::Session s;
  s.key = stored.session_key().empty() ? std::string(session_id) : stored.session_key();
  for (const session::SessionMessage& m : messages) {
    s.total_estimated_tokens = base::saturating_add(s.total_estimated_tokens, m.estimated_tokens);
  }
  s.messages = std::move(messages);
  s.created_at = stored.created_at().empty() ? session::rfc3339_now(base::SystemClock::get()) : stored.created_at();
  s.last_active_at = stored.last_active_at().empty() ? s.created_at : stored.last_active_at();

  if (stored.has_project_id() && !base::trim(stored.project_id()).empty()) {
    s.project_id = stored.project_id();
  } else {
    s.project_id = project_fs::session_gc::parse_project_id_from_session_key(s.key);
  }
  if (stored.has_file_system_type()) s.file_system_type = stored.file_system_type();
  if (stored.has_reuse_git_session_id()) s.reuse_git_session_id = stored.reuse_git_session_id();
  s.session_kind = trimmed_or_absent(stored.has_session_kind(), stored.session_kind());
  s.client_kind = trimmed_or_absent(stored.has_client_kind(), stored.client_kind());
  s.file_access = parse_file_access(trimmed_or_absent(stored.has_file_access(), stored.file_access()));
  s.project_instructions = trimmed_or_absent(stored.has_project_instructions(), stored.project_instructions());
  s.project_name = trimmed_or_absent(stored.has_project_name(), stored.project_name());
  s.thread_id = trimmed_or_absent(stored.has_thread_id(), stored.thread_id());
  s.onboarding = stored.has_onboarding() && stored.onboarding();

  if (!stored.context_usage().empty()) {
    // Unreadable usage counts as none: the counts only feed the next total.
    if (auto usage = session::ContextUsage::from_json(stored.context_usage())) s.context_usage = *usage;
  }
  s.cwd = current_dir_text();

  const std::string id(session_id);
  bool has_summary = false;
  if (stored.has_summary()) {
    const std::string& summary = stored.summary();
    log.debug(
        "loading persisted summary into session",
        {{"session_id", id},
         {"summary_len", static_cast<uint64_t>(summary.size())},
         {"summary_preview", std::string(base::prefix_chars(base::make_valid_utf8(summary), kSummaryPreviewChars))}});
    has_summary = !base::trim(summary).empty();
    s.set_loaded_summary(summary);
  } else {
    log.debug("no persisted summary found in session proto", {{"session_id", id}});
  }
  log.debug("built session snapshot from workspace manager payload",
            {{"session_id", id},
             {"resolved_key", s.key},
             {"history_messages", static_cast<uint64_t>(s.messages.size())},
             {"total_estimated_tokens", s.total_estimated_tokens},
             {"has_summary", has_summary},
             {"project_id", s.project_id.value_or("")}});
  return s;
}

}  // namespace

std::optional<session::FileAccess> parse_file_access(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view mode = base::trim(*text);
  if (mode.empty()) return std::nullopt;
  if (mode == "write") return session::FileAccess::Write;
  if (mode == "read_only") return session::FileAccess::ReadOnly;
  return session::FileAccess::UploadsOnly;
}

std::vector<session::SessionMessage> parse_manager_messages(const std::vector<proto::Message>& rows) {
  return parse_rows(rows);
}

std::vector<session::SessionMessage> parse_manager_messages(
    const google::protobuf::RepeatedPtrField<proto::Message>& rows) {
  return parse_rows(rows);
}

session::Session session_from_manager(std::string_view session_id, const proto::Session& stored,
                                      const std::vector<proto::Message>& rows) {
  return build_session(session_id, stored, parse_rows(rows));
}

session::Session session_from_manager(std::string_view session_id, const proto::Session& stored,
                                      const google::protobuf::RepeatedPtrField<proto::Message>& rows) {
  return build_session(session_id, stored, parse_rows(rows));
}

}  // namespace runner
