/*
 * Turns the arguments of a tool call into a skill's wrapped body, a window of lines from one of
 * its files, or the result of a script. read_record checks the JSON and packs it into a record,
 * call_record unpacks it, and call picks the branch: no path goes to load_body, a path goes to an
 * MCP source or to the directory found by resolve_skill_root. Reading a file by path and rendering
 * the wrapper go through run_blocking. The shared set of loaded names ties calls together:
 * load_body consults it first and adds to it only once a body has been rendered.
 */
#include "agent/tools/skills/load_skill.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "agent/tools/frame/args.h"
#include "agent/tools/frame/blocking.h"
#include "base/beneath.h"
#include "base/utf8.h"
#include "runtime/task.h"
#include "skills/cache.h"
#include "skills/refs.h"
#include "skills/render.h"
#include "skills/skill_env.h"
#include "skills/skill_text.h"
#include "telemetry/log.h"

namespace agent::tools::skills {
namespace {

namespace fs = std::filesystem;
namespace sk = ::skills;

const telemetry::Logger log{"agent::tools::load_skill"};

constexpr std::string_view kDescription =
    "Load a skill by name, read a skill resource file, or run a skill script. Platform skills are listed in "
    "<available_skills>. Workspace catalog playbooks: search_skills first, then load_skill with the slug. Call with "
    "only name to load the skill body (once per session). Pass path (e.g. references/\xE2\x80\xA6) to read a bundled "
    "file. Pass path under scripts/ plus args to execute a helper script. Omit args unless executing a script. Never "
    "put secrets in args.";

// The order is part of the call format: read_record maps array arguments to these keys by
// position. Its length message spells out the count 5, so a new key means changing that text too.
constexpr std::string_view kArgKeys[] = {"name", "path", "offset", "limit", "args"};

ToolError msg(std::string text) { return ToolError::msg(std::move(text)); }

// Gives the system's text followed by the number, such as "No such file or directory (os error 2)"
// for ENOENT on Linux.
std::string io_text(std::error_code ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// Both parameters are taken by value because load_body spawns this task and does not wait for it,
// so the coroutine must own what it uses. A failed store is only logged: the skill body still
// reaches the model.
runtime::Task<void> store_marker(SkillPersistence persistence, std::string name) {
  proto::CreateAssistantMessageRequest request;
  request.set_session_id(persistence.session_id);
  // Copied, not moved, since the warning below still needs the name.
  request.set_content(name);
  request.set_parent_message_id(persistence.assistant_message_id);  // tag 3: the run's assistant message
  request.set_role("skill");
  auto stored = co_await persistence.client.create_assistant_message(std::move(request));
  if (!stored) {
    log.warn("failed to persist skill-load marker", {{"skill", name}, {"error", stored.error().to_string()}});
  }
}

// What a disk read found: the file's text, or the tool's message.
std::expected<std::string, ToolError> read_beneath(const fs::path& root_dir, const std::string& rel) {
  // The file is opened through this root handle, not by joining the two paths, so that a path
  // leading out of the directory can be told apart and refused.
  auto root = base::BeneathRoot::open(root_dir);
  if (!root) return std::unexpected(msg("skill root unreadable: " + io_text(root.error())));
  // Opening a FIFO for reading would otherwise wait for a writer. With O_NONBLOCK the open returns
  // at once and the file type check below turns the FIFO away.
  auto fd = root->open_at(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // This error code is the one taken to mean that the path left the root, so it gets its own
    // message instead of "not found".
    if (fd.error() == std::errc::cross_device_link) return std::unexpected(msg("skill path escapes skill directory"));
    return std::unexpected(msg("skill file `" + rel + "` not found: " + io_text(fd.error())));
  }
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // is read next even if the path is replaced meanwhile. Directories, FIFOs and devices end here.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(msg("skill path `" + rel + "` is not a file"));
  }
  auto bytes = base::read_all(fd->get());
  if (!bytes) return std::unexpected(msg("read skill file: " + io_text(bytes.error())));
  // The result is text for the model, so binary content is refused with its size and a hint
  // instead of being returned in part.
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(msg("skill file `" + rel + "` is not UTF-8 (" + std::to_string(bytes->size()) +
                               " bytes). Use scripts/ to process binary files, or copy the asset into the worktree."));
  }
  return std::move(*bytes);
}

}  // namespace

bool LoadedSkills::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  // The set's transparent comparator (std::less<>) lets a string_view be looked up without
  // building a string.
  return names_.find(name) != names_.end();
}

void LoadedSkills::insert(std::string name) {
  std::lock_guard lock(mu_);
  names_.insert(std::move(name));
}

std::set<std::string, std::less<>> LoadedSkills::names() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads insert.
  return names_;
}

// A null list becomes an empty one, which lets listed and unknown_skill_error dereference skills_
// unchecked. The MCP sources also start as an empty object, not as null.
LoadSkillTool::LoadSkillTool(SkillList skills)
    : mcp_skills(std::make_shared<const sk::mcp::McpSkillSources>()),
      sandbox(false, std::nullopt),
      skills_(skills ? std::move(skills) : std::make_shared<const std::vector<sk::Skill>>()),
      loaded_(std::make_shared<LoadedSkills>()) {}

// Starts from the plain tool and adds what markers and catalog downloads need. A null `loaded`
// keeps the fresh set made by the constructor.
LoadSkillTool LoadSkillTool::with_persistence(SkillList skills, std::shared_ptr<LoadedSkills> loaded,
                                              manager::client::WorkspaceManagerClient client, std::string session_id,
                                              std::string assistant_message_id) {
  LoadSkillTool tool(std::move(skills));
  if (loaded) tool.loaded_ = std::move(loaded);
  // The client and session id are copied here because the next two lines move them into the tool's
  // own fields. Moving them first would leave the markers with emptied values.
  tool.persistence_ = SkillPersistence{client, session_id, std::move(assistant_message_id)};
  tool.client_ = std::move(client);
  tool.session_id_ = std::move(session_id);
  return tool;
}

// Changes only the ids handed to script runs and environment set-up. Markers keep the session id
// that was given to with_persistence.
LoadSkillTool& LoadSkillTool::with_project_context(std::optional<std::string> project_id,
                                                   std::optional<std::string> session_id) {
  if (project_id) project_id_ = std::move(project_id);
  if (session_id) session_id_ = std::move(session_id);
  return *this;
}

// Replaces the whole map. A map with entries also limits which slugs resolve_skill_root accepts,
// while an empty map sets no such limit.
LoadSkillTool& LoadSkillTool::with_catalog_versions(std::map<std::string, std::string> versions) {
  catalog_versions_ = std::move(versions);
  return *this;
}

std::string_view LoadSkillTool::description() const { return kDescription; }

llm::SharedSchema LoadSkillTool::shared_schema() const {
  // The first caller's schema is kept for every later instance, so parameters() must not come to
  // depend on a tool's fields.
  static const llm::SharedSchema schema = llm::make_schema(parameters());
  return schema;
}

// The property names must match the keys that read_record asks for. Only `name` is required, since
// its absence of companions means a body load.
base::Json LoadSkillTool::parameters() const {
  auto property = [](std::string_view type, std::string_view description) {
    base::Json p = base::Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  base::Json properties = base::Json::object();
  properties["name"] =
      property("string", "Skill name from <available_skills>, or catalog slug category/name from search_skills.");
  properties["path"] =
      property("string",
               "Optional path relative to the skill root (references/\xE2\x80\xA6 or scripts/\xE2\x80\xA6"
               "). Omit to load the skill body. Do not pass an empty string.");
  properties["offset"] =
      property("integer", "Optional 1-based start line when reading a file. Ignored for body loads.");
  properties["limit"] = property("integer", "Optional max lines when reading a file. Ignored for body loads.");
  base::Json args = base::Json::object();
  args["type"] = "array";
  args["items"] = base::Json::object({{"type", "string"}});
  args["description"] =
      "Omit unless executing a script. When path is under scripts/, these argv values are passed to the script "
      "(empty array means no extra argv).";
  properties["args"] = std::move(args);
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = base::Json::array({"name"});
  return schema;
}

// Accepts an object or a positional array and brings both to one object before reading. Errors
// come back as text, and no record is made unless every check passes.
std::expected<std::any, std::string> LoadSkillTool::read_record(const base::Json& arguments) const {
  base::Json object = arguments;
  if (arguments.is_array()) {
    if (arguments.size() > std::size(kArgKeys)) {
      return std::unexpected("invalid length " + std::to_string(arguments.size()) + ", expected at most 5 elements");
    }
    object = base::Json::object();
    // For example, ["seo/audit", "references/a.md"] becomes name "seo/audit" and path
    // "references/a.md", and the remaining keys stay absent. The size check above keeps the index
    // inside kArgKeys.
    for (size_t i = 0; i < arguments.size(); ++i) object[kArgKeys[i]] = arguments[i];
  }
  ArgReader reader(object);
  LoadSkillArgs args;
  args.name = reader.required_string("name");
  args.path = reader.optional_string("path");
  args.offset = reader.optional_int("offset");
  args.limit = reader.optional_int("limit");
  std::optional<base::Json> list = reader.optional_value("args");
  // The reader keeps the error of a failed read, so one check after all the reads covers them
  // together.
  if (reader.error()) return std::unexpected(*reader.error());
  if (list) {
    if (!list->is_array()) {
      return std::unexpected("invalid type: " + describe_json_value(*list) + ", expected a sequence for `args`");
    }
    std::vector<std::string> texts;
    for (const base::Json& item : *list) {
      if (!item.is_string()) {
        return std::unexpected("invalid type: " + describe_json_value(item) + ", expected a string for `args`");
      }
      texts.push_back(item.get<std::string>());
    }
    // An empty list still sets the optional. That matters in call, where args: [] under scripts/
    // runs the script and absent args reads it as text.
    args.args = std::move(texts);
  }
  return std::any(std::move(args));
}

runtime::Task<ToolResult> LoadSkillTool::call_record(std::any record, llm::ToolCallContext /*context*/) {
  // The record must hold a LoadSkillArgs, as read_record makes it; another type makes any_cast
  // throw.
  co_return co_await call(std::any_cast<LoadSkillArgs>(std::move(record)));
}

// Returns the first skill with exactly this name, or null. The pointer refers into the list owned
// by skills_, so it must not outlive that list.
const sk::Skill* LoadSkillTool::listed(std::string_view name) const {
  auto it = std::find_if(skills_->begin(), skills_->end(), [&](const sk::Skill& s) { return s.name == name; });
  return it == skills_->end() ? nullptr : &*it;
}

ToolError LoadSkillTool::unknown_skill_error(std::string_view name) const {
  std::string text = "unknown skill `" + std::string(name) + "`.";
  std::vector<std::string> platform;
  for (const sk::Skill& skill : *skills_) {
    // Names shaped like catalog slugs are left out of the platform list, because the closing
    // sentence sends the model to search_skills for those.
    if (!sk::refs::is_valid_skill_path(skill.name)) platform.push_back(skill.name);
  }
  if (!platform.empty()) text += " Platform skills: " + base::join(platform, ", ") + ".";
  text += " For workspace catalog playbooks, use search_skills then load_skill with the returned slug.";
  return msg(std::move(text));
}

// The shape of the name decides the route: a catalog slug is looked up under builtin_skills_dir,
// and another name must be in the run's list. MCP skills have no directory here, so call handles
// them before coming to this method.
runtime::Task<std::expected<fs::path, ToolError>> LoadSkillTool::resolve_skill_root(std::string name) {
  using Out = std::expected<fs::path, ToolError>;
  if (sk::refs::is_valid_skill_path(name)) {
    // A filled version map doubles as the list of permitted slugs; an unlisted slug is refused
    // before the cache or the manager is touched.
    if (!catalog_versions_.empty() && !catalog_versions_.contains(name))
      co_return Out(std::unexpect, unknown_skill_error(name));
    if (!builtin_skills_dir) {
      co_return Out(std::unexpect, msg("catalog skills require builtin_skills_dir (internal configuration error)"));
    }
    const fs::path dir = *builtin_skills_dir / name;
    // With no client nothing can be fetched, so only a copy already in the cache will do: the
    // place check must succeed and SKILL.md must be a regular file.
    if (!client_) {
      auto place = sk::cache::check_catalog_place(*builtin_skills_dir, name);
      std::error_code ec;
      // The error_code overload makes a file system error count as "not cached" instead of
      // throwing out of the coroutine.
      if (!place || !fs::is_regular_file(dir / "SKILL.md", ec)) {
        co_return Out(std::unexpect,
                      msg("catalog skill `" + name + "` is not cached and no workspace manager is available"));
      }
      co_return dir;
    }
    // A slug missing from a filled map was refused above, so the lookup fails only when the map is
    // empty, and an empty version is then passed on.
    auto found = catalog_versions_.find(name);
    // Each argument named: g++ 12 mishandles temporaries handed to a coroutine inside an await.
    std::string version = found == catalog_versions_.end() ? std::string() : found->second;
    fs::path cache_root = *builtin_skills_dir;
    manager::client::WorkspaceManagerClient client = *client_;
    auto ensuring = sk::cache::ensure_skill(name, std::move(cache_root), std::move(version), std::move(client));
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return Out(std::unexpect, msg("download skill `" + name + "`: " + ensured.error().to_string()));
    co_return dir;
  }
  const sk::Skill* skill = listed(name);
  if (skill == nullptr) co_return Out(std::unexpect, unknown_skill_error(name));
  if (base::is_valid_utf8(skill->path) &&
      (skill->path.find("://") != std::string::npos || skill->path.starts_with("internal:"))) {
    co_return Out(std::unexpect, msg("skill `" + name + "` has no on-disk resource tree (path/scripts not supported)"));
  }
  const fs::path path(skill->path);
  // Refuses paths that name no file, such as "/" or "skills/a/". For "/skills/a/SKILL.md" the
  // result is "/skills/a".
  if (!path.has_relative_path() || !path.has_filename()) {
    co_return Out(std::unexpect, msg("skill `" + name + "` has no parent directory"));
  }
  co_return path.parent_path();
}

// Chooses between body load, MCP file, script run and file read. The path is cleaned before either
// source sees it, so both branches work with the same checked relative path.
runtime::Task<ToolResult> LoadSkillTool::call(LoadSkillArgs args) {
  const std::string name(base::trim(args.name));
  if (name.empty()) co_return std::unexpected(msg("skill name is required"));
  // A blank path counts as absent, so it loads the body, and offset, limit and args are then
  // ignored.
  if (!args.path || base::trim(*args.path).empty()) co_return co_await load_body(name);
  const std::string trimmed_path(base::trim(*args.path));
  const std::optional<std::string> rel = sk::sanitize_skill_rel_path(trimmed_path);
  if (!rel) {
    co_return std::unexpected(
        msg("invalid skill path `" + trimmed_path + "`: must be relative with no `..` or absolute segments"));
  }
  if (mcp_skills && mcp_skills->contains(name)) co_return co_await read_mcp_file(name, *rel, args);

  auto root = co_await resolve_skill_root(name);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // Both conditions are needed to run anything: a script path without args is read as text, and
  // args on a path outside scripts/ are ignored.
  if (sk::is_under_scripts(*rel) && args.args) {
    sk::SkillRun how;
    how.project_id = project_id_;
    how.session_id = session_id_;
    how.downloaded = sk::refs::is_valid_skill_path(name);
    auto ran = co_await sk::execute_skill_script(*root, *rel, std::move(*args.args), sandbox, std::move(how));
    if (!ran) co_return std::unexpected(msg(std::move(ran.error())));
    co_return std::move(*ran);
  }
  co_return co_await read_skill_file(*root, *rel, args.offset.value_or(1), args.limit);
}

// `args` is a reference into the caller's coroutine frame. That holds because call awaits this
// task directly; spawning it would leave the reference dangling.
runtime::Task<ToolResult> LoadSkillTool::read_mcp_file(std::string name, std::string rel, const LoadSkillArgs& args) {
  // Refused before the fetch, so a request to run a script costs no round trip to the server.
  if (sk::is_under_scripts(rel) && args.args) {
    co_return std::unexpected(
        msg("scripts from MCP skill `" + name + "` cannot be run; read the file without args instead"));
  }
  const int64_t offset = args.offset.value_or(1);
  const std::optional<int64_t> limit = args.limit;
  auto bytes = co_await mcp_skills->fetch_file(name, rel);
  if (!bytes) co_return std::unexpected(msg(bytes.error().display()));
  if (!base::is_valid_utf8(*bytes)) co_return std::unexpected(msg("skill file `" + rel + "` is not UTF-8"));
  co_return sk::slice_lines(*bytes, offset, limit);
}

// Gathers the body from the catalog, an MCP source or the run's list, renders the wrapper, marks
// the name as loaded, then adds the environment note. An MCP skill has no directory, so its
// wrapper is returned without that last step.
runtime::Task<ToolResult> LoadSkillTool::load_body(std::string name) {
  // A repeated load is answered with a normal result, not an error, which points the model to
  // reading single files.
  if (loaded_->contains(name)) {
    co_return "Skill `" + name +
        "` is already loaded in this session (the body in history may be truncated). Use load_skill with path= to "
        "read a specific resource; do not reload the full body.";
  }
  std::string body;
  std::string version;
  std::optional<fs::path> directory;
  bool downloaded = false;
  if (sk::refs::is_valid_skill_path(name)) {
    auto root = co_await resolve_skill_root(name);
    if (!root) co_return std::unexpected(std::move(root.error()));
    auto text = sk::cache::skill_body_from_file(*root / "SKILL.md");
    if (!text) co_return std::unexpected(msg("catalog skill `" + name + "` has no parseable SKILL.md body"));
    body = std::move(*text);
    version = sk::cache::read_cached_version(*root);
    directory = *root;
    downloaded = true;
  } else if (mcp_skills && mcp_skills->contains(name)) {
    auto text = co_await mcp_skills->fetch_body(name);
    if (!text) co_return std::unexpected(msg(text.error().display()));
    body = std::move(*text);
  } else if (const sk::Skill* skill = listed(name)) {
    body = std::string(base::trim(skill->body));
    directory = sk::skill_disk_root(skill->path);
  } else {
    co_return std::unexpected(unknown_skill_error(name));
  }
  // The wrapper lists the skill's files: a tree walk, off the loop.
  auto render = [name, version, body = std::move(body), directory] {
    // The closure owns copies of the name, version and directory, as they are used again after the
    // await; the body is needed only here and is moved in.
    return sk::render::format_skill_wrapper(name, version, body, directory);
  };
  auto rendered = co_await run_blocking(std::move(render));
  if (!rendered) co_return std::unexpected(msg("load skill `" + name + "`: background task failed"));
  std::string wrapper = std::move(*rendered);
  // Marked only after rendering, so a load that failed earlier can be tried again.
  loaded_->insert(name);
  if (persistence_) {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // Spawned, not awaited, so the manager's reply does not delay the result.
    runtime::spawn(ex, store_marker(*persistence_, name));
  }
  if (!directory) co_return wrapper;
  sk::SkillRun how;
  how.project_id = project_id_;
  how.session_id = session_id_;
  how.downloaded = downloaded;
  how.version = version;
  std::optional<std::string> note = co_await sk::ensure_skill_env(*directory, sandbox, std::move(how));
  if (!note) co_return wrapper;
  constexpr std::string_view kClose = "</skill>";
  // The closing tag is cut off so that the note lands inside the element, then written back:
  // "text</skill>" becomes "text", the skill_environment block, and "</skill>" again.
  if (wrapper.ends_with(kClose)) wrapper.resize(wrapper.size() - kClose.size());
  wrapper += "\n<skill_environment>\n";
  wrapper += base::trim(*note);
  wrapper += "\n</skill_environment>\n</skill>";
  co_return wrapper;
}

// Two layers of failure come back: the outer one says that the background task itself failed, the
// inner one carries read_beneath's own message. Lines are cut from the text only when both
// succeeded.
runtime::Task<ToolResult> read_skill_file(fs::path root, std::string rel, int64_t offset,
                                          std::optional<int64_t> limit) {
  auto read = [root = std::move(root), rel] { return read_beneath(root, rel); };
  auto text = co_await run_blocking(std::move(read));
  if (!text) co_return std::unexpected(msg("read skill file: background task failed"));
  if (!*text) co_return std::unexpected(std::move(text->error()));
  co_return ::skills::slice_lines(**text, offset, limit);
}

}  // namespace agent::tools::skills
