/*
 * Checks the sandbox environment at two levels: the composition functions are fed literal values,
 * while the remaining tests set real process variables or build real directory trees. The
 * environment tests plant recognisable host values and then search the resulting list for them.
 * The materialize tests damage the private home the way a jailed command could, call materialize
 * again and inspect both the home and whatever a link pointed at. Process variables and the
 * current directory are shared by the whole process, so these tests must not run concurrently in
 * one process.
 */
#include "sandbox/env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <functional>

#include "base/file.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace sandbox {
namespace {
namespace fs = std::filesystem;
using test_support::ScopedEnvVar;

// Keeps scanning after a match so that the last value wins, the rule EnvList states. nullopt means
// the name is absent, which the tests distinguish from an empty value.
std::optional<std::string> lookup(const EnvList& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : env) {
    if (k == name) found = v;
  }
  return found;
}

TEST(SearchPath, ComposesDeduplicatesAndFallsBack) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> home;
    std::set<std::string> dirs;
    std::string want;
  };
  // In the first case splitting leaves three entries and the two existing tool directories make
  // five; dropping the repeated "/usr/bin" and "/usr/local/bin" leaves three. The repeat of
  // "/usr/local/bin" comes from the tool list, so its early place in the host's PATH is the one
  // that counts.
  const Case cases[] = {
      {"duplicates and empty entries dropped, homebrew appended",
       "/usr/local/bin:/usr/bin::/usr/bin",
       std::nullopt,
       {"/opt/homebrew/bin", "/usr/local/bin"},
       "/usr/local/bin:/usr/bin:/opt/homebrew/bin"},
      {"no host PATH starts from the fallback", std::nullopt, std::nullopt, {}, "/usr/bin:/bin:/usr/local/bin"},
      {"skills venv first", "/usr/bin", "/h", {"/h/.nivra/skills-venv/bin"}, "/h/.nivra/skills-venv/bin:/usr/bin"},
      {"a trailing slash is the same path", "/usr/bin/:/usr/bin", std::nullopt, {}, "/usr/bin/"},
      {"a ':' in HOME makes joining fail",
       "/usr/bin:/bin",
       "/we:ird",
       {"/we:ird/.nivra/skills-venv/bin"},
       "/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    // Stands in for the disk, so the result does not depend on which tool directories the machine
    // has. Host PATH entries are never asked about: "/usr/bin" stays although no case lists it in
    // `dirs`.
    auto is_dir = [&](const std::string& p) { return c.dirs.count(p) > 0; };
    EXPECT_EQ(env::compose_search_path(c.path, c.home, is_dir), c.want) << c.name;
  }
}

TEST(GitIdentity, TrimsDefaultsAndRefusesControlCharacters) {
  struct Case {
    std::optional<std::string> name, email;
    std::string want_name, want_email;
  };
  const std::string dn(kDefaultAuthorName), de(kDefaultAuthorEmail);
  // The third row's second value is empty rather than absent, and both kinds give the default. In
  // the fourth, the newline and the tab sit inside the text, where trimming cannot reach them; the
  // last covers 0x07 and 0x7F, the latter lying outside the range below 0x20.
  const Case cases[] = {
      {"  ", std::nullopt, dn, de},    {"  Build Bot  ", " bot@example.com ", "Build Bot", "bot@example.com"},
      {std::nullopt, "", dn, de},      {"x\n[credential]\n\thelper = !evil", "a@b\tc", dn, de},
      {"bell\x07", "del\x7f", dn, de},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env::resolve_git_identity(c.name, c.email), std::make_pair(c.want_name, c.want_email))
        << c.name.value_or("<none>");
  }
}

// Host values are planted in three groups: names that must be replaced, such as HOME; names that
// must vanish, such as GIT_DIR, which would steer a child's git to the host's repository; and
// names that pass through, such as LANG.
TEST(IsolatedEnv, CarriesOnlyTheListedNames) {
  ScopedEnvVar home("HOME", "/host/home");
  ScopedEnvVar tmpdir("TMPDIR", "/host/tmp");
  ScopedEnvVar tmp("TMP", "/host/tmp2");
  ScopedEnvVar global("GIT_CONFIG_GLOBAL", "/host/.gitconfig");
  ScopedEnvVar token("WORKSPACE_TOKEN", "tok-secret");
  ScopedEnvVar key("OPENAI_API_KEY", "sk-secret");
  ScopedEnvVar dsn("AGENT_SENTRY_DSN", "https://k@sentry.example/1");
  ScopedEnvVar gh("GH_TOKEN", "ghp-secret");
  ScopedEnvVar git_dir("GIT_DIR", "/host/repo/.git");
  ScopedEnvVar root("WORKSPACE_ROOT", "/ws");
  ScopedEnvVar node("NODE_PATH", "");
  ScopedEnvVar lang("LANG", "C.UTF-8");
  const SandboxHome h = SandboxHome::for_workspace("/ws");
  // The arguments cover each treatment: a name to trim, a missing email that takes the default, an
  // id to trim, and a blank session id that must produce no variable.
  const EnvList env = env::isolated_command_env(h, " Bot ", std::nullopt, " p1 ", "  ");

  std::set<std::string> names;
  for (const auto& [k, v] : env) names.insert(k);
  // An upper bound, not an exact list: LC_ALL, for one, appears only if the machine has it.
  // NIVRA_SESSION_ID is left out because the session id passed above is blank.
  const std::set<std::string> allowed = {"PATH",
                                         "GIT_CONFIG_NOSYSTEM",
                                         "GIT_TERMINAL_PROMPT",
                                         "GH_TOKEN",
                                         "GITHUB_TOKEN",
                                         "GCM_INTERACTIVE",
                                         "GIT_SSH_COMMAND",
                                         "LANG",
                                         "LC_ALL",
                                         "LC_CTYPE",
                                         "TERM",
                                         "SSL_CERT_FILE",
                                         "SSL_CERT_DIR",
                                         "CURL_CA_BUNDLE",
                                         "REQUESTS_CA_BUNDLE",
                                         "GIT_SSL_CAINFO",
                                         "HOME",
                                         "GIT_CONFIG_GLOBAL",
                                         "TMPDIR",
                                         "TMP",
                                         "GIT_AUTHOR_NAME",
                                         "GIT_AUTHOR_EMAIL",
                                         "GIT_COMMITTER_NAME",
                                         "GIT_COMMITTER_EMAIL",
                                         "WORKSPACE_ROOT",
                                         "NODE_PATH",
                                         "NIVRA_PROJECT_ID"};
  for (const auto& n : names) EXPECT_TRUE(allowed.count(n)) << n << " leaked into the child environment";
  for (const auto& [k, v] : env) {
    // Catches a planted token that travels under an allowed name, as GH_TOKEN could. The DSN and
    // GIT_DIR values lack this word and are caught by the name check above instead.
    EXPECT_EQ(v.find("secret"), std::string::npos) << k;
    EXPECT_NE(v, "/host/home") << k;
  }
  EXPECT_EQ(lookup(env, "HOME"), "/ws/.nivra/sandbox-home");
  EXPECT_EQ(lookup(env, "GIT_CONFIG_GLOBAL"), "/ws/.nivra/sandbox-home/.gitconfig");
  EXPECT_EQ(lookup(env, "TMPDIR"), "/ws/.nivra/sandbox-home/tmp");
  EXPECT_EQ(lookup(env, "TMP"), "/ws/.nivra/sandbox-home/tmp");
  // Present but empty, not absent: the name is in the list, yet the host's token must not be its
  // value.
  EXPECT_EQ(lookup(env, "GH_TOKEN"), "");
  EXPECT_EQ(lookup(env, "GITHUB_TOKEN"), "");
  EXPECT_EQ(lookup(env, "GIT_AUTHOR_NAME"), "Bot");
  EXPECT_EQ(lookup(env, "GIT_COMMITTER_EMAIL"), std::string(kDefaultAuthorEmail));
  EXPECT_EQ(lookup(env, "NODE_PATH"), "");  // set but empty passes on empty
  EXPECT_EQ(lookup(env, "NIVRA_PROJECT_ID"), "p1");
  EXPECT_FALSE(lookup(env, "NIVRA_SESSION_ID"));
  EXPECT_EQ(lookup(env, "LANG"), "C.UTF-8");
  // Each replaced name appears once.
  for (const char* n : {"HOME", "TMPDIR", "TMP", "GIT_CONFIG_GLOBAL"}) {
    // lookup would hide a duplicate by returning the last value, so the entries are counted here.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const auto& p) { return p.first == n; }), 1) << n;
  }
}

TEST(IsolatedEnv, NodePathFromTheSkillsDirectoryWhenUnset) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / ".nivra/skills-node/node_modules");
  ScopedEnvVar home("HOME", dir.path().string());
  // Absent rather than empty, since an empty value would be passed on and the skills directory
  // never consulted.
  ScopedEnvVar node("NODE_PATH", std::nullopt);
  // HOME and the workspace differ on purpose: the modules exist only under the host's HOME, so
  // looking in the private home would find nothing.
  const EnvList env = env::isolated_command_env(SandboxHome::for_workspace("/ws"), {}, {}, {}, {});
  EXPECT_EQ(lookup(env, "NODE_PATH"), (dir.path() / ".nivra/skills-node/node_modules").string());
}

TEST(ProductGitEnv, NoGlobalConfigAndTheHostTemporaryDirectory) {
  ScopedEnvVar tmpdir("TMPDIR", "/host/tmp");
  ScopedEnvVar lc("LC_ALL", std::nullopt);
  const EnvList env = env::product_git_env();
  // Must be fatal: the loop below indexes the first eight entries without a further check.
  ASSERT_GE(env.size(), 8u);
  const std::vector<std::string> first = {"PATH",     "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_TERMINAL_PROMPT",
                                          "GH_TOKEN", "GITHUB_TOKEN",        "GCM_INTERACTIVE",   "GIT_SSH_COMMAND"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(env[i].first, first[i]);
  EXPECT_EQ(lookup(env, "GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(lookup(env, "GIT_SSH_COMMAND"), "ssh -o BatchMode=yes");
  // Here the host's temporary directory does get through; it is isolated_command_env that swaps it
  // for the private one.
  EXPECT_EQ(lookup(env, "TMPDIR"), "/host/tmp");
  // A locale variable the process lacks is omitted, not passed on as empty.
  EXPECT_FALSE(lookup(env, "LC_ALL"));
  // Compared with a fresh composition instead of a literal, because the value depends on the
  // machine's PATH and HOME.
  EXPECT_EQ(lookup(env, "PATH"), env::child_search_path());
}

TEST(WhichOnPath, FindsRegularFilesOnlyAndEmptyPiecesMeanHere) {
  test_support::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  // `a` comes first on the path, so accepting any existing entry would return this directory
  // instead of the file in `b`.
  fs::create_directories(a / "tool");  // a directory of that name is skipped
  fs::create_directories(b);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before anything looks at it.
  std::ofstream(b / "tool") << "not executable";
  ::chmod((b / "tool").c_str(), 0644);
  const std::string path = a.string() + ":" + b.string();
  EXPECT_EQ(env::which_on_search_path("tool", path), b / "tool");
  EXPECT_FALSE(env::which_on_search_path("missing", path));

  // A middle empty piece stands for the current directory.
  const fs::path cwd = fs::current_path();
  // Affects the whole process and is undone at the end of the test. The checks in between are
  // EXPECTs, so a failing one does not skip the restore.
  fs::current_path(dir.path());
  std::ofstream("here") << "x";
  // The result stays relative, without a directory in front, so it holds only as long as the
  // current directory does.
  EXPECT_EQ(env::which_on_search_path("here", a.string() + "::" + b.string()), fs::path("here"));
  EXPECT_EQ(env::which_on_search_path("here", ""), fs::path("here"));
  fs::current_path(cwd);
}

TEST(SandboxHomeMaterialize, WritesTheGitconfigAndNeverThroughALink) {
  test_support::TempDir ws;
  const SandboxHome h = SandboxHome::for_workspace(ws.path());
  EXPECT_EQ(h.home, ws.path() / ".nivra/sandbox-home");
  // Starts from an empty workspace, so this call also has to create the `.nivra` parent.
  ASSERT_TRUE(h.materialize(" Build Bot ", std::nullopt));
  EXPECT_TRUE(fs::is_directory(h.tmp));
  const std::string want =
      "# Nivra agent sandbox gitconfig. Do not inherit the host profile.\n[user]\n"
      "\tname = Build Bot\n\temail = " +
      std::string(kDefaultAuthorEmail) + "\n[credential]\n\thelper =\n[commit]\n\tgpgsign = false\n";
  EXPECT_EQ(base::read_file(h.gitconfig).value(), want);

  // A link planted at .gitconfig is replaced, its target left alone.
  const fs::path victim = ws.path() / "victim";
  std::ofstream(victim) << "untouched";
  fs::remove(h.gitconfig);
  fs::create_symlink(victim, h.gitconfig);
  // The identity also changes, so the text differs from the first run's. The name has an inner
  // newline and falls back to the default while the valid email is kept: each value is judged by
  // itself.
  ASSERT_TRUE(h.materialize("x\ny", "e@x"));
  EXPECT_EQ(base::read_file(victim).value(), "untouched");
  EXPECT_FALSE(fs::is_symlink(h.gitconfig));
  const std::string text = base::read_file(h.gitconfig).value();
  EXPECT_NE(text.find("\tname = Nivra\n\temail = e@x\n"), std::string::npos) << text;
  // Looks for leftovers by a part of the temporary's name, so this check depends on how the writer
  // names that file.
  for (const auto& e : fs::directory_iterator(h.home)) {
    EXPECT_EQ(e.path().filename().string().find(".gitconfig.tmp"), std::string::npos) << "temporary left behind";
  }
}

TEST(SandboxHomeMaterialize, AnEditedOrLinkedGitconfigIsRestored) {
  test_support::TempDir ws;
  const SandboxHome h = SandboxHome::for_workspace(ws.path());
  ASSERT_TRUE(h.materialize({}, {}));
  const std::string want = base::read_file(h.gitconfig).value();
  // Rewrites the file in place with a shorter text, so the size comparison alone is enough to spot
  // the change.
  std::ofstream(h.gitconfig) << "[credential]\n\thelper = !evil\n";
  ASSERT_TRUE(h.materialize({}, {}));
  EXPECT_EQ(base::read_file(h.gitconfig).value(), want);
  // A link to a file with the very same text is replaced all the same.
  const fs::path twin = ws.path() / "twin";
  // With identical text neither size nor content can give the link away; only the refusal to open
  // through it makes materialize replace it.
  std::ofstream(twin) << want;
  fs::remove(h.gitconfig);
  fs::create_symlink(twin, h.gitconfig);
  ASSERT_TRUE(h.materialize({}, {}));
  EXPECT_FALSE(fs::is_symlink(h.gitconfig));
  EXPECT_EQ(base::read_file(h.gitconfig).value(), want);
}

// A link (or a file) a jailed command left at the home's or its tmp's name
// is removed, never followed, and a real directory takes its place.
TEST(SandboxHomeMaterialize, ReplacesLinksAndFilesInPlaceOfItsDirectories) {
  test_support::TempDir ws;
  const fs::path elsewhere = ws.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "kept";
  struct Case {
    const char* name;
    std::function<void(const SandboxHome&)> plant;
  };
  // Each entry builds just enough of the tree for its obstacle: the home must exist before
  // something can be put at `tmp`, whereas for a link at the home only its parent is made, so the
  // name is still free.
  const Case cases[] = {
      {"link at tmp",
       [&](const SandboxHome& h) {
         fs::create_directories(h.home);
         fs::create_directory_symlink(elsewhere, h.tmp);
       }},
      {"link at the home",
       [&](const SandboxHome& h) {
         fs::create_directories(h.home.parent_path());
         fs::create_directory_symlink(elsewhere, h.home);
       }},
      {"file at tmp",
       [&](const SandboxHome& h) {
         fs::create_directories(h.home);
         std::ofstream(h.tmp) << "x";
       }},
      {"dangling link at tmp",
       [&](const SandboxHome& h) {
         fs::create_directories(h.home);
         // The target does not exist, so a check that followed the link would take `tmp` for
         // absent although its name is occupied.
         fs::create_directory_symlink(ws.path() / "missing", h.tmp);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered workspace per case, 0 to 3, keeps one obstacle from affecting the next.
    // `elsewhere` is shared, so damage done by any case stays visible to the later ones.
    const SandboxHome h = SandboxHome::for_workspace(ws.path() / std::to_string(n++));
    c.plant(h);
    ASSERT_TRUE(h.materialize({}, {})) << c.name;
    for (const fs::path& p : {h.home, h.tmp}) {
      // symlink_status does not follow links; a plain is_directory would accept a link to
      // `elsewhere` that was never replaced.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << c.name << ": " << p;
    }
    // If the home's link had been followed, the config file and `tmp` would have landed in its
    // target.
    EXPECT_FALSE(fs::exists(elsewhere / ".gitconfig")) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "tmp")) << c.name;
    EXPECT_FALSE(fs::exists(ws.path() / "missing")) << c.name;
    // The link itself must go without its target being emptied, as a removal that followed it
    // would do.
    EXPECT_EQ(base::read_file(elsewhere / "keep").value_or(""), "kept") << c.name;
  }
}

}  // namespace
}  // namespace sandbox
