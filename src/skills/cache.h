// The catalog skill cache: one directory per catalog skill (root/category/
// name) with the version sidecar ".nivra-version", made present and fresh
// by `ensure_skill` through the manager's DownloadSkill.
//
// The cache touches only directories it made (the sidecar marks them): a
// slug that would land inside a skill directory it does not own is refused,
// and a directory without a sidecar is never replaced. A download is
// extracted into a temporary sibling, checked, and swapped into place in one
// rename, so readers never see a half-written copy and a failed download
// keeps the copy there was. Downloads of one skill are serialised by a
// per-skill lock; ensure_skill runs on the loop, extraction on the blocking
// pool. The readers are blocking and safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manager/client.h"
#include "runtime/task.h"

namespace skills::cache {

inline constexpr std::string_view kVersionSidecar = ".nivra-version";

// The body after the front matter, trimmed; none when the file cannot be read
// as UTF-8 text, has no front matter, or the body is blank.
std::optional<std::string> skill_body_from_file(const std::filesystem::path& path);

// The trimmed ".nivra-version" of a cached skill directory; empty when unreadable.
std::string read_cached_version(const std::filesystem::path& directory);
// Writes the version as is; context "write .nivra-version sidecar".
base::Result<void> write_cached_version(const std::filesystem::path& directory, std::string_view version);

// A valid SKILL.md and, when `version` is not empty, that sidecar version.
bool cache_fresh(const std::filesystem::path& directory, std::string_view version);

// Refuses a slug whose category directory is itself a skill the cache does
// not manage (a built-in skill's subfolder).
base::Result<void> check_catalog_place(const std::filesystem::path& root, std::string_view skill_path);

// Makes root/skill_path a fresh copy of the catalog skill for `version`
// (empty: any valid copy), downloading it when needed.
runtime::Task<base::Result<void>> ensure_skill(std::string skill_path, std::filesystem::path root, std::string version,
                                               manager::client::WorkspaceManagerClient client);

// The steps of ensure_skill after the download, blocking: extract `zip` into
// a temporary sibling of root/skill_path, write the sidecar, check SKILL.md,
// swap it into place. Exposed for the tests and the benchmark.
base::Result<void> install_downloaded(const std::filesystem::path& root, std::string_view skill_path,
                                      std::string_view zip, std::string_view version);

}  // namespace skills::cache
