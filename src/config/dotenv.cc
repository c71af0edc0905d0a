/*
 * Loads a `.env` file into the process environment. The search climbs from the working directory
 * to the root and takes the first regular `.env` that passes the ownership and write checks; a
 * refused one is noted and the climb goes on. The text is parsed into pairs up to the first
 * malformed line, and the pairs before that line are still applied. Setting variables and walking
 * the password database both touch state shared by the whole process, so the load must not run
 * beside threads that read the environment.
 */
#include "config/dotenv.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/env.h"
#include "base/jail_writable.h"
#include "base/utf8.h"

namespace config::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// A single cursor, pos_, moves forward over the text. Each parsing step leaves it at the start of
// the next line or gives up, which ends the run. The text is only viewed, so it must outlive the
// parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Parsed run() {
    Parsed out;
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (text_[pos_] == '#') {
        skip_to_line_end();
        continue;
      }
      const size_t start = pos_;
      auto pair = parse_assignment();
      if (!pair) {
        out.malformed = true;
        // Counts the line breaks before the assignment, so a bad value that spans lines is
        // reported at its first line. In "A=1\nB" the start is 4, one break lies before it, and
        // the line is 2.
        out.malformed_line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + start, '\n'));
        return out;
      }
      out.pairs.push_back(std::move(*pair));
    }
    return out;
  }

 private:
  // The end of the text counts as a line end, so a last line needs no break. A carriage return
  // counts only when a line feed follows.
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n' || text_.substr(pos_, 2) == "\r\n"; }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  void skip_line_end() {
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
    skip_line_end();
  }

  std::optional<std::pair<std::string, std::string>> parse_assignment() {
    // "export" is a prefix only with a blank after it: `exported=1` and `export=1` are ordinary
    // keys, while `export = 1` is malformed because no key follows the prefix.
    if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() && is_blank(text_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    if (pos_ >= text_.size() || !is_key_start(text_[pos_])) return std::nullopt;
    const size_t key_start = pos_;
    while (pos_ < text_.size() && is_key_char(text_[pos_])) ++pos_;
    std::string key(text_.substr(key_start, pos_ - key_start));
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != '=') return std::nullopt;
    ++pos_;
    // Blanks must go before parse_value, which would take a leading one as the end of the value.
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '#') {  // `KEY= # note` is empty
      skip_to_line_end();
      return std::make_pair(std::move(key), std::string());
    }
    auto value = parse_value();
    // A NUL would cut the value short, since setenv takes a C string.
    if (!value || !base::is_valid_utf8(*value) || value->find('\0') != std::string::npos) return std::nullopt;
    return std::make_pair(std::move(key), std::move(*value));
  }

  // Up to and including the end of the assignment's last line.
  std::optional<std::string> parse_value() {
    std::string out;
    // Quotes may open and close inside a value and are dropped: `a"b c"d` gives `ab cd`. There is
    // no variable expansion; a '$' is copied as it stands.
    enum class Quote { none, single, dbl } quote = Quote::none;
    bool expecting_end = false;
    while (true) {
      // Only outside quotes does a line end close the value, so a quoted value may span lines.
      if (quote == Quote::none && at_line_end()) {
        skip_line_end();
        return out;
      }
      if (pos_ >= text_.size()) return std::nullopt;  // an unclosed quote
      const char c = text_[pos_++];
      // After an unquoted blank only more blanks, a carriage return or a comment may follow: `A=b
      // c` is malformed and `A=b #c` gives `b`. A '#' with no blank before it belongs to the
      // value, as in `A=b#c`.
      if (expecting_end) {
        if (is_blank(c) || c == '\r') continue;
        if (c == '#') {
          --pos_;
          skip_to_line_end();
          return out;
        }
        return std::nullopt;
      }
      // Handled before the backslash, which is therefore an ordinary character in single quotes. A
      // line break of CR LF becomes a plain LF.
      if (quote == Quote::single) {
        if (c == '\'')
          quote = Quote::none;
        else if (c != '\r' || pos_ >= text_.size() || text_[pos_] != '\n')
          out += c;
        continue;
      }
      // Holds both unquoted and in double quotes. An escaped space lets an unquoted value contain
      // one, and an unknown escape such as `\t` makes the line malformed.
      if (c == '\\') {
        if (pos_ >= text_.size()) return std::nullopt;
        const char e = text_[pos_++];
        switch (e) {
          case '\\':
          case '\'':
          case '"':
          case '$':
          case ' ': out += e; break;
          case 'n': out += '\n'; break;
          default: return std::nullopt;
        }
        continue;
      }
      if (quote == Quote::dbl) {
        if (c == '"')
          quote = Quote::none;
        else if (c != '\r' || pos_ >= text_.size() || text_[pos_] != '\n')
          out += c;
        continue;
      }
      if (c == '\'') {
        quote = Quote::single;
      } else if (c == '"') {
        quote = Quote::dbl;
      } else if (is_blank(c)) {
        expecting_end = true;
      } else if (c == '\r') {
        // a lone carriage return inside an unquoted value is dropped with the line end
      } else {
        out += c;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Calls `lookup(buffer, size)` (a getpwuid_r-like call: 0 or an errno)
// with a buffer that grows while it is too small, up to a bound no real
// record reaches.
template <typename Lookup>
bool with_record_buffer(Lookup lookup) {
  constexpr size_t kMostBytes = 1 << 20;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    const int rc = lookup(buffer.data(), buffer.size());
    if (rc != ERANGE) return rc == 0;
    // Sizes double from 16 KiB, and the lookup is tried at 1 MiB before this gives up.
    if (buffer.size() >= kMostBytes) return false;
    buffer.resize(buffer.size() * 2);
  }
}

class SystemAccounts final : public Accounts {
 public:
  std::optional<Account> user(uid_t uid) const override {
    std::optional<Account> out;
    with_record_buffer([&](char* buf, size_t size) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      const int rc = ::getpwuid_r(uid, &pw, buf, size, &found);
      // The record's strings point into buf, so the result is built here, while the buffer still
      // exists. An unknown uid gives rc 0 with a null record and leaves `out` empty.
      if (rc == 0 && found != nullptr) out = Account{found->pw_name, found->pw_gid};
      return rc;
    });
    return out;
  }
  std::optional<Group> group(gid_t gid) const override {
    std::optional<Group> out;
    with_record_buffer([&](char* buf, size_t size) {
      struct group gr {};
      struct group* found = nullptr;
      const int rc = ::getgrgid_r(gid, &gr, buf, size, &found);
      if (rc == 0 && found != nullptr) {
        out = Group{found->gr_name, {}};
        for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) out->members.emplace_back(*m);
      }
      return rc;
    });
    return out;
  }
  // A group's member list need not name the accounts that have it as their primary group, so the
  // whole password database is walked.
  bool primary_of_another(gid_t gid, uid_t uid) const override {
    bool found_one = false;
    ::setpwent();
    const bool walked = with_record_buffer([&](char* buf, size_t size) {
      struct passwd pw {};
      struct passwd* next = nullptr;
      int rc;
      while ((rc = ::getpwent_r(&pw, buf, size, &next)) == 0 && next != nullptr) {
        if (next->pw_gid == gid && next->pw_uid != uid) {
          found_one = true;
          break;
        }
      }
      // The end of the list; an entry too large for the buffer is read again.
      return rc == ENOENT ? 0 : rc;
    });
    ::endpwent();
    // A walk that failed part way cannot tell: the group counts as shared.
    return found_one || !walked;
  }
};

// Why the opened `.env` at `candidate` must not be loaded; nothing when it
// may. Its name and the file it leads to are both looked at: a link in a
// safe place into one a command may write is no safer.
std::optional<std::string> why_unsafe(const std::filesystem::path& candidate, int fd, const struct stat& st,
                                      const std::vector<std::filesystem::path>& jail_writable) {
  constexpr std::string_view kJailWritable = "a jailed command may write where it lies";
  if (base::lies_in_jail_writable_place(candidate.parent_path(), jail_writable)) return std::string(kJailWritable);
  std::error_code ec;
  // Asks the kernel where the open descriptor leads, rather than following the name again, which
  // may lead elsewhere by now. Without an answer the resolved name has to do.
  std::filesystem::path opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || opened.empty()) opened = std::filesystem::weakly_canonical(candidate, ec);
  if (base::lies_in_jail_writable_place(opened.parent_path(), jail_writable)) return std::string(kJailWritable);
  if (st.st_uid != ::geteuid()) return "not owned by the user running the agent";
  return why_writable_by_others(st.st_mode, st.st_gid, st.st_uid, system_accounts());
}

// The search of load_from_cwd, adding each regular `.env` it meets to `met`.
Outcome search(std::vector<std::filesystem::path>& met) {
  Outcome out;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return out;
  const std::vector<std::filesystem::path> jail_writable = base::jail_writable_places();
  for (;; dir = dir.parent_path()) {
    const std::filesystem::path candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      // Only an absent file, which includes a dangling link, lets the climb go on. Another error,
      // such as a directory that may not be searched, ends it with nothing loaded.
      if (errno != ENOENT) return out;
    } else if (S_ISREG(st.st_mode)) {
      // Noted before the open, so a file that cannot be read is recorded too.
      met.push_back(candidate);
      // Non-blocking: a FIFO swapped in after the stat must not hang the start.
      base::UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!fd.valid()) return out;
      // The file may have changed since the stat, so `st` is filled again from the descriptor and
      // the checks below judge what was really opened.
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto why = why_unsafe(candidate, fd.get(), st, jail_writable)) {
          out.passed_over.push_back(PassedOver{candidate, std::move(*why)});
        } else {
          const auto text = base::read_all(fd.get());
          if (!text) return out;
          out.loaded = candidate;
          const Parsed parsed = parse(*text);
          apply(parsed.pairs);
          if (parsed.malformed) out.stopped = StoppedAt{candidate, parsed.malformed_line};
          return out;
        }
      }
    }
    // Tested last, so that the root's own `.env` is looked at as well.
    if (!dir.has_relative_path()) return out;  // the root
  }
}

}  // namespace

Parsed parse(std::string_view text) { return Parser(text).run(); }

void apply(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [key, value] : pairs) {
    const char* current = std::getenv(key.c_str());
    // A variable already set wins, even when empty, and for a key given twice the first pair wins.
    // Only a current value that is not UTF-8 is replaced.
    if (current != nullptr && base::is_valid_utf8(current)) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

const Accounts& system_accounts() {
  static const SystemAccounts accounts;
  return accounts;
}

// Group write is accepted only for the owner's private group: it is the owner's primary group,
// bears the owner's name, lists nobody else and is no other account's primary group. Whatever
// cannot be looked up counts as shared. Mode 0644 passes without a lookup, and 0666 is refused at
// the first test.
std::optional<std::string> why_writable_by_others(mode_t mode, gid_t gid, uid_t uid, const Accounts& accounts) {
  if ((mode & S_IWOTH) != 0) return "writable by others";
  if ((mode & S_IWGRP) == 0) return std::nullopt;
  constexpr std::string_view kShared = "writable by a group others may be in";
  const std::optional<Account> user = accounts.user(uid);
  if (!user || user->gid != gid) return std::string(kShared);
  const std::optional<Group> group = accounts.group(gid);
  if (!group || group->name != user->name) return std::string(kShared);
  if (std::any_of(group->members.begin(), group->members.end(),
                  [&](const std::string& m) { return m != user->name; })) {
    return std::string(kShared);
  }
  if (accounts.primary_of_another(gid, uid)) return std::string(kShared);
  return std::nullopt;
}

Outcome load_from_cwd() {
  // A file passed over holds the user's keys as much as the one loaded.
  std::vector<std::filesystem::path> met;
  Outcome out = search(met);
  // Done here because the search returns from many places, and what it met must be recorded after
  // each of them.
  base::record_dotenv_files(std::move(met));
  return out;
}

}  // namespace config::dotenv
