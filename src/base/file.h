// Whole-file writes that are never seen half-done, and path-segment checks.
//
// atomic_write writes to a temporary name in the target's directory, syncs,
// then renames over the target. Safe from any thread; blocking (call it on the
// blocking pool from async code).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

Result<void> atomic_write(const std::filesystem::path& target, std::string_view contents);

// The name under which a file called `name` is written before it is renamed
// into place: ".<name>.nivra-tmp-<uuid>". Project synchronisation skips every
// name is_temporary_sibling accepts, so a write cut short (kill -9) never
// reaches main or the store.
std::string temporary_sibling_name(std::string_view name);
// ".<name>.nivra-tmp" or ".<name>.nivra-tmp-<suffix>" with a non-empty name.
bool is_temporary_sibling(std::string_view name);

Result<std::string> read_file(const std::filesystem::path& path);

// Whether `id` may be used as one plain path segment: non-empty, no '/', '\\',
// NUL or control bytes, and no leading '.' (so never ".", "..", ".nivra" or
// ".git"). Callers that trim an id check the trimmed text.
bool is_plain_segment(std::string_view id);

// Whether `target` lies strictly below `root` after lexical normalisation.
bool is_strictly_below(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace base
