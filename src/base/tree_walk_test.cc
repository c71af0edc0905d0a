// The shared tree walk against a plain recursive readdir walk of the same
// tree: the ordered walk gives the very same items in the very same order
// with or without threads (on a tree wider and deeper than its read-ahead),
// honours the rules and the depth limit, and can be dropped part-way; the
// unordered walk visits each kept entry exactly once, reports what it cannot
// read, stops when told, and with a cutoff keeps its threads on the
// earliest work.
#include "base/tree_walk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_child.h"

namespace base {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

UniqueFd open_dir(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Skips names starting with "skip" (and what is below such a directory).
class SkipRules final : public TreeRules {
 public:
  bool keep(const DirScope*, std::string_view, const ListedName& entry) const override {
    return !entry.name.starts_with("skip");
  }
};

// The reference: depth first with readdir, in the order the directory lists.
void reference_walk(const fs::path& dir, const std::string& relative, size_t depth, std::optional<size_t> max_depth,
                    std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.starts_with("skip")) continue;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    out.push_back(rel + "@" + std::to_string(depth + 1));
    if (e->d_type == DT_DIR && (!max_depth || depth + 1 < *max_depth)) {
      reference_walk(dir / name, rel, depth + 1, max_depth, out);
    }
  }
  ::closedir(d);
}

std::vector<std::string> ordered(const fs::path& root, size_t threads, std::optional<size_t> max_depth = std::nullopt) {
  std::vector<std::string> out;
  OrderedTreeWalk walk(open_dir(root), std::make_shared<SkipRules>(), TreeWalkOptions{max_depth, threads});
  while (const auto* item = walk.next()) {
    EXPECT_EQ(item->error, 0) << item->relative;
    EXPECT_EQ(item->name.data()[item->name.size()], '\0');
    // The entry is there, named in the directory the item holds open.
    struct ::stat st {};
    EXPECT_EQ(::fstatat(item->dir->get(), item->name.data(), &st, AT_SYMLINK_NOFOLLOW), 0) << item->relative;
    EXPECT_EQ(entry_type_of(st.st_mode), item->type) << item->relative;
    out.push_back(std::string(item->relative) + "@" + std::to_string(item->depth));
  }
  return out;
}

// 600 directories in a few levels (more than the walk reads ahead), with
// files, links and skipped entries among them.
fs::path make_wide_tree(const fs::path& root) {
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 50; ++b) {
      const fs::path d = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      put(d / "f.txt");
      if (b % 7 == 0) put(d / "deeper/still/g.txt");
      if (b % 5 == 0) put(d / "skip_me/hidden.txt");
    }
    fs::create_symlink("a0", root / ("link" + std::to_string(a)));
    put(root / ("a" + std::to_string(a)) / "skip.txt");
  }
  return root;
}

TEST(OrderedTreeWalk, GivesTheSingleThreadedOrderWithAnyNumberOfThreads) {
  test_support::TempDir dir;
  const fs::path root = make_wide_tree(dir.path() / "tree");
  std::vector<std::string> expected;
  reference_walk(root, "", 0, std::nullopt, expected);
  ASSERT_GT(expected.size(), 1500u);
  for (size_t threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(ordered(root, threads), expected);
  }
  for (size_t depth : {0, 1, 2, 3}) {
    SCOPED_TRACE(depth);
    std::vector<std::string> shallow;
    if (depth > 0) reference_walk(root, "", 0, depth, shallow);
    EXPECT_EQ(ordered(root, 4, depth), shallow);
  }
}

// Dropping the walk part-way stops its threads and closes what it held.
TEST(OrderedTreeWalk, DroppedPartWayLeavesNoDescriptorOpen) {
  test_support::TempDir dir;
  const fs::path root = make_wide_tree(dir.path() / "tree");
  auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const size_t before = open_fds();
  for (size_t stop_after : {1, 10, 700}) {
    OrderedTreeWalk walk(open_dir(root), std::make_shared<SkipRules>(), TreeWalkOptions{std::nullopt, 6});
    for (size_t i = 0; i < stop_after; ++i) ASSERT_NE(walk.next(), nullptr);
  }
  EXPECT_EQ(open_fds(), before);
}

using test_support::in_unprivileged_child;

TEST(OrderedTreeWalk, AnUnreadableDirectoryIsAnErrorItemRightAfterItsEntry) {
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path root = dir.path() / "tree";
  put(root / "locked/secret.txt");
  for (int i = 0; i < 20; ++i) put(root / ("d" + std::to_string(i)) / "f");
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "locked", fs::perms::none);
  const std::string out = in_unprivileged_child([&] {
    std::string text;
    OrderedTreeWalk walk(open_dir(root), std::make_shared<TreeRules>(), TreeWalkOptions{std::nullopt, 4});
    while (const auto* item = walk.next()) {
      text +=
          (item->error != 0 ? "error " + std::to_string(item->error) + " " : "") + std::string(item->relative) + "\n";
    }
    return text;
  });
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_NE(out.find("locked\nerror " + std::to_string(EACCES) + " locked\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("d19/f\n"), std::string::npos) << out;
}

// Gathers what an unordered walk visits.
class Gather final : public TreeVisitor {
 public:
  explicit Gather(size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const ListedName& entry,
             const TreeKey& key) override {
    struct ::stat st {};
    const bool there = ::fstatat(dir_fd, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::lock_guard lock(mu);
    workers.insert(worker);
    const std::string rel =
        dir_relative.empty() ? std::string(entry.name) : std::string(dir_relative) + "/" + std::string(entry.name);
    if (!there) failures.push_back("gone " + rel);
    ++seen[rel];
    keys.emplace_back(key, rel);
    return ++count < stop_after_;
  }
  bool failed(std::string_view relative, std::error_code error) override {
    std::lock_guard lock(mu);
    failures.push_back(std::string(relative) + " " + std::to_string(error.value()));
    return true;
  }
  std::mutex mu;
  std::map<std::string, int> seen;
  std::set<size_t> workers;
  std::vector<std::string> failures;
  std::vector<std::pair<TreeKey, std::string>> keys;
  size_t count = 0;

  // What was visited, in the order of the keys.
  std::vector<std::string> in_key_order() {
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [k, rel] : sorted) out.push_back(rel);
    return out;
  }

 private:
  size_t stop_after_;
};

TEST(VisitTree, VisitsEveryKeptEntryOnceAndStopsWhenTold) {
  test_support::TempDir dir;
  const fs::path root = make_wide_tree(dir.path() / "tree");
  for (int i = 0; i < 1000; ++i) put(root / "big" / ("f" + std::to_string(i)));  // visited in slices
  std::vector<std::string> listed;
  reference_walk(root, "", 0, std::nullopt, listed);
  std::map<std::string, int> expected;
  std::vector<std::string> in_walk_order;
  for (const auto& item : listed) {
    const std::string rel = item.substr(0, item.rfind('@'));
    if (fs::is_directory(fs::symlink_status(root / rel))) continue;
    expected[rel] = 1;
    in_walk_order.push_back(rel);
  }
  for (const auto& [threads, private_tables] : {std::pair<size_t, bool>{0, false}, {5, false}, {5, true}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, private tables " << private_tables);
    Gather all;
    SkipRules rules;
    TreeWalkOptions options{std::nullopt, threads};
    options.private_descriptors = private_tables;
    visit_tree(open_dir(root), rules, all, options);
    EXPECT_EQ(all.seen, expected);
    EXPECT_EQ(all.in_key_order(), in_walk_order);
    EXPECT_TRUE(all.failures.empty());
    EXPECT_LE(all.workers.size(), threads + 1);
    EXPECT_LT(*all.workers.rbegin(), threads + 1);
  }
  // One level: the start's entries, its directories visited as entries.
  Gather flat;
  TreeRules everything;
  visit_tree(open_dir(root), everything, flat, TreeWalkOptions{1, 3});
  EXPECT_EQ(flat.seen.size(), 25u);  // a0..a11, link0..link11, big
  EXPECT_EQ(flat.seen.count("big"), 1u);

  Gather few(10);
  visit_tree(open_dir(root), everything, few, TreeWalkOptions{std::nullopt, 5});
  EXPECT_GE(few.count, 10u);
  EXPECT_LT(few.count, expected.size() / 2);  // stopped early, not at the end
}

// Each directory is entered (on a thread that holds it open) before anything
// below it is visited or entered; once the walk is over every thread of its
// team leaves, each once and all at the same time (they meet at a barrier
// that only the whole team passes).
class HookVisitor final : public TreeVisitor {
 public:
  bool visit(size_t, int, std::string_view dir_relative, const ListedName& entry, const TreeKey&) override {
    std::lock_guard lock(mu);
    if (!entered_dirs.contains(std::string(dir_relative))) out_of_order.push_back(std::string(entry.name));
    ++visits;
    return true;
  }
  bool failed(std::string_view, std::error_code) override { return true; }
  bool entered(size_t, int dir_fd, std::string_view relative) override {
    struct ::stat st {};
    const bool open = ::fstat(dir_fd, &st) == 0 && S_ISDIR(st.st_mode);
    std::lock_guard lock(mu);
    if (!open) out_of_order.push_back("closed " + std::string(relative));
    const size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string_view::npos ? "" : std::string(relative.substr(0, slash));
    if (!relative.empty() && !entered_dirs.contains(parent)) out_of_order.push_back(std::string(relative));
    if (!entered_dirs.insert(std::string(relative)).second) out_of_order.push_back("twice " + std::string(relative));
    return true;
  }
  void leaving(size_t worker, size_t team) override {
    {
      std::lock_guard lock(mu);
      if (!meeting) meeting.emplace(static_cast<std::ptrdiff_t>(team));
      teams.insert(team);
      left.push_back(worker);
    }
    meeting->arrive_and_wait();
    std::lock_guard lock(mu);
    visits_when_left.push_back(visits);
  }
  std::mutex mu;
  std::set<std::string> entered_dirs;
  std::vector<std::string> out_of_order;
  size_t visits = 0;
  std::optional<std::barrier<>> meeting;
  std::set<size_t> teams;
  std::vector<size_t> left;
  std::vector<size_t> visits_when_left;
};

TEST(VisitTree, EntersEachDirectoryBeforeWhatLiesBelowAndLeavesAsOneTeam) {
  test_support::TempDir dir;
  const fs::path root = make_wide_tree(dir.path() / "tree");
  for (int i = 0; i < 300; ++i) put(root / "big" / ("f" + std::to_string(i)));
  for (const auto& [threads, private_tables] : {std::pair<size_t, bool>{0, false}, {6, false}, {6, true}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, private tables " << private_tables);
    HookVisitor hooks;
    SkipRules rules;
    TreeWalkOptions options{std::nullopt, threads};
    options.private_descriptors = private_tables;
    visit_tree(open_dir(root), rules, hooks, options);
    EXPECT_TRUE(hooks.out_of_order.empty()) << hooks.out_of_order.front();
    EXPECT_TRUE(hooks.entered_dirs.contains(""));
    EXPECT_TRUE(hooks.entered_dirs.contains("a3/b14/deeper/still"));
    EXPECT_FALSE(hooks.entered_dirs.contains("a0/b0/skip_me"));
    ASSERT_EQ(hooks.teams.size(), 1u);
    const size_t team = *hooks.teams.begin();
    EXPECT_LE(team, threads + 1);
    std::sort(hooks.left.begin(), hooks.left.end());
    std::vector<size_t> everyone(team);
    for (size_t w = 0; w < team; ++w) everyone[w] = w;
    EXPECT_EQ(hooks.left, everyone);
    // Nothing is visited once the first thread has left.
    EXPECT_EQ(std::set<size_t>(hooks.visits_when_left.begin(), hooks.visits_when_left.end()),
              std::set<size_t>{hooks.visits});
  }
}

// The team grows with the work (a walk that ends within its first few
// hundred entries is the caller's alone, which the benchmarks measure): a
// walk of thousands of entries gets helpers that do part of it.
class ByWorker final : public TreeVisitor {
 public:
  bool visit(size_t worker, int, std::string_view, const ListedName&, const TreeKey&) override {
    if (worker > 0) ++by_helpers;
    ++all;
    return true;
  }
  bool failed(std::string_view, std::error_code) override { return true; }
  std::atomic<size_t> by_helpers{0};
  std::atomic<size_t> all{0};
};

TEST(VisitTree, ALargeWalkGetsHelpers) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "large";
  for (int i = 0; i < 4000; ++i) put(root / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i)));
  for (const bool private_tables : {false, true}) {
    SCOPED_TRACE(private_tables);
    ByWorker visitor;
    TreeRules everything;
    TreeWalkOptions options{std::nullopt, 6};
    options.private_descriptors = private_tables;
    visit_tree(open_dir(root), everything, visitor, options);
    EXPECT_EQ(visitor.all.load(), 4000u);
    EXPECT_GT(visitor.by_helpers.load(), 0u);
  }
}

// With tables of their own the walk's threads hold none of what the process
// has open: pipes the caller closes during the walk (one opened before the
// start's descriptor, one after) read as ended at once, not only once the
// walk's threads are gone; and each thread's `dir_fd` is valid on it.
class PrivateTablesVisitor final : public TreeVisitor {
 public:
  explicit PrivateTablesVisitor(std::vector<std::pair<int, int>> pipes) : pipes_(std::move(pipes)) {}
  bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const ListedName& entry,
             const TreeKey&) override {
    struct ::stat st {};
    if (::fstatat(dir_fd, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) bad_fd = true;
    std::unique_lock lock(mu_);
    seen.insert(std::string(dir_relative) + "/" + std::string(entry.name));
    if (worker > 0) {
      other_thread_ran_ = true;
      changed_.notify_all();
    } else if (reads_after_close.empty()) {
      // The caller's thread, in the process's table: close the write ends once
      // another thread has its table, then see whether anybody still holds one.
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return other_thread_ran_; });
      for (const auto& [read_end, write_end] : pipes_) {
        ::close(write_end);
        char c;
        reads_after_close.push_back(::read(read_end, &c, 1));
      }
    }
    return true;
  }
  bool failed(std::string_view relative, std::error_code error) override {
    std::lock_guard lock(mu_);
    failures.insert(std::string(relative) + " " + std::to_string(error.value()));
    return true;
  }
  std::set<std::string> seen;
  std::set<std::string> failures;
  std::atomic<bool> bad_fd{false};
  std::vector<ssize_t> reads_after_close;  // 0: ended; -1 (EAGAIN): still held

 private:
  std::vector<std::pair<int, int>> pipes_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool other_thread_ran_ = false;
};

TEST(VisitTree, PrivateTablesHoldNothingOfTheProcess) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "tree";
  for (int i = 0; i < 10; ++i) put(root / ("top" + std::to_string(i)));  // visited by the caller's thread first
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 200; ++j) put(root / ("d" + std::to_string(i)) / ("f" + std::to_string(j)));
  }
  int before[2];
  ASSERT_EQ(::pipe2(before, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd start = open_dir(root);
  int after[2];
  ASSERT_EQ(::pipe2(after, O_NONBLOCK | O_CLOEXEC), 0);
  PrivateTablesVisitor visitor({{before[0], before[1]}, {after[0], after[1]}});
  TreeRules everything;
  TreeWalkOptions options{std::nullopt, 6};
  options.private_descriptors = true;
  visit_tree(std::move(start), everything, visitor, options);
  ::close(before[0]);
  ::close(after[0]);
  EXPECT_EQ(visitor.reads_after_close, (std::vector<ssize_t>{0, 0})) << "a walk thread still holds a write end";
  EXPECT_FALSE(visitor.bad_fd.load());
  EXPECT_EQ(visitor.seen.size(), 10u + 40u * 200u);
  EXPECT_TRUE(visitor.failures.empty());
}

// A directory swapped for a link to outside after it was read and before
// the directory below it is: with private tables that one is opened by its
// path beneath the start, and the open refuses the link on the way (ELOOP);
// without, it is opened through its parent's descriptor, which still names
// the directory that was read. Neither walk leaves the tree.
TEST(VisitTree, ALinkSwappedInOnTheWayLeadsNowhere) {
  // The rules swap a for a link while it is judged, before a/inner is read.
  class SwapRules final : public TreeRules {
   public:
    explicit SwapRules(fs::path root) : root_(std::move(root)) {}
    std::shared_ptr<const DirScope> enter(int, std::string_view relative, std::span<const ListedName>,
                                          const std::shared_ptr<const DirScope>& parent) const override {
      if (relative == "a") {
        fs::rename(root_ / "a", root_ / "a_moved");
        fs::create_symlink(root_.parent_path() / "outside", root_ / "a");
      }
      return parent;
    }

   private:
    fs::path root_;
  };
  for (const bool private_tables : {false, true}) {
    SCOPED_TRACE(private_tables);
    test_support::TempDir dir;
    const fs::path root = dir.path() / "tree";
    put(dir.path() / "outside/inner/secret.txt");
    put(root / "a/inner/f.txt");
    for (int i = 0; i < 10; ++i) put(root / "a" / ("g" + std::to_string(i)));
    SwapRules rules(root);
    Gather g;
    TreeWalkOptions options{std::nullopt, 3};
    options.private_descriptors = private_tables;
    visit_tree(open_dir(root), rules, g, options);
    EXPECT_EQ(g.seen.count("a/inner/secret.txt"), 0u);
    EXPECT_EQ(g.seen.count("a/g0"), 1u);
    if (private_tables) {
      EXPECT_EQ(g.failures, std::vector<std::string>{"a/inner " + std::to_string(ELOOP)});
    } else {
      EXPECT_EQ(g.seen.count("a/inner/f.txt"), 1u);
      EXPECT_TRUE(g.failures.empty());
    }
  }
}

// Keys order entries as the depth-first walk does, ancestors first.
TEST(TreeKey, OrdersAsTheWalkDoes) {
  auto at = [](std::vector<uint32_t> dir, uint32_t index) {
    return TreeKey{std::make_shared<const std::vector<uint32_t>>(std::move(dir)), index};
  };
  const std::vector<TreeKey> ordered = {TreeKey{},     at({}, 0),  at({0}, 0), at({0}, 5),       at({0, 5}, 0),
                                        at({0, 5}, 9), at({0}, 6), at({}, 1),  at({1, 0, 0}, 3), at({2}, 0)};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
  }
}

// With a cutoff the walk still visits everything up to it, and little past.
TEST(VisitTree, StartsNothingPastTheCutoff) {
  test_support::TempDir dir;
  const fs::path root = make_wide_tree(dir.path() / "tree");
  Gather all;
  TreeRules everything;
  visit_tree(open_dir(root), everything, all, TreeWalkOptions{std::nullopt, 0});
  std::sort(all.keys.begin(), all.keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_GT(all.keys.size(), 800u);
  const auto& [cut, cut_path] = all.keys[100];
  TreeCutoff cutoff;
  cutoff.lower_to(all.keys[500].first);
  cutoff.lower_to(cut);
  cutoff.lower_to(all.keys[300].first);  // a later place does not raise it
  EXPECT_TRUE(cutoff.passed(all.keys[101].first));
  EXPECT_FALSE(cutoff.passed(cut));
  for (size_t threads : {0, 6}) {
    SCOPED_TRACE(threads);
    Gather some;
    visit_tree(open_dir(root), everything, some, TreeWalkOptions{std::nullopt, threads}, &cutoff);
    for (size_t i = 0; i <= 100; ++i) EXPECT_EQ(some.seen.count(all.keys[i].second), 1u) << all.keys[i].second;
    EXPECT_LT(some.seen.size(), all.keys.size() / 2);
  }
}

// Records the top directory of each directory entered, and once `wanted`
// are entered lowers the cutoff to the start, so that nothing more starts:
// what was entered shows which work the threads took first. Each entry takes
// a millisecond, time enough for every thread to start and take work.
class EnteringUntil final : public TreeVisitor {
 public:
  EnteringUntil(TreeCutoff& cutoff, size_t wanted) : cutoff_(cutoff), wanted_(wanted) {}
  bool visit(size_t, int, std::string_view, const ListedName&, const TreeKey&) override { return true; }
  bool failed(std::string_view, std::error_code) override { return true; }
  bool entered(size_t, int, std::string_view relative) override {
    if (relative.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    entered_dirs.push_back(std::string(relative.substr(0, relative.find('/'))));
    if (entered_dirs.size() == wanted_) cutoff_.lower_to(TreeKey{});
    return true;
  }
  std::mutex mu;
  std::vector<std::string> entered_dirs;  // the top directory of each

 private:
  TreeCutoff& cutoff_;
  const size_t wanted_;
};

// A walk with a cutoff wants its earliest results first: idle threads take
// the earliest work left, not the oldest (which lies last in walk order,
// where they would walk whole subtrees past where the results end).
TEST(VisitTree, WithACutoffIdleThreadsTakeTheEarliestWork) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "tree";
  for (int t = 0; t < 64; ++t) {
    for (int s = 0; s < 8; ++s) put(root / ("t" + std::to_string(t)) / ("s" + std::to_string(s)) / "f");
  }
  // The top directories in walk order (the order the file system lists them).
  Gather all;
  TreeRules everything;
  visit_tree(open_dir(root), everything, all, TreeWalkOptions{std::nullopt, 0});
  std::vector<std::string> tops;
  for (const std::string& rel : all.in_key_order()) {
    const std::string top = rel.substr(0, rel.find('/'));
    if (tops.empty() || tops.back() != top) tops.push_back(top);
  }
  ASSERT_EQ(tops.size(), 64u);
  const std::set<std::string> first_half(tops.begin(), tops.begin() + 32);
  TreeCutoff cutoff;
  EnteringUntil entering(cutoff, 16);
  visit_tree(open_dir(root), everything, entering, TreeWalkOptions{std::nullopt, 6}, &cutoff);
  EXPECT_GE(entering.entered_dirs.size(), 16u);
  for (const std::string& top : entering.entered_dirs) EXPECT_TRUE(first_half.contains(top)) << top;
}

TEST(VisitTree, ReportsWhatItCannotRead) {
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path root = dir.path() / "tree";
  put(root / "locked/secret.txt");
  put(root / "open/f");
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "locked", fs::perms::none);
  const std::string out = in_unprivileged_child([&] {
    std::string text;
    for (const bool private_tables : {false, true}) {
      Gather g;
      TreeRules everything;
      TreeWalkOptions options{std::nullopt, 2};
      options.private_descriptors = private_tables;
      visit_tree(open_dir(root), everything, g, options);
      for (const auto& f : g.failures) text += "failed " + f + "\n";
      for (const auto& [rel, n] : g.seen) text += rel + "\n";
    }
    return text;
  });
  fs::permissions(root / "locked", fs::perms::owner_all);
  const std::string once = "failed locked " + std::to_string(EACCES) + "\nopen/f\n";
  EXPECT_EQ(out, once + once);

  // A start that cannot be read at all is one failure of "".
  Gather none;
  TreeRules everything;
  visit_tree(UniqueFd(::open((root / "open/f").c_str(), O_RDONLY | O_CLOEXEC)), everything, none, TreeWalkOptions{});
  EXPECT_EQ(none.failures, std::vector<std::string>{" " + std::to_string(ENOTDIR)});
}

}  // namespace
}  // namespace base
