// Conversions from the workspace manager's answers to the in-memory session:
// stored message rows to session messages, and the session record with its
// rows to a session::Session. Used by the drain loop when it loads or extends
// a warm session and by the runner when it reloads messages.
//
// Pure transformations on the calling task; they never fail (unknown roles
// are skipped, unreadable usage counts as zero). Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/workspace_manager.h"
#include "session/session.h"

namespace runner {

// One SessionMessage per row with a known role, in the rows' order.
// Assistant rows lose their file-conflicts marker.
std::vector<session::SessionMessage> parse_manager_messages(const std::vector<proto::Message>& rows);
std::vector<session::SessionMessage> parse_manager_messages(
    const google::protobuf::RepeatedPtrField<proto::Message>& rows);

// The session's file-access text, trimmed: absent or empty gives none,
// exactly "write" Write, exactly "read_only" ReadOnly, anything else
// UploadsOnly.
std::optional<session::FileAccess> parse_file_access(const std::optional<std::string>& text);

// The session as the manager stores it: key, settings (blank texts become
// absent), usage, messages and the persisted summary.
session::Session session_from_manager(std::string_view session_id, const proto::Session& stored,
                                      const std::vector<proto::Message>& rows);
session::Session session_from_manager(std::string_view session_id, const proto::Session& stored,
                                      const google::protobuf::RepeatedPtrField<proto::Message>& rows);

}  // namespace runner
