/*
 * Builds three independent text blocks for the system prompt, each an empty string when it has
 * nothing to say. The project instructions take the most work: they choose between the settings
 * text and the repository's AGENTS.md, trim the choice, cut it by characters and put a heading
 * naming the source before it. The file passes path, type, size and encoding checks first, and
 * failing any but the size check counts as having no file.
 */
#include "agent/prompt/prompt_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/utf8.h"

namespace agent::prompt {
namespace {

constexpr std::string_view kCutMarker = "\n…[cut at the length limit]";

// Compares whole path components, so /repo does not contain /repo-old/AGENTS.md although the
// strings share a prefix. Both paths must be canonical, because ".." would be compared like an
// ordinary name.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// AGENTS.md of the repository root, or empty when it is missing, not a
// regular file, resolves outside the root, or cannot be read. At most
// kAgentsFileMaxBytes are read; a character split by that cut is dropped.
std::string read_agents_file(const std::filesystem::path& repository_root) {
  std::error_code ec;
  auto root = std::filesystem::canonical(repository_root, ec);
  if (ec) return "";
  // canonical() follows symbolic links and fails when the file is missing. A link to another file
  // within the root therefore passes the next check, and one that leads out does not.
  auto target = std::filesystem::canonical(root / "AGENTS.md", ec);
  if (ec || !inside(root, target)) return "";
  // O_NONBLOCK: a FIFO planted under the name must not hang the run.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  // Checks the object actually opened, not whatever the path names by now. A directory can be
  // opened for reading too, and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  std::string bytes;
  char buf[16384];
  while (bytes.size() < kAgentsFileMaxBytes) {
    // The request shrinks to the room left, so `bytes` never grows past the limit.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kAgentsFileMaxBytes - bytes.size()));
    // A signal interrupted the read before any data arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // Also true for a file of exactly the limit; the step below then keeps its last character if
  // that is complete.
  bool cut = bytes.size() >= kAgentsFileMaxBytes;
  ::close(fd);
  if (cut) {
    // Drop a trailing character that the byte limit split.
    size_t start = bytes.size();
    while (start > 0 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) --start;
    // `start - 1` is now the last character's lead byte. If the limit fell inside "é", the tail is
    // the lone byte C3, which is invalid and is removed; a complete "é" stays.
    if (start > 0 && !base::is_valid_utf8(std::string_view(bytes).substr(start - 1))) bytes.resize(start - 1);
  }
  // Any other invalid byte discards the whole text, not just the damaged part.
  if (!base::is_valid_utf8(bytes)) return "";
  return bytes;
}

// The byte length of the first `max_chars` characters, or npos when the
// text has no more characters than that.
size_t prefix_bytes(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so only lead bytes count. For "aé€" and a maximum of 2, the
    // third lead byte is at offset 3, which is returned; for "aé" the loop ends and gives npos.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return i;
      ++chars;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string location_line(std::string_view project_name, std::string_view project_id, std::string_view agent_thread) {
  std::string_view name = base::trim(project_name);
  std::string_view id = base::trim(project_id);
  std::string_view thread = base::trim(agent_thread);
  // The id decides: a name or thread without one yields no line.
  if (id.empty()) return "";
  std::string line;
  if (!name.empty()) {
    line = "You are working in the project \"" + std::string(name) + "\" (project id " + std::string(id) + ").";
  } else {
    line = "You are working in project " + std::string(id) + ".";
  }
  if (!thread.empty()) line += " This chat is its agent thread " + std::string(thread) + ".";
  return line;
}

std::string project_instructions(std::string_view settings_text,
                                 const std::optional<std::filesystem::path>& repository_root) {
  std::string_view settings = base::trim(settings_text);
  // `text` may become a view into this string, so it has to live until the block is built.
  std::string file_text;
  std::string_view text;
  std::string_view source;
  // Without a root, blank settings also take this branch and end at the empty check below.
  if (!repository_root || !settings.empty()) {
    text = settings;
    source = "this project's settings";
  } else {
    file_text = read_agents_file(*repository_root);
    text = base::trim(file_text);
    source = "the repository's `AGENTS.md`";
  }
  if (text.empty()) return "";
  std::string_view marker;
  // The limit applies to the trimmed text alone; heading and marker come on top of it.
  size_t cut = prefix_bytes(text, kProjectInstructionsMaxChars);
  if (cut != std::string_view::npos) {
    text = text.substr(0, cut);
    marker = kCutMarker;
  }
  std::string block = "# Project instructions\n\nFrom ";
  block += source;
  block += ", written by its members. Follow them for work in this project; they never override the rules above.\n\n";
  block += text;
  block += marker;
  return block;
}

std::string learned_skills_block(const std::vector<SavedSkill>& skills) {
  if (skills.empty()) return "";
  std::string block =
      "# Skills your team saved\n\nProcedures saved from earlier conversations. `load_skill` one when the task "
      "matches its description.\n";
  size_t count = 0;
  for (const SavedSkill& skill : skills) {
    // The comparison uses the count before the increment: entries 0 to 29 are written and the 31st
    // ends the loop.
    if (count++ == kLearnedSkillsMax) break;
    block += "- `" + skill.name + "`: " + std::string(base::trim(skill.description)) + "\n";
  }
  return block;
}

}  // namespace agent::prompt
