/*
 * Turns SKILL.md files into checked skill records, and their front matter into typed JSON.
 * `load_skills` lists and sorts each directory and passes every candidate to `parse_skill_file`,
 * which reads the text, has `parse_skill_markdown` check the fields, and then compares the name
 * with the directory's. The record and the JSON are built by separate walks over the YAML, but
 * both start from `single_document` and rely on `check_keys`. Exceptions of the YAML library are
 * caught here and become error results. A bad skill or an unreadable directory is logged and
 * skipped, so the rest still load.
 */
#include "skills/skill_file.h"

#include <dirent.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/utf8.h"
#include "telemetry/log.h"

namespace skills {
namespace {

namespace fs = std::filesystem;

const telemetry::Logger log{"agent::skills::file"};

// Outside documents nest no deeper than this, and aliases may not make one
// document expand past this many nodes.
constexpr int kMaxDepth = 64;
// Counts visits rather than distinct nodes: a list of ten aliases to a list of ten, five levels
// deep, comes to 111,111 visits and is refused.
constexpr size_t kMaxNodes = 100'000;

constexpr std::string_view kStringOrSequence = "a string or a sequence of strings";

// Failed reads in a row after which a directory listing is given up.
constexpr int kMostListingFailures = 8;

// What a plain (unquoted, untagged) scalar means under the YAML core schema.
enum class ScalarKind { String, Null, Bool, Int, Float };

// Compiled once, on first use, which the language makes safe across threads. A sign is allowed on
// decimals only, so `-0x10` matches neither pattern and stays a string.
const RE2& int_re() {
  static const RE2 re(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
  return re;
}
// Also matches whole numbers such as `12`, so `int_re` has to be tried first. The point may lead
// or trail (`.5`, `1.`), and `1e3` needs none.
const RE2& float_re() {
  static const RE2 re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return re;
}

ScalarKind scalar_kind(const YAML::Node& node) {
  if (node.IsNull()) return ScalarKind::Null;
  const std::string& tag = node.Tag();
  if (tag == "tag:yaml.org,2002:bool") return ScalarKind::Bool;
  if (tag == "tag:yaml.org,2002:int") return ScalarKind::Int;
  if (tag == "tag:yaml.org,2002:float") return ScalarKind::Float;
  if (tag == "tag:yaml.org,2002:null") return ScalarKind::Null;
  // The YAML library tags a plain scalar `?` and a quoted one `!`. So `12` goes on to be resolved
  // by its text, while `"12"` stops here as a string.
  if (tag != "?") return ScalarKind::String;  // quoted, or tagged as anything else
  const std::string& text = node.Scalar();
  // Only these six spellings are booleans; `yes` and `on` remain strings.
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return ScalarKind::Bool;
  }
  if (RE2::FullMatch(text, int_re())) return ScalarKind::Int;
  if (RE2::FullMatch(text, float_re())) return ScalarKind::Float;
  return ScalarKind::String;
}

std::string mark_text(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// The one document of the text, or why there is not exactly one.
base::Result<YAML::Node> single_document(std::string_view yaml) {
  std::vector<YAML::Node> docs;
  try {
    // Loads every document rather than the first, since otherwise a second one would go unnoticed.
    docs = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return base::fail(std::string(e.what()));
  }
  if (docs.empty()) return base::fail("no YAML document");
  if (docs.size() > 1) return base::fail("more than one YAML document");
  return docs.front();
}

// Every key of a mapping a scalar, none given twice.
std::optional<std::string> check_keys(const YAML::Node& map) {
  // Compares keys by their text, so `1` and `"1"` are duplicates. It looks at one level only;
  // nested mappings need a call of their own. Without it a later entry would silently overwrite an
  // earlier one in both readers.
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node key = it->first;
    if (!key.IsScalar()) return "a mapping key must be a scalar" + mark_text(key.Mark());
    if (!seen.insert(key.Scalar()).second) return "duplicate key `" + key.Scalar() + "`" + mark_text(key.Mark());
  }
  return std::nullopt;
}

// The text of a null scalar as written ("null", "~" and the like), which the
// YAML reader keeps only as a position; an empty value has none.
std::string null_text(const YAML::Node& value, std::string_view yaml) {
  // The position is an offset into the text that was parsed, so `yaml` must be that very text. The
  // bounds check keeps `substr` from throwing on a position past the end.
  const YAML::Mark mark = value.Mark();
  if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= yaml.size()) return std::string();
  const std::string_view rest = yaml.substr(static_cast<size_t>(mark.pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    // The word has to end at white space or at the end of the text, so a longer word that merely
    // begins with `null` is not taken for it.
    const std::string_view after = rest.substr(word.size());
    if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '\r' || after[0] == '\n') {
      return std::string(word);
    }
  }
  return std::string();
}

// Any scalar is taken as its text, a null one included.
base::Result<std::string> text_of(const YAML::Node& value, std::string_view key, std::string_view yaml) {
  // `license: null` gives the text "null", while `license:` gives an empty one. Numbers keep their
  // spelling as well: `1.10` stays "1.10" and does not become 1.1.
  if (value.IsNull()) return null_text(value, yaml);
  if (value.IsScalar()) return value.Scalar();
  return base::fail("invalid type: expected a string for `" + std::string(key) + "`" + mark_text(value.Mark()));
}

// Stricter than `text_of` for a single value: `5`, `true` and an empty value are all refused.
base::Result<std::string> allowed_tools_of(const YAML::Node& value) {
  const std::string wrong = "invalid type: expected " + std::string(kStringOrSequence) + mark_text(value.Mark());
  if (value.IsScalar()) {
    if (scalar_kind(value) != ScalarKind::String) return base::fail(wrong);
    return value.Scalar();
  }
  if (!value.IsSequence()) return base::fail(wrong);
  std::string joined;
  for (const YAML::Node& item : value) {
    // Items are held only to being scalars, so a number is taken as its text, but a null item is
    // refused. Empty strings are dropped without a double space: `[Read, "", Grep]` gives "Read
    // Grep".
    if (!item.IsScalar()) return base::fail(wrong);
    if (item.Scalar().empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += item.Scalar();
  }
  return joined;
}

// One counter for a whole conversion, passed by reference so that sibling branches draw on the
// same allowance.
struct JsonBudget {
  size_t nodes = 0;
};

base::Result<base::Json> to_json(const YAML::Node& node, int depth, JsonBudget& budget) {
  // The root is at depth 0, so a node at depth 64 still passes and one at 65 is refused. This also
  // bounds the recursion of this function, and with it the stack.
  if (depth > kMaxDepth) return base::fail("nested deeper than 64 levels");
  if (++budget.nodes > kMaxNodes) return base::fail("expands to too many nodes");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return base::Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      switch (scalar_kind(node)) {
        case ScalarKind::Null: return base::Json(nullptr);
        case ScalarKind::Bool: return base::Json(text == "true" || text == "True" || text == "TRUE");
        case ScalarKind::Int: {
          // `from_chars` takes neither the YAML prefixes nor a plus sign, so they are stripped by
          // hand: `0o17` is read in base 8 as 15 and `0x1F` in base 16 as 31.
          std::string_view digits = text;
          int base_of = 10;
          if (digits.starts_with("0o")) {
            digits.remove_prefix(2);
            base_of = 8;
          } else if (digits.starts_with("0x")) {
            digits.remove_prefix(2);
            base_of = 16;
          }
          const bool negative = digits.starts_with('-');
          if (digits.starts_with('+') || negative) digits.remove_prefix(1);
          uint64_t magnitude = 0;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base_of);
          if (ec == std::errc() && end == digits.data() + digits.size()) {
            // Passed on unsigned, so values above INT64_MAX, up to 18446744073709551615, stay
            // exact.
            if (!negative) return base::Json(magnitude);
            // The lowest 64-bit value has a magnitude one above INT64_MAX, which cannot be cast
            // and negated without overflow, so it is returned by name. -9223372036854775809 no
            // longer fits and falls through to the float below.
            if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
              return base::Json(magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                                  : -static_cast<int64_t>(magnitude));
            }
          }
          // Past 64 bits the number is kept as a float, as YAML readers do.
          return base::Json(std::strtod(text.c_str(), nullptr));
        }
        case ScalarKind::Float: return base::Json(std::strtod(text.c_str(), nullptr));
        case ScalarKind::String: return base::Json(text);
      }
      return base::Json(text);
    }
    case YAML::NodeType::Sequence: {
      base::Json out = base::Json::array();
      for (const YAML::Node& item : node) {
        auto value = to_json(item, depth + 1, budget);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      // Must come before the loop, which reads each key as a scalar and assigns by key, so a
      // duplicate would replace the earlier value.
      if (auto bad = check_keys(node)) return base::fail(*bad);
      base::Json out = base::Json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string key = it->first.Scalar();
        const YAML::Node child = it->second;
        auto value = to_json(child, depth + 1, budget);
        if (!value) return value;
        out[key] = std::move(*value);
      }
      return out;
    }
  }
  return base::Json(nullptr);
}

// Skips UTF-8 continuation bytes (10xxxxxx) and so counts code points: "é" is two bytes but adds
// one. The text has to be valid UTF-8 for the count to mean that.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The entries of `dir`. One that the listing cannot read is skipped and the
// listing goes on; only a directory that keeps failing ends it early.
std::expected<std::vector<fs::path>, std::error_code> list_entries(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<fs::path> entries;
  int failures_in_a_row = 0;
  for (;;) {
    // `readdir` returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before every call is what tells the two apart.
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // Eight failures in a row are passed over and the ninth ends the loop. What was gathered
      // until then is still returned as a success, so the caller may get a partial list.
      if (errno == 0 || ++failures_in_a_row > kMostListingFailures) break;
      continue;
    }
    failures_in_a_row = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(dir / std::string(name));
  }
  ::closedir(stream);
  return entries;
}

}  // namespace

// Judges form, not completeness: a missing key leaves its field empty and an unknown key is
// ignored. Which fields are required is decided in `parse_skill_markdown`.
base::Result<Frontmatter> read_frontmatter(std::string_view yaml) {
  auto doc = single_document(yaml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->IsMap()) return base::fail("the front matter must be a mapping");
  if (auto bad = check_keys(*doc)) return base::fail(*bad);
  Frontmatter out;
  try {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      // The iterator hands out temporaries: keep copies of the nodes.
      const std::string key = it->first.Scalar();
      const YAML::Node value = it->second;
      // The four plain text fields share one road through `text_of`; a null pointer means the key
      // needs its own handling or is unknown.
      std::string* text = key == "name"            ? &out.name
                          : key == "description"   ? &out.description
                          : key == "license"       ? &out.license
                          : key == "compatibility" ? &out.compatibility
                                                   : nullptr;
      if (text != nullptr) {
        auto read = text_of(value, key, yaml);
        if (!read) return std::unexpected(std::move(read.error()));
        *text = std::move(*read);
      } else if (key == "allowed-tools") {
        auto read = allowed_tools_of(value);
        if (!read) return std::unexpected(std::move(read.error()));
        out.allowed_tools = std::move(*read);
      } else if (key == "metadata") {
        // An empty `metadata:` counts as absent, unlike an empty `allowed-tools:`, which is an
        // error.
        if (value.IsNull()) continue;
        if (!value.IsMap())
          return base::fail("invalid type: expected a mapping for `metadata`" + mark_text(value.Mark()));
        if (auto bad = check_keys(value)) return base::fail(*bad);
        for (auto entry = value.begin(); entry != value.end(); ++entry) {
          const std::string meta_key = entry->first.Scalar();
          const YAML::Node meta_value = entry->second;
          // Values are kept as text, so `version: 1.0` is stored as "1.0"; a nested list or
          // mapping is refused.
          auto read = text_of(meta_value, meta_key, yaml);
          if (!read) return std::unexpected(std::move(read.error()));
          out.metadata[meta_key] = std::move(*read);
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return base::fail(std::string(e.what()));
  }
  return out;
}

// Unlike `read_frontmatter`, this accepts any single document, so the top level may also be a list
// or a scalar. Every call starts with a fresh node budget.
base::Result<base::Json> frontmatter_json(std::string_view yaml) {
  auto doc = single_document(yaml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  JsonBudget budget;
  try {
    return to_json(*doc, 0, budget);
  } catch (const YAML::Exception& e) {
    return base::fail(std::string(e.what()));
  }
}

std::string SkillError::display() const {
  // Without a default case, a compiler that warns about switches can point out a new kind that has
  // no text. The return after the switch covers a value outside the enum.
  switch (kind) {
    case Kind::Io: return "failed to read " + path;
    case Kind::MissingFrontmatter: return "missing YAML frontmatter in " + path;
    case Kind::Frontmatter: return "invalid frontmatter in " + path;
    case Kind::MissingField: return "missing required frontmatter field `" + field + "` in " + path;
    case Kind::InvalidName: return "invalid name `" + name + "` in " + path;
    case Kind::NameMismatch:
      return "name `" + dir_name + "` (dir) does not match frontmatter name `" + name + "` in " + path;
    case Kind::DescriptionTooLong: return "description too long (" + std::to_string(len) + " chars) in " + path;
  }
  return "invalid skill " + path;
}

// The first failed check decides the error: a bad name is reported even when the description is
// missing too. `path` is never opened here; it only labels the errors and the record.
std::expected<Skill, SkillError> parse_skill_markdown(std::string_view text, std::string_view path) {
  const std::string shown = base::make_valid_utf8(path);
  auto error = [&](SkillError::Kind kind) {
    SkillError e{kind, shown, {}, {}, {}, {}, 0};
    return e;
  };
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(error(SkillError::Kind::MissingFrontmatter));
  auto front = read_frontmatter(split->frontmatter);
  if (!front) {
    SkillError e = error(SkillError::Kind::Frontmatter);
    e.source = front.error().to_string();
    return std::unexpected(std::move(e));
  }
  // An absent name and `name: ""` look the same by now, and both count as missing.
  if (front->name.empty()) {
    SkillError e = error(SkillError::Kind::MissingField);
    e.field = "name";
    return std::unexpected(std::move(e));
  }
  if (!is_valid_skill_name(front->name)) {
    SkillError e = error(SkillError::Kind::InvalidName);
    e.name = front->name;
    return std::unexpected(std::move(e));
  }
  if (front->description.empty()) {
    SkillError e = error(SkillError::Kind::MissingField);
    e.field = "description";
    return std::unexpected(std::move(e));
  }
  // The limit is on characters, not bytes: 600 times "é" is 1200 bytes and passes. Exactly 1024
  // characters are still accepted.
  if (const size_t len = char_count(front->description); len > kDescriptionMaxChars) {
    SkillError e = error(SkillError::Kind::DescriptionTooLong);
    e.len = len;
    return std::unexpected(std::move(e));
  }
  // The record keeps the path's own bytes, while errors carry the form repaired for display.
  return Skill{std::move(front->name), std::move(front->description), std::string(split->body), std::string(path)};
}

std::expected<Skill, SkillError> parse_skill_file(const fs::path& path) {
  const std::string shown = base::make_valid_utf8(path.native());
  auto text = base::read_file(path);
  // A failed read and text that is not UTF-8 share one kind and one display text; only `source`
  // tells them apart.
  if (!text || !base::is_valid_utf8(*text)) {
    SkillError e{SkillError::Kind::Io,
                 shown,
                 text ? "stream did not contain valid UTF-8" : text.error().to_string(),
                 {},
                 {},
                 {},
                 0};
    return std::unexpected(std::move(e));
  }
  auto skill = parse_skill_markdown(*text, path.native());
  if (!skill) return skill;
  const std::string dir_name = path.parent_path().filename().native();
  // A directory name that is not UTF-8 becomes empty. The skill's name is known to be non-empty
  // here, so that is a mismatch, and no broken bytes enter the error.
  const std::string dir_text = base::is_valid_utf8(dir_name) ? dir_name : std::string();
  if (dir_text != skill->name) {
    SkillError e{SkillError::Kind::NameMismatch, shown, {}, {}, skill->name, dir_text, 0};
    return std::unexpected(std::move(e));
  }
  return skill;
}

std::vector<Skill> load_skills(const std::vector<fs::path>& dirs) {
  std::vector<Skill> out;
  // Shared by all directories, so a skill in an earlier one hides its namesake in a later one.
  std::set<std::string, std::less<>> names;
  for (const fs::path& dir : dirs) {
    auto listed = list_entries(dir);
    if (!listed) {
      log.warn("skills_dir unreadable; skipping",
               {{"dir", base::make_valid_utf8(dir.native())}, {"error", listed.error().message()}});
      continue;
    }
    std::vector<fs::path> entries = std::move(*listed);
    // A directory is listed in no fixed order; sorting gives the same result and the same log
    // order on every run.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const fs::path& entry : entries) {
      std::error_code kind_ec;
      const fs::path skill_md = entry / "SKILL.md";
      // Stray files and directories without a SKILL.md are passed over without a log line. Both
      // checks follow links, so a linked skill directory counts, and the error code argument keeps
      // a failed lookup from throwing.
      if (!fs::is_directory(entry, kind_ec) || !fs::is_regular_file(skill_md, kind_ec)) continue;
      auto skill = parse_skill_file(skill_md);
      if (!skill) {
        log.warn("skipping invalid skill",
                 {{"path", base::make_valid_utf8(skill_md.native())}, {"error", skill.error().display()}});
        continue;
      }
      // Reached only after a successful parse, so a broken skill does not reserve its name. Since
      // a name must equal its directory's, a clash comes from another listed directory or from one
      // listed twice.
      if (!names.insert(skill->name).second) {
        log.warn("duplicate skill name; first-wins", {{"name", skill->name}});
        continue;
      }
      out.push_back(std::move(*skill));
    }
  }
  return out;
}

}  // namespace skills
