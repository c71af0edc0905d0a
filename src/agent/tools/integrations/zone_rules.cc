#include "agent/tools/integrations/zone_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"

namespace agent::tools::integrations {
namespace {

using std::chrono::seconds;

// Where the system's zone files lie, as the zone database reads them.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";
// Local times this far past a file's last transition follow its rule: no
// offset reaches a day, so none of them can still fall before it.
constexpr std::chrono::hours kPastTableMargin{48};
// The TZif extension allows transition times within a week either side.
constexpr unsigned kMaxRuleHours = 167;
constexpr unsigned kMaxOffsetHours = 24;

// A zone's rule as a POSIX TZ text states it ("CET-1CEST,M3.5.0,M10.5.0/3"),
// with the TZif extensions (hours up to 167, negative transition times).
class PosixZoneRule {
 public:
  // None for a text this reader does not know, or daylight time without its
  // dates.
  static std::optional<PosixZoneRule> parse(std::string_view text);
  std::optional<date::sys_seconds> instant(date::local_seconds local) const;

  // Where daylight time starts or ends in a year: a day and a local time.
  struct Date {
    enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay } kind = Kind::kMonthWeekDay;
    unsigned day = 0;  // Jn: 1..365; n: 0..365
    unsigned month = 1;
    unsigned week = 1;     // 1..5, 5 the last
    unsigned weekday = 0;  // 0 Sunday
    std::chrono::seconds time = std::chrono::hours(2);
    date::local_seconds in(date::year year) const;
  };

 private:
  std::chrono::seconds std_offset_{0};  // east of UTC positive
  std::optional<std::chrono::seconds> dst_offset_;
  Date start_;
  Date end_;
};

class TzText {
 public:
  explicit TzText(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_digit() const { return !done() && std::isdigit(static_cast<unsigned char>(s_[i_])); }

  // "<...>" (any text but '>') or three or more letters.
  bool name() {
    if (take('<')) {
      const size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    const size_t start = i_;
    while (!done() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }

  std::optional<unsigned> number(size_t max_digits) {
    if (!at_digit()) return std::nullopt;
    unsigned value = 0;
    for (size_t n = 0; n < max_digits && at_digit(); ++n) value = value * 10 + static_cast<unsigned>(s_[i_++] - '0');
    return value;
  }

  // [+-]hh[:mm[:ss]]
  std::optional<seconds> clock_time(unsigned max_hours) {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number(3);
    if (!hours || *hours > max_hours) return std::nullopt;
    seconds t = std::chrono::hours(*hours);
    for (int part = 0; part < 2 && take(':'); ++part) {
      const auto value = number(2);
      if (!value || *value > 59) return std::nullopt;
      t += part == 0 ? seconds(std::chrono::minutes(*value)) : seconds(*value);
    }
    return negative ? -t : t;
  }

  std::optional<PosixZoneRule::Date> date() {
    using Kind = PosixZoneRule::Date::Kind;
    PosixZoneRule::Date d;
    if (take('J')) {
      const auto day = number(3);
      if (!day || *day < 1 || *day > 365) return std::nullopt;
      d.kind = Kind::kJulianNoLeap;
      d.day = *day;
    } else if (take('M')) {
      const auto month = number(2);
      if (!month || *month < 1 || *month > 12 || !take('.')) return std::nullopt;
      const auto week = number(1);
      if (!week || *week < 1 || *week > 5 || !take('.')) return std::nullopt;
      const auto weekday = number(1);
      if (!weekday || *weekday > 6) return std::nullopt;
      d.kind = Kind::kMonthWeekDay;
      d.month = *month;
      d.week = *week;
      d.weekday = *weekday;
    } else {
      const auto day = number(3);
      if (!day || *day > 365) return std::nullopt;
      d.kind = Kind::kZeroBasedDay;
      d.day = *day;
    }
    if (take('/')) {
      const auto time = clock_time(kMaxRuleHours);
      if (!time) return std::nullopt;
      d.time = *time;
    }
    return d;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

uint32_t be32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

int64_t be64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return static_cast<int64_t>(v);
}

// What follows a zone file's table: its last transition and the rule text.
struct ZoneFileTail {
  std::optional<date::sys_seconds> last_transition;
  std::string rule;
};

// A TZif file of version 2 or later: the 64-bit block after the 32-bit one,
// then the rule between two line feeds. Anything else (or a short file) has
// no rule to offer.
std::optional<ZoneFileTail> read_tail(std::string_view bytes) {
  constexpr size_t kHeader = 44;
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
  };
  auto counts_at = [&](size_t at) -> std::optional<Counts> {
    if (bytes.size() < at + kHeader || bytes.substr(at, 4) != "TZif") return std::nullopt;
    return Counts{be32(bytes, at + 20), be32(bytes, at + 24), be32(bytes, at + 28),
                  be32(bytes, at + 32), be32(bytes, at + 36), be32(bytes, at + 40)};
  };
  const auto v1 = counts_at(0);
  if (!v1 || bytes[4] < '2') return std::nullopt;
  const uint64_t v1_size = v1->time * 5 + v1->type * 6 + v1->chars + v1->leap * 8 + v1->isstd + v1->isut;
  const uint64_t second = kHeader + v1_size;
  if (second > bytes.size()) return std::nullopt;
  const auto v2 = counts_at(second);
  if (!v2) return std::nullopt;
  const uint64_t times = second + kHeader;
  const uint64_t v2_size = v2->time * 9 + v2->type * 6 + v2->chars + v2->leap * 12 + v2->isstd + v2->isut;
  const uint64_t footer = times + v2_size;
  if (footer >= bytes.size() || bytes[footer] != '\n') return std::nullopt;
  const size_t end = bytes.find('\n', footer + 1);
  if (end == std::string_view::npos) return std::nullopt;
  ZoneFileTail tail;
  if (v2->time > 0) tail.last_transition = date::sys_seconds(seconds(be64(bytes, times + (v2->time - 1) * 8)));
  tail.rule = std::string(bytes.substr(footer + 1, end - footer - 1));
  return tail;
}

std::optional<ZoneFileTail> zone_file_tail(std::string_view zone_name) {
  // The name is one the zone database listed, never a path of the caller's.
  auto bytes = base::read_file(std::filesystem::path(kZoneDir) / std::string(zone_name));
  if (!bytes) return std::nullopt;
  return read_tail(*bytes);
}

date::local_seconds PosixZoneRule::Date::in(date::year year) const {
  using namespace date;
  local_days day;
  switch (kind) {
    case Kind::kJulianNoLeap:
      // Day 60 is 1 March in every year: 29 February is never counted.
      day = local_days(year / January / 1) + days(this->day - 1) + days(year.is_leap() && this->day >= 60 ? 1 : 0);
      break;
    case Kind::kZeroBasedDay: day = local_days(year / January / 1) + days(this->day); break;
    case Kind::kMonthWeekDay: {
      const auto m = date::month(month);
      const auto wd = date::weekday(weekday);
      day = week == 5 ? local_days(year / m / wd[last]) : local_days(year / m / wd[week]);
      break;
    }
  }
  return day + time;
}

std::optional<PosixZoneRule> PosixZoneRule::parse(std::string_view text) {
  TzText in(text);
  PosixZoneRule rule;
  if (!in.name()) return std::nullopt;
  const auto std_offset = in.clock_time(kMaxOffsetHours);
  if (!std_offset) return std::nullopt;
  rule.std_offset_ = -*std_offset;  // POSIX counts west of UTC positive
  if (in.done()) return rule;
  if (!in.name()) return std::nullopt;
  rule.dst_offset_ = rule.std_offset_ + std::chrono::hours(1);
  if (!in.done() && !in.take(',')) {
    const auto dst_offset = in.clock_time(kMaxOffsetHours);
    if (!dst_offset) return std::nullopt;
    rule.dst_offset_ = -*dst_offset;
    if (!in.take(',')) return std::nullopt;
  } else if (in.done()) {
    // Daylight time without its dates: the zone file would have to say.
    return std::nullopt;
  }
  const auto start = in.date();
  if (!start || !in.take(',')) return std::nullopt;
  const auto end = in.date();
  if (!end || !in.done()) return std::nullopt;
  rule.start_ = *start;
  rule.end_ = *end;
  return rule;
}

std::optional<date::sys_seconds> PosixZoneRule::instant(date::local_seconds local) const {
  auto as_sys = [](date::local_seconds t, seconds offset) { return date::sys_seconds(t.time_since_epoch() - offset); };
  if (!dst_offset_) return as_sys(local, std_offset_);

  // The transitions around the local time's year, in order; at one instant
  // the earlier year's comes first (a rule that keeps daylight time all year
  // ends it where the next year's starts).
  struct Transition {
    date::sys_seconds at;
    int year;
    seconds offset_after;
  };
  std::vector<Transition> transitions;
  const int y = static_cast<int>(date::year_month_day(date::floor<date::days>(local)).year());
  for (int year = y - 1; year <= y + 1; ++year) {
    transitions.push_back({as_sys(start_.in(date::year(year)), std_offset_), year, *dst_offset_});
    transitions.push_back({as_sys(end_.in(date::year(year)), *dst_offset_), year, std_offset_});
  }
  std::stable_sort(transitions.begin(), transitions.end(), [](const Transition& a, const Transition& b) {
    return a.at != b.at ? a.at < b.at : a.year < b.year;
  });
  auto offset_at = [&](date::sys_seconds t) {
    seconds offset = transitions.front().offset_after == std_offset_ ? *dst_offset_ : std_offset_;
    for (const Transition& tr : transitions) {
      if (tr.at > t) break;
      offset = tr.offset_after;
    }
    return offset;
  };

  // The local time names an instant under each offset that is in force then.
  std::optional<date::sys_seconds> earliest;
  const std::array<seconds, 2> offsets = {std_offset_, *dst_offset_};
  for (const seconds offset : offsets) {
    const date::sys_seconds candidate = as_sys(local, offset);
    if (offset_at(candidate) != offset) continue;
    if (!earliest || candidate < *earliest) earliest = candidate;
  }
  return earliest;
}

}  // namespace

std::optional<date::sys_seconds> zone_instant(const date::time_zone& zone, date::local_seconds local) {
  if (const auto tail = zone_file_tail(zone.name())) {
    const bool past_table = !tail->last_transition ||
                            date::sys_seconds(local.time_since_epoch()) - kPastTableMargin > *tail->last_transition;
    if (past_table) {
      if (const auto rule = PosixZoneRule::parse(tail->rule)) return rule->instant(local);
    }
  }
  const date::local_info info = zone.get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // An hour that occurs twice counts at its first occurrence.
  return zone.to_sys(local, date::choose::earliest);
}

}  // namespace agent::tools::integrations
