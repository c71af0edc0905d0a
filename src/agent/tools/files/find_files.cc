#include "agent/tools/files/find_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "agent/tools/files/paths.h"
#include "agent/tools/files/walk.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"

namespace agent::tools::files {

ScopedFindFilesTool::ScopedFindFilesTool(std::string root) : root_(std::move(root)) {}

const Fields<FindFilesArgs>& FindFilesArgs::fields() {
  static const Fields<FindFilesArgs> table =
      Fields<FindFilesArgs>()
          .field("pattern", &FindFilesArgs::pattern, "Regex pattern to match file names against")
          .field("path", &FindFilesArgs::path, kSearchDirectoryDescription);
  return table;
}

std::string_view ScopedFindFilesTool::description() const {
  return "Recursively find files matching a regex pattern in their filename. Respects .gitignore. Skips "
         "node_modules and target.";
}

runtime::Task<ToolResult> ScopedFindFilesTool::call(FindFilesArgs args, llm::ToolCallContext) {
  auto regex = std::make_shared<const re2::RE2>(args.pattern, pattern_options());
  if (!regex->ok()) co_return std::unexpected(ToolError::msg("Invalid regex: " + pattern_error(*regex)));
  ToolPath start{std::filesystem::path(root_), {}, "."};
  if (args.path) {
    CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, *args.path));
    start = std::move(resolved);
  }
  auto job = [regex, root = root_, relative = start.relative, text = base::make_valid_utf8(start.absolute.native())]() {
    return find_files::find_files_blocking(regex, root, relative, text);
  };
  auto found = co_await run_blocking(std::move(job));
  if (!found) co_return std::unexpected(ToolError::msg("find_files: " + found.error().to_string()));
  co_return std::move(*found);
}

namespace find_files {
namespace {

// Names matched on the walk's threads, each match kept with its place in the
// walk's order; once 200 matches before some place are known, nothing past
// it is started, so the paths are the first 200 a walk in order meets.
class NameSearch final : public base::TreeVisitor {
 public:
  NameSearch(const re2::RE2& regex, const std::string& root, size_t workers)
      : regex_(regex), root_(root), workers_(workers) {}

  bool visit(size_t worker, int, std::string_view dir_relative, const base::ListedName& entry,
             const base::TreeKey& key) override {
    if (entry.type != EntryType::File) return true;
    Worker& w = workers_[worker];
    // One pattern for every thread: its matching cache is bounded once, where
    // a copy per thread would multiply it by the walk's threads.
    const std::string name = base::make_valid_utf8(entry.name);
    if (!re2::RE2::PartialMatch(name, regex_)) return true;
    if (cutoff_.passed(key)) return true;
    std::string path = root_;
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(dir_relative);
    if (!dir_relative.empty()) path += '/';
    path.append(entry.name);
    w.found.emplace_back(key, base::make_valid_utf8(path));
    std::lock_guard lock(mu_);
    first_.insert(key);
    if (first_.size() > kMaxPaths) first_.erase(std::prev(first_.end()));
    if (first_.size() == kMaxPaths) cutoff_.lower_to(*first_.rbegin());
    return true;
  }

  bool failed(std::string_view, std::error_code) override { return true; }  // error items are dropped

  // The first 200 matches in walk order.
  std::vector<std::string> paths() {
    std::vector<std::pair<base::TreeKey, std::string>> all;
    for (auto& w : workers_) {
      for (auto& f : w.found) all.push_back(std::move(f));
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (all.size() > kMaxPaths) all.resize(kMaxPaths);
    std::vector<std::string> out;
    for (auto& [key, path] : all) out.push_back(std::move(path));
    return out;
  }

  const base::TreeCutoff& cutoff() const { return cutoff_; }

 private:
  struct Worker {
    std::vector<std::pair<base::TreeKey, std::string>> found;
  };
  const re2::RE2& regex_;
  const std::string& root_;
  std::vector<Worker> workers_;
  std::mutex mu_;
  std::set<base::TreeKey> first_;  // the earliest matches, at most 200
  base::TreeCutoff cutoff_;
};

std::vector<std::string> find_paths(const re2::RE2& regex, const std::string& root_dir,
                                    const std::filesystem::path& start, const std::string& root) {
  auto beneath = base::BeneathRoot::open(root_dir);
  if (!beneath) return {};
  auto opened = beneath->open_at(start, O_PATH);
  if (!opened) return {};
  // Where the start really lies: a link swapped in since the path check
  // must not lead the search into git's files.
  if (lies_in_git_files(*beneath, opened->get())) return {};
  struct ::stat st {};
  if (::fstat(opened->get(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) {  // the start itself is the one file
    std::string_view name = root;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!re2::RE2::PartialMatch(base::make_valid_utf8(name), regex)) return {};
    return {base::make_valid_utf8(root)};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  NameSearch search(regex, root, tree_threads() + 1);
  visit_below(opened->get(), search, &search.cutoff());
  return search.paths();
}

}  // namespace

std::string find_files_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                                const std::filesystem::path& start, const std::string& root) {
  std::vector<std::string> paths = find_paths(*regex, root_dir, start, root);
  if (paths.empty()) return "No files found matching the pattern.";
  std::sort(paths.begin(), paths.end());
  std::string out = std::to_string(paths.size()) + " files found:\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += '\n';
    out += paths[i];
  }
  if (paths.size() >= kMaxPaths) out += "\n\nStopped at 200 files; there may be more. Narrow the pattern or path.";
  return out;
}

}  // namespace find_files
}  // namespace agent::tools::files
