/*
 * Finds the file tags in a message and works out where its attachments go. for_each_tag does the
 * scanning for parse_file_refs, which filters by scoping, and for file_ref_tags, which does not;
 * split_chat_attachment_refs then separates attachment tags from the rest.
 * chat_attachment_dest_path uses the tag at an index or builds a name with
 * sanitize_attachment_filename and fit_name. Generated names are recorded in the caller's set, so
 * the keys of one message must share that set and come in the same order to get the same names
 * again.
 */
#include "project_fs/attachments.h"

#include <algorithm>

#include "base/utf8.h"
#include "project_fs/layout.h"
#include "project_fs/scoping.h"

namespace project_fs::attachments {

namespace {
std::string backslashes_to_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Whitespace, control characters and punctuation that Windows forbids in file names. Slashes need
// no entry, because the caller has already cut the name after the last one.
bool is_unsafe(char32_t cp) {
  return base::is_whitespace(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == ':' ||
         cp == '<' || cp == '>' || cp == '?' || cp == '|';
}

// stem + tail within the byte limit: the stem is cut on a character
// boundary, the tail (counter and extension) kept whole. An extension too
// long to keep is cut down with the stem.
std::string fit_name(const std::string& stem, const std::string& suffix, std::string ext) {
  // The cap of 127 bytes keeps extension and counter together below 255, so the subtraction below
  // cannot wrap around.
  if (ext.size() > kMaxFileNameBytes / 2) ext = std::string(base::truncate_utf8(ext, kMaxFileNameBytes / 2));
  const std::string tail = suffix + ext;
  if (stem.size() + tail.size() <= kMaxFileNameBytes) return stem + tail;
  return std::string(base::truncate_utf8(stem, kMaxFileNameBytes - tail.size())) + tail;
}
}  // namespace

namespace {
// Each non-blank tag path of a text, trimmed, left to right; `add` decides
// what to keep.
template <class Add>
void for_each_tag(std::string_view text, Add add) {
  static constexpr std::string_view kOpen = "<<file:";
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    const size_t start = pos + kOpen.size();
    const size_t close = text.find('>', start);
    if (close == std::string_view::npos) break;
    if (close == start || close + 1 >= text.size() || text[close + 1] != '>') {
      ++pos;
      continue;
    }
    pos = close + 2;
    const std::string_view trimmed = base::trim(text.substr(start, close - start));
    if (!trimmed.empty()) add(trimmed);
  }
}

// Callers turn the slashes first, so a\b and a/b count as one path.
void keep_distinct(std::vector<std::string>& out, std::string ref) {
  if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
}
}  // namespace

std::vector<std::string> parse_file_refs(std::string_view text) {
  std::vector<std::string> out;
  for_each_tag(text, [&out](std::string_view trimmed) {
    // The fixed root only serves to ask whether scoping accepts the path. The normalised result is
    // dropped, and the path is kept as written apart from its slashes.
    if (!scoping::normalize_scoped_path("/session-root", trimmed)) return;
    keep_distinct(out, backslashes_to_slashes(trimmed));
  });
  return out;
}

std::vector<std::string> file_ref_tags(std::string_view text) {
  std::vector<std::string> out;
  for_each_tag(text, [&out](std::string_view trimmed) { keep_distinct(out, backslashes_to_slashes(trimmed)); });
  return out;
}

// A test of the text's prefix after any leading "./"; ".." is not resolved, so
// .nivra/attachments/../x still counts. split_chat_attachment_refs therefore checks for parent
// components separately.
bool is_chat_attachment_path(std::string_view path) {
  std::string p = backslashes_to_slashes(path);
  std::string_view rest = p;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return rest.starts_with(kAttachmentsDir);
}

bool has_parent_component(std::string_view path) {
  size_t start = 0;
  // Whole components are compared, so "..b" passes. The last piece ends at path.size() and sets
  // start one beyond it, which ends the loop.
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_chat_attachment_refs(
    const std::vector<std::string>& refs) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& r : refs) {
    if (!is_chat_attachment_path(r)) {
      out.second.push_back(r);
    } else if (!has_parent_component(r)) {
      out.first.push_back(r);
    }
  }
  return out;
}

std::string sanitize_attachment_filename(std::string_view name) {
  const std::string slashed = backslashes_to_slashes(name);
  std::string_view last = slashed;
  if (const size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  last = base::trim(last);
  std::string cleaned;
  bool in_run = false;
  size_t pos = 0;
  while (pos < last.size()) {
    const size_t at = pos;
    const char32_t cp = base::decode_utf8(last, pos);
    if (is_unsafe(cp)) {
      // A run of unsafe characters gives a single underscore, so two spaces become one "_".
      if (!in_run) cleaned += '_';
      in_run = true;
      continue;
    }
    in_run = false;
    cleaned.append(last.substr(at, pos - at));
  }
  // Trimming both ends rules out hidden names, "." and "..": ".env" becomes "env", and "..."
  // becomes empty and then "file".
  size_t b = 0;
  size_t e = cleaned.size();
  while (b < e && (cleaned[b] == '_' || cleaned[b] == '.')) ++b;
  while (e > b && (cleaned[e - 1] == '_' || cleaned[e - 1] == '.')) --e;
  cleaned = cleaned.substr(b, e - b);
  return cleaned.empty() ? "file" : cleaned;
}

std::filesystem::path session_scratch_root(const std::filesystem::path& root, std::string_view name) {
  // The sanitised name is a single component without slashes, so the result is a direct child of
  // the scratch directory.
  return layout::scratch_dir(root) / sanitize_attachment_filename(name);
}

std::string chat_attachment_dest_path(size_t index, std::string_view name, const std::vector<std::string>& refs,
                                      std::set<std::string>& taken) {
  // A tagged path is returned as written and not added to taken. The caller must put its
  // lower-cased name there beforehand if generated names are to avoid it.
  if (index < refs.size() && is_chat_attachment_path(refs[index])) return refs[index];
  const std::string base_name = sanitize_attachment_filename(name);
  // The sanitised name never starts with a dot, so the stem is not empty. Only the last extension
  // is split off: a.tar.gz gives a.tar and .gz.
  const size_t dot = base_name.rfind('.');
  const std::string stem = dot == std::string::npos ? base_name : base_name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base_name.substr(dot);
  std::string candidate = fit_name(stem, "", ext);
  auto in_use = [&](const std::string& c) { return taken.contains(base::to_lower_ascii(c)); };
  // Names are compared in lower case because some file systems treat Report.pdf and report.pdf as
  // one file. Each try cuts the stem anew, so a longer counter takes its room from the stem and
  // not from the extension.
  for (int n = 2; in_use(candidate); ++n) candidate = fit_name(stem, "-" + std::to_string(n), ext);
  taken.insert(base::to_lower_ascii(candidate));
  return std::string(kAttachmentsDir) + candidate;
}

}  // namespace project_fs::attachments
