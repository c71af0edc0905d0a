// The skill catalog index (".nivra-catalog.jsonl" in the built-in skills
// directory: one JSON object a line with "path", "description", "version")
// and the keyword search of search_skills over it.
//
// The index is replaced whole by a rename, so a search sees the old or the
// new file, never part of one. Both functions are blocking (run the search
// on the blocking pool); safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/error.h"
#include "proto/workspace_manager.h"

namespace skills::search {

inline constexpr std::string_view kIndexFile = ".nivra-catalog.jsonl";
inline constexpr size_t kMaxHits = 15;
inline constexpr size_t kSnippetChars = 240;
inline constexpr size_t kRequiresChars = 500;

struct SkillHit {
  std::string path;
  std::string description;  // a display snippet
  int32_t score = 0;
  bool operator==(const SkillHit&) const = default;
};

// Writes the catalog's valid, distinct slugs in order, each description
// extended by the cached copy's "requires" note, to a temporary file of its
// own, then renames it over the index.
base::Result<void> write_catalog_index(const std::filesystem::path& index,
                                       const google::protobuf::RepeatedPtrField<proto::SkillCatalogEntry>& entries);

// The best matches (at most 15; limit 0 means 1), highest score first, then
// by path. A missing or unreadable index gives none.
std::vector<SkillHit> search_catalog_index(const std::filesystem::path& index, std::string_view query, uint64_t limit);

// The maximal runs of ASCII letters and digits, lower-cased.
std::vector<std::string> tokenize(std::string_view text);

// The description trimmed and, past 240 characters, cut at its last blank
// from the 120th on (else at 240) with "…".
std::string snippet(std::string_view description);

}  // namespace skills::search
