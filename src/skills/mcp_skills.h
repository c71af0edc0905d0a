// Skills served by MCP servers (the skills extension: "skills/list" and
// "resources/read"): each listed skill validated, named run-wide and kept in
// the run's McpSkillSources with its server's connection; one guide skill
// per server; files fetched on demand and used only when their bytes match
// the size and SHA-256 digest of the listing, and SKILL.md only when its
// front matter equals the listing's. Nothing is written to disk and nothing
// of such a skill is ever run.
//
// The registry is filled by one task while the run's servers connect, then
// shared read-only; fetches are coroutines on the loop, each one request on
// the server's connection.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runtime/task.h"
#include "skills/skill.h"

namespace skills::mcp {

inline constexpr size_t kMaxSkillFiles = 512;
inline constexpr uint64_t kMaxSkillBytes = 16ull << 20;

// What this subsystem needs of one connected MCP server: a JSON-RPC request
// on its connection. The MCP client implements it on its transport.
class McpSkillServer {
 public:
  virtual ~McpSkillServer() = default;
  // Sends `method` with `params`; the answer's "result" value, or the
  // failure, whose display text is what the fetches report (a JSON-RPC
  // error's "message", a transport failure, "MCP error" when the server gave
  // none).
  virtual runtime::Task<base::Result<base::Json>> request(std::string method, base::Json params) = 0;
};

// A fetched file or body; a failure's display text is the reason shown.
using FetchResult = base::Result<std::string>;

struct SkillFile {
  std::string uri;
  std::string digest;  // "sha256:" and lower-case hex
  uint64_t size = 0;
};

struct SkillEntry {
  std::string uri;  // of SKILL.md
  std::string dir;  // uri without "/SKILL.md"
  std::vector<SkillFile> files;
  base::Json frontmatter;

  // Paths relative to `dir` of the files other than SKILL.md below it.
  std::vector<std::string> supporting_files() const;
};

struct McpSkill {
  std::string server;  // the configured name, as written
  SkillEntry entry;
  std::shared_ptr<McpSkillServer> transport;

  // The file's bytes, verified against the listing.
  runtime::Task<FetchResult> read(const SkillFile& file) const;
};

class McpSkillSources {
 public:
  // Validates one server's "skills/list" entries (a JSON array), registers
  // each good one under a name not in `taken` (adding it there) and returns
  // their records in listing order; bad entries are skipped with a warning.
  std::vector<Skill> register_server(std::string_view server_key, std::string_view server_name,
                                     std::shared_ptr<McpSkillServer> transport, const base::Json& entries,
                                     std::set<std::string, std::less<>>& taken);

  bool contains(std::string_view name) const { return skills_.find(name) != skills_.end(); }
  // "unknown MCP skill `{}`" when absent.
  base::Result<const McpSkill*> get(std::string_view name) const;

  // The text load_skill shows for the skill: the source note, its
  // supporting files, then the checked body.
  runtime::Task<FetchResult> fetch_body(std::string name) const;
  // One supporting file by its "/"-joined path below the skill.
  runtime::Task<FetchResult> fetch_file(std::string name, std::string relative) const;
  // A copy of `skills` in which each registered skill named in `loaded`
  // carries its fetched body (or the unavailable text), fetched in order.
  runtime::Task<std::vector<Skill>> with_loaded_bodies(std::vector<Skill> skills,
                                                       std::vector<std::string> loaded) const;

 private:
  std::map<std::string, McpSkill, std::less<>> skills_;
};

// The server key's rule (base::sanitize_ident): every character that is
// not an ASCII letter or digit becomes one "_".
std::string sanitize_ident(std::string_view text);

// "Source: MCP server `{name}` (third-party content). …"
std::string source_note(std::string_view server_name);

// The server's guide: its instructions (from the initialize result) and its
// skills; none when it has neither.
std::optional<Skill> guide_skill(std::string_view server_key, std::string_view server_name,
                                 const base::Json& initialize_result, const std::vector<Skill>& skills);

// The steps of a fetch, for callers that read a file themselves; each
// failure's display text says what was wrong.
base::Result<SkillFile> parse_file(const base::Json& resource);
base::Result<std::string> resource_bytes(const base::Json& result, std::string_view uri);
base::Result<void> verify(std::string_view bytes, const SkillFile& file);
base::Result<std::string> checked_body(std::string_view text, const SkillEntry& entry);

// JSON equality with numbers compared by kind (integer or float) and value.
bool same_json(const base::Json& a, const base::Json& b);

}  // namespace skills::mcp
