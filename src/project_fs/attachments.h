// Chat attachments: the <<file:PATH>> tags of a message, which of them mark
// where an attachment goes (.nivra/attachments/...), and the safe, unique
// names of attachments without a tag. ProjectFs::hydrate_chat_attachments_into
// writes the files. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_fs/layout.h"

namespace project_fs::attachments {

inline constexpr std::string_view kAttachmentsDir = layout::kAttachmentsRelative;
// The longest file name most file systems take.
inline constexpr size_t kMaxFileNameBytes = 255;

// The distinct tag paths of a text, trimmed, "\" turned into "/", in order
// of first appearance; blank tags and those the scoping refuses are dropped.
std::vector<std::string> parse_file_refs(std::string_view text);
// The same tags as written, also those the scoping refuses (only blank ones
// are dropped), for a caller that must report a path it cannot use.
std::vector<std::string> file_ref_tags(std::string_view text);
bool is_chat_attachment_path(std::string_view path);
// Whether a component of `path` ("/" and "\\" both separate) is "..".
bool has_parent_component(std::string_view path);
// (attachment tags, other tags), each in input order. An attachment tag with
// a ".." component names no place for its attachment and is dropped from
// both: the next tag pairs with its media key, as if it had not been written.
std::pair<std::vector<std::string>, std::vector<std::string>> split_chat_attachment_refs(
    const std::vector<std::string>& refs);

// A safe, non-empty file name from the last part of `name`.
std::string sanitize_attachment_filename(std::string_view name);
// <root>/.nivra/scratch/<sanitised name>
std::filesystem::path session_scratch_root(const std::filesystem::path& root, std::string_view name);

// The attachment path for the media key at `index`: its tag when it has
// one, else a generated name from the key's last part, made unique against
// `taken` (lower-cased names), cut to 255 bytes on a character boundary
// keeping its extension. Adds a generated name to `taken`. The name depends
// only on the message, so a later run of it finds what an earlier one wrote.
std::string chat_attachment_dest_path(size_t index, std::string_view name, const std::vector<std::string>& refs,
                                      std::set<std::string>& taken);

}  // namespace project_fs::attachments
