#include "git_project_fs/remote.h"

#include "base/utf8.h"
#include "project_fs/layout.h"

namespace git_project_fs {
namespace {

constexpr std::string_view kTokenPrefix = "https://x-access-token:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url) {
  const std::string_view trimmed = base::trim(url);
  if (!trimmed.starts_with(kTokenPrefix)) return std::nullopt;
  const std::string_view rest = trimmed.substr(kTokenPrefix.size());
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  InstallationAuth auth;
  auth.token = base::make_valid_utf8(percent_decode(rest.substr(0, at)));
  auth.clean_url = "https://" + std::string(rest.substr(at + 1));
  return auth;
}

}  // namespace git_project_fs

#include <fstream>
#include <sstream>
#include <system_error>

#include "git_project_fs/git_cmd.h"
#include "runtime/blocking.h"

namespace git_project_fs {
namespace {

std::string shown(const std::filesystem::path& p) { return base::make_valid_utf8(p.native()); }

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

runtime::Task<bool> is_git_repo(std::filesystem::path dir) {
  auto probe = [dir] { return exists_quietly(dir / ".git"); };
  const bool present = co_await runtime::on_blocking_pool(std::move(probe));
  co_return present;
}

runtime::Task<base::Result<void>> ensure_main_git_repo(std::filesystem::path main) {
  auto probe = [main] { return exists_quietly(main); };
  const bool present = co_await runtime::on_blocking_pool(std::move(probe));
  if (!present) {
    co_return base::fail("git project main repository missing at '" + shown(main) +
                         "'. On Electron, open the project so it can clone locally; on cloud, wait for provisioning "
                         "to finish.");
  }
  if (!co_await is_git_repo(main)) {
    co_return base::fail("git project main path exists but is not a git repository: '" + shown(main) +
                         "'. Re-open the project to re-clone (local) or re-provision (cloud).");
  }
  std::vector<std::string> args{"rev-parse", "HEAD"};
  auto head = co_await run_git_output(main, std::move(args));
  if (!head) {
    base::Error err = std::move(head.error());
    err.context("git project main at '" + shown(main) + "' has no HEAD commit");
    co_return base::fail(std::move(err));
  }
  co_return base::Result<void>();
}

runtime::Task<base::Result<void>> assert_worktree_ready(std::filesystem::path worktree) {
  enum class Kind { kMissing, kStatFailed, kNotDirectory, kDirectory };
  auto probe = [worktree]() -> std::pair<Kind, std::string> {
    if (!exists_quietly(worktree)) return {Kind::kMissing, ""};
    std::error_code ec;
    const auto st = std::filesystem::status(worktree, ec);
    if (ec) return {Kind::kStatFailed, ec.message()};
    return {std::filesystem::is_directory(st) ? Kind::kDirectory : Kind::kNotDirectory, ""};
  };
  const auto [kind, detail] = co_await runtime::on_blocking_pool(std::move(probe));
  switch (kind) {
    case Kind::kMissing: co_return base::fail("session worktree missing at '" + shown(worktree) + "'");
    case Kind::kStatFailed: {
      base::Error err(detail);
      err.context("stat worktree '" + shown(worktree) + "'");
      co_return base::fail(std::move(err));
    }
    case Kind::kNotDirectory:
      co_return base::fail("session worktree path is not a directory: '" + shown(worktree) + "'");
    case Kind::kDirectory: break;
  }
  const std::string unusable =
      "session worktree at '" + shown(worktree) + "' is not a usable git checkout (missing .git or HEAD)";
  if (!co_await is_git_repo(worktree)) co_return base::fail(unusable);
  std::vector<std::string> args{"rev-parse", "HEAD"};
  auto head = co_await run_git_output(worktree, std::move(args));
  if (!head) {
    // Git's own text (or the refusal of changed links) says why.
    base::Error err = std::move(head.error());
    err.context(unusable);
    co_return base::fail(std::move(err));
  }
  co_return base::Result<void>();
}

runtime::Task<base::Result<void>> ensure_nivra_git_exclude(std::filesystem::path dir) {
  auto update = [dir]() -> base::Result<void> {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir / ".git", ec) || ec) return {};
    const std::filesystem::path info = dir / ".git" / "info";
    std::filesystem::create_directories(info, ec);
    if (ec) {
      base::Error err(ec.message());
      err.context("create git info dir '" + shown(info) + "'");
      return base::fail(std::move(err));
    }
    const std::filesystem::path file = info / "exclude";
    std::string text;
    if (exists_quietly(file)) {
      std::ifstream in(file, std::ios::binary);
      if (!in) return {};  // unreadable: leave its lines alone
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
    const std::string nivra(project_fs::layout::kNivraDir);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::string_view t = base::trim(line);
      if (t == nivra || t == nivra + "/" || t == "/" + nivra + "/") return {};
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "# nivra session worktrees\n" + nivra + "/\n";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      base::Error err("write failed");
      err.context("write git exclude '" + shown(file) + "'");
      return base::fail(std::move(err));
    }
    return {};
  };
  auto result = co_await runtime::on_blocking_pool(std::move(update));
  co_return result;
}

}  // namespace git_project_fs
