/*
 * Lists one directory for the model as aligned text. The call resolves the path on the loop, hands
 * a self-contained job to the blocking pool, and then sorts and formats the rows it gets back. The
 * job walks one level beneath the root, checking where the start really lies before it takes
 * children. A listing that yields no rows, for whatever reason, reads as an empty directory.
 */
#include "agent/tools/files/list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "agent/tools/files/paths.h"
#include "agent/tools/files/walk.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"
#include "project_fs/scoping.h"

namespace agent::tools::files {
namespace {

// One line of output: kind is the text put in brackets, such as "dir(3)", and detail stays empty
// for all but regular files.
struct Row {
  std::string name;
  std::string kind;
  std::string detail;
};

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    base::decode_utf8(text, pos);
    ++n;
  }
  return n;
}

std::vector<Row> list_rows(const std::string& root, const std::filesystem::path& relative, const std::string& start) {
  std::vector<Row> rows;
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return rows;
  Walk walk = gitignore_walker_beneath(*beneath, relative, start, 1);
  while (auto item = walk.next()) {
    const auto* entry = std::get_if<WalkEntry>(&*item);
    if (entry == nullptr) continue;
    if (entry->depth == 0) {
      // Where the start really lies: a link swapped in since the path check
      // must not list git's files.
      if (lies_in_git_files(*beneath, entry->self_fd)) return rows;
      continue;
    }
    // An entry whose metadata cannot be read, for instance one deleted during the walk, is left
    // out and the listing goes on.
    auto st = entry->metadata();
    if (!st) continue;
    Row row;
    row.name = base::make_valid_utf8(entry->file_name());
    if (S_ISLNK(st->st_mode)) {
      row.kind = "link";
    } else if (S_ISDIR(st->st_mode)) {
      uint64_t count = 0;
      // A subdirectory that cannot be opened still gets its row, as "dir(0)".
      if (auto dir = entry->open(O_RDONLY | O_DIRECTORY)) count = list_dir::count_dir_entries(dir->get());
      row.kind = "dir(" + std::to_string(count) + ")";
    } else {
      row.kind = "file";
      // Devices, sockets and pipes are also shown as "file", but without a size.
      if (S_ISREG(st->st_mode)) row.detail = list_dir::size_text(static_cast<uint64_t>(st->st_size));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ScopedListDirTool::ScopedListDirTool(std::string root) : root_(std::move(root)) {}

const Fields<ListDirArgs>& ListDirArgs::fields() {
  static const Fields<ListDirArgs> table =
      Fields<ListDirArgs>().field("path", &ListDirArgs::path, "Directory path (defaults to current working directory)");
  return table;
}

std::string_view ScopedListDirTool::description() const {
  return "List files and directories in a directory. Respects .gitignore. Shows type, size, entry count for "
         "subdirectories. Sorted: directories first, then alphabetical.";
}

runtime::Task<ToolResult> ScopedListDirTool::call(ListDirArgs args, llm::ToolCallContext) {
  ToolPath target{std::filesystem::path(root_), {}, "."};
  if (args.path) {
    CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, *args.path));
    target = std::move(resolved);
  }
  // The job owns copies of its strings, so nothing it reads on the pool thread belongs to the tool
  // or to this coroutine.
  auto job = [root = root_, relative = target.relative, start = base::make_valid_utf8(target.absolute.native())]() {
    return list_rows(root, relative, start);
  };
  auto listed = co_await run_blocking(std::move(job));
  std::vector<Row> rows = listed ? std::move(*listed) : std::vector<Row>{};
  const std::string header = "Listing " + target.shown + ":\n";
  if (rows.empty()) co_return header + "(empty directory)";
  // The kind of a directory carries its count, so it is matched by prefix.
  auto first_group = [](const Row& r) { return r.kind.starts_with("dir") || r.kind == "link"; };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (first_group(a) != first_group(b)) return first_group(a);
    // Names compare by byte, so "B" comes before "a".
    return a.name < b.name;
  });
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.name.size());
  std::string out = header;
  for (const auto& r : rows) {
    out += "  [" + r.kind + "]  " + r.name;
    const size_t chars = char_count(r.name);
    if (chars < width) out.append(width - chars, ' ');
    if (!r.detail.empty()) out += "  " + r.detail;
    out += '\n';
  }
  co_return out;
}

namespace list_dir {

// Closing the stream closes its descriptor, so it gets a duplicate and dir_fd stays open for the
// caller. Both share one read position: counting starts where dir_fd stands and moves it.
uint64_t count_dir_entries(int dir_fd) {
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return 0;
  }
  uint64_t count = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

std::string size_text(uint64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  double x = static_cast<double>(size) / 1024.0;
  const char* units[] = {"KB", "MB", "GB"};
  size_t unit = 0;
  // Stops at the last unit, so larger sizes grow in GB. 1572864 becomes 1536.0 KB, then 1.5 MB.
  while (x >= 1024.0 && unit < 2) {
    x /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, units[unit]);
  return buf;
}

}  // namespace list_dir
}  // namespace agent::tools::files
