/*
 * Writes the skill catalog as one JSON object a line and answers keyword queries by scanning that
 * file. The writer cleans and filters the entries, adds a requirement note read from each skill's
 * directory beside the index, and replaces the index in one step. The search parses line by line,
 * skips what it cannot use, scores path and description against the query and holds the best hits
 * in a bounded heap until the final sort. The file is the only state the two share, and both put
 * paths through the same validity check.
 */
#include "skills/search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <queue>
#include <set>
#include <system_error>

#include "base/beneath.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/write_file.h"
#include "skills/refs.h"
#include "skills/render.h"

namespace skills::search {
namespace {

namespace fs = std::filesystem;

// Compared with tokens from tokenize, so an entry must be a lower-case run of ASCII letters or
// digits to match. Only the scoring by word drops them: the query "use" still earns the path score
// where a path contains "use".
constexpr std::string_view kStopWords[] = {"a",   "an",    "the",  "for",  "to",    "of",   "and",  "or",
                                           "in",  "on",    "with", "how",  "do",    "i",    "my",   "we",
                                           "you", "your",  "is",   "are",  "be",    "this", "that", "it",
                                           "use", "using", "help", "want", "needs", "need", "me",   "please"};

// Bytes of a multi-byte UTF-8 character fail every range here, so tokenize treats them as
// separators, whatever the locale.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Empty both when the directory gives no front matter and when its compatibility text is blank;
// the writer then adds nothing. Trimming comes before the limit, so outer blanks do not use up
// characters.
std::string requires_note(const fs::path& directory) {
  auto front = render::directory_frontmatter(directory);
  if (!front) return "";
  return std::string(base::prefix_chars(base::trim(front->compatibility), kRequiresChars));
}

struct Entry {
  std::string path;
  std::string description;
};

// Takes an object with named fields or an array in the order path, description, version. The
// version must be a string when present but is not kept, since no score or hit uses it.
std::optional<Entry> read_entry(std::string_view line) {
  auto json = base::parse_strict_known(line, {"path", "description", "version"});
  if (!json) return std::nullopt;
  Entry out;
  auto text = [](const base::Json& v, std::string& into) {
    if (!v.is_string()) return false;
    into = v.get<std::string>();
    return true;
  };
  std::string version;
  if (json->is_array()) {
    // One to three elements are accepted: ["a/b"] gives a path with an empty description, while []
    // lacks the required path.
    if (json->empty() || json->size() > 3) return std::nullopt;
    if (!text((*json)[0], out.path)) return std::nullopt;
    if (json->size() > 1 && !text((*json)[1], out.description)) return std::nullopt;
    if (json->size() > 2 && !text((*json)[2], version)) return std::nullopt;
    return out;
  }
  if (!json->is_object()) return std::nullopt;
  auto path = json->find("path");
  if (path == json->end() || !text(*path, out.path)) return std::nullopt;
  // A missing description or version is fine, but one of the wrong type rejects the whole line, as
  // with "description":5.
  if (auto d = json->find("description"); d != json->end() && !text(*d, out.description)) return std::nullopt;
  if (auto v = json->find("version"); v != json->end() && !text(*v, version)) return std::nullopt;
  return out;
}

// The weakest kept hit comes first: the lowest score, then the greatest path.
struct Weaker {
  // The order looks reversed because priority_queue keeps at its top the element that sorts last.
  // Of a hit with score 20 and two with score 5, at t/b and t/d, the top is t/d, the first to be
  // evicted.
  bool operator()(const SkillHit& a, const SkillHit& b) const {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  }
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next run is
      // built in it.
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string snippet(std::string_view description) {
  const std::string_view text = base::trim(description);
  const std::string_view head = base::prefix_chars(text, kSnippetChars);
  // The head is a prefix of the text, so equal byte sizes mean nothing was cut and no ellipsis is
  // due.
  if (head.size() == text.size()) return std::string(text);
  // The last ASCII blank among the first 240 characters, by character position.
  size_t chars = 0;
  size_t cut = std::string_view::npos;
  for (size_t i = 0; i < head.size(); ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    // Continuation bytes (10xxxxxx) are skipped, so chars counts characters while i remains a byte
    // offset that substr can use.
    if ((byte & 0xC0) == 0x80) continue;
    // Later blanks overwrite earlier ones. A blank at position 200 becomes the cut; one at
    // position 50 is below 120 and would leave too short a snippet, so without another the head
    // stays whole.
    if (is_ascii_space(head[i]) && chars >= kSnippetChars / 2) cut = i;
    ++chars;
  }
  std::string out(cut == std::string_view::npos ? head : head.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

base::Result<void> write_catalog_index(const fs::path& index,
                                       const google::protobuf::RepeatedPtrField<proto::SkillCatalogEntry>& entries) {
  const fs::path dir = index.parent_path();
  // A bare file name has an empty parent, which cannot be created; the current directory is opened
  // for it further down.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::Error(ec.message()).context("create " + base::make_valid_utf8(dir.native())));
  }
  std::string text;
  std::set<std::string, std::less<>> written;
  for (const proto::SkillCatalogEntry& entry : entries) {
    const std::string slug(base::trim(entry.path()));
    // The insert comes last, so only valid slugs enter the set, and the first entry of a repeated
    // slug wins.
    if (slug.empty() || !refs::is_valid_skill_path(slug) || !written.insert(slug).second) continue;
    std::string description(base::trim(entry.description()));
    // The slug becomes part of a file path here, so this must stay after the validity check.
    const std::string note = requires_note(dir / slug);
    // A note the description already contains is not repeated: "Needs python3 here" stays as it is
    // for the note "python3".
    if (!note.empty() && description.find(note) == std::string::npos) {
      description = description.empty() ? "(requires: " + note + ")" : description + " (requires: " + note + ")";
    }
    base::Json line = base::Json::object();
    line["path"] = slug;
    line["description"] = description;
    line["version"] = entry.version();
    text += base::to_compact(line);
    text += '\n';
  }
  // Runs of several sessions refresh the index at the same time: each
  // writes a temporary name of its own and renames it over the index.
  const base::UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    return base::fail(base::Error(std::strerror(errno)).context("open catalog index for writing"));
  }
  auto wrote = base::write_file_at(dir_fd.get(), index.filename().native(), text, base::WriteAt{.create_mode = 0666});
  if (wrote) return {};
  // The general text stands for a failure in any step other than creating the temporary file or
  // renaming it.
  std::string what = "write catalog index";
  if (wrote.error().step == base::WriteAtFailure::Step::kCreate) what = "open catalog index for writing";
  if (wrote.error().step == base::WriteAtFailure::Step::kRename) what = "rename catalog index into place";
  return base::fail(base::Error(wrote.error().error.message()).context(std::move(what)));
}

std::vector<SkillHit> search_catalog_index(const fs::path& index, std::string_view query, uint64_t limit) {
  const std::string_view trimmed = base::trim(query);
  if (trimmed.empty()) return {};
  const std::string lowered = base::to_lower_ascii(trimmed);
  // The clamp precedes the cast, so a large limit cannot be narrowed: 0 gives 1, 8 gives 8 and 100
  // gives 15. As k is at least 1, kept.top() below is reached only with a hit in the heap.
  const size_t k = limit == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(limit, kMaxHits));
  std::vector<std::string> words = tokenize(lowered);
  std::erase_if(words, [](const std::string& w) {
    return std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords);
  });

  std::ifstream in(index, std::ios::binary);
  if (!in) return {};
  std::priority_queue<SkillHit, std::vector<SkillHit>, Weaker> kept;
  std::string line;
  // getline stops at the end or at the first read failure, either of which ends the scan.
  while (std::getline(in, line)) {
    if (!base::is_valid_utf8(line)) continue;
    const std::string_view text = base::trim(line);
    if (text.empty()) continue;
    auto entry = read_entry(text);
    if (!entry || !refs::is_valid_skill_path(entry->path)) continue;
    const std::string path = base::to_lower_ascii(entry->path);
    // Plain ASCII, the common case, needs no Unicode case mapping.
    const bool ascii = std::all_of(entry->description.begin(), entry->description.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string description =
        ascii ? base::to_lower_ascii(entry->description) : base::to_lower(entry->description);
    // For the query "marketing/seo", the path marketing/seo with the description "SEO audits for
    // marketing teams" gets 100 for equality, 50 for containment, 2 x 20 for path words and 2 x 5
    // for description words, 200 in all.
    int32_t score = 0;
    if (path == lowered) score += 100;
    // Shorter queries would match inside unrelated words, as "ad" does in "google-ads".
    if (lowered.size() >= 3 && path.find(lowered) != std::string::npos) score += 50;
    if (!words.empty()) {
      const std::vector<std::string> path_words = tokenize(path);
      for (const std::string& word : words) {
        // A path word must match whole, while the description matches on any substring: "ad" gets
        // 20 from "ops/ad-hoc" but only 5 from "Write Google ADS copy".
        if (std::find(path_words.begin(), path_words.end(), word) != path_words.end()) score += 20;
        if (description.find(word) != std::string::npos) score += 5;
      }
    }
    if (score <= 0) continue;
    if (kept.size() < k) {
      kept.push(SkillHit{std::move(entry->path), snippet(entry->description), score});
    } else if (score > kept.top().score) {
      kept.pop();
      kept.push(SkillHit{std::move(entry->path), snippet(entry->description), score});
    }
  }
  std::vector<SkillHit> hits;
  hits.reserve(kept.size());
  while (!kept.empty()) {
    hits.push_back(kept.top());
    kept.pop();
  }
  // The heap empties weakest first; this puts the best hit first, with ties in path order.
  std::sort(hits.begin(), hits.end(), [](const SkillHit& a, const SkillHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  return hits;
}

}  // namespace skills::search
