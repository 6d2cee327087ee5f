// Interval texts of recurring tasks and the rule that says whether a task is due. Calendar
// dates and clock times are those of the computer's local zone (localtime_r and mktime, so TZ
// decides); a clock time that a daylight-saving change skips or repeats is normalised by mktime
// the same way for every candidate.
#include <algorithm>
#include <ctime>
#include <limits>

#include "desktop/schedule/heartbeat.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

using Clock = std::chrono::system_clock;

// A digit string as a number; the default for anything else (and for a value too large).
int parsePositiveInt(std::string_view text, int fallback) {
  // Surrounding blanks are ignored and zero is accepted, but a sign is not a digit, so "-5" gives
  // the fallback. The limit is tested after each digit, which keeps v from overflowing int64_t
  // however long the text is.
  text = TrimSpace(text);
  if (text.empty()) return fallback;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int>::max()) return fallback;
  }
  return static_cast<int>(v);
}

// A missing or malformed number becomes -1 and fails the range test, so "25:00", "9:" and
// "9:00:30" are refused while "9:5" is 09:05. The outputs may be overwritten even when the result
// is false.
bool parseHeartbeatClock(std::string_view text, int* hour, int* minute) {
  text = TrimSpace(text);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  *hour = parsePositiveInt(text.substr(0, colon), -1);
  *minute = parsePositiveInt(text.substr(colon + 1), -1);
  return *hour >= 0 && *hour <= 23 && *minute >= 0 && *minute <= 59;
}

// Names match in any letter case. The result uses tm_wday's numbering, Sunday 0 to Saturday 6, and
// -1 stands for an unknown name.
int parseHeartbeatWeekday(std::string_view text) {
  static constexpr const char* kNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const std::string name = ToLowerASCII(TrimSpace(text));
  for (int i = 0; i < 7; ++i) {
    if (name == kNames[i]) return i;
  }
  return -1;
}

struct Civil {
  int year, month, day, wday;  // month 1-12, wday 0 Sunday
};

Civil CivilOf(HeartbeatTime t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm local {};
  ::localtime_r(&secs, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

// That local date (days may run over; mktime carries them) at hour:minute:00.
HeartbeatTime LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  // Callers may pass a day below 1: 3 January less five days is day -2, which mktime turns into 29
  // December.
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // -1 lets mktime work out whether summer time applies on that date; a fixed value would shift
  // part of the year by an hour.
  local.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&local));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  // Counting years from March puts the leap day last. For 1970-01-01 this gives y 1969, era 4, yoe
  // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The day is fitted to the month, not carried into the next: 31 becomes 30 in April, and 0 becomes
// 1. The month must be 1 to 12, as it indexes kDays.
HeartbeatTime monthlyCandidate(int year, int month, int day, int hour, int minute) {
  if (day < 1) day = 1;
  day = std::min(day, daysInMonth(year, month));
  return LocalTime(year, month, day, hour, minute);
}

// The local date of the Monday that begins t's week, as days since 1970 (Sunday belongs to the
// week that began six days earlier).
int64_t WeekStartDay(HeartbeatTime t) {
  const Civil c = CivilOf(t);
  return DaysFromCivil(c.year, c.month, c.day) - (c.wday + 6) % 7;
}

// Fixes which weeks count as even for a biweekly task: the creation week, else the week of the
// last run, else the current week.
HeartbeatTime Anchor(const HeartbeatTask& task, HeartbeatTime now) {
  if (task.CreatedAt != 0) return HeartbeatTime(std::chrono::milliseconds(task.CreatedAt));
  if (task.LastRunAt != 0) return HeartbeatTime(std::chrono::milliseconds(task.LastRunAt));
  return now;
}

// Walks back day by day from today and keeps the latest matching time that is not after now. With
// a window of 7, a task set only for today's weekday at a later hour finds nothing, since the same
// day last week is 7 back; heartbeatTaskDueAt then falls back to the period.
std::optional<HeartbeatTime> previousWeekly(HeartbeatTime now, const HeartbeatTask& task, const heartbeatSchedule& s,
                                            int window, bool alternate) {
  const Civil today = CivilOf(now);
  const int64_t anchor_week = WeekStartDay(Anchor(task, now));
  std::optional<HeartbeatTime> best;
  for (int back = 0; back < window; ++back) {
    const HeartbeatTime candidate = LocalTime(today.year, today.month, today.day - back, s.hour, s.minute);
    // The weekday is read at noon, since a clock time near midnight could land on the neighbouring
    // date when a clock change skips it.
    const Civil c = CivilOf(LocalTime(today.year, today.month, today.day - back, 12, 0));
    if (std::find(s.weekdays.begin(), s.weekdays.end(), c.wday) == s.weekdays.end()) continue;
    if (candidate > now) continue;
    // Whole weeks between the two Mondays counted in calendar days, so a week with a
    // daylight-saving change still counts as one.
    if (alternate) {
      // For a task created on Wednesday 17 March 2027 the anchor Monday is 15 March: 22 March is 1
      // week on and skipped, 29 March is 2 and kept. An odd negative count leaves -1, hence the
      // test against 0.
      const int64_t weeks = (DaysFromCivil(c.year, c.month, c.day) - (c.wday + 6) % 7 - anchor_week) / 7;
      if (weeks % 2 != 0) continue;
    }
    if (!best || candidate > *best) best = candidate;
  }
  return best;
}

}  // namespace

Result<std::chrono::nanoseconds> parseInterval(std::string_view interval) {
  std::string text(interval.substr(0, interval.find('|')));
  if (text.empty()) return std::chrono::nanoseconds(0);
  const char last = text.back();
  // A trailing number without a unit means minutes: "90" is read as "90m", and "1h30" as "1h30m",
  // which is 90 minutes.
  if (last != 'h' && last != 'm' && last != 's') text += "m";
  // A duration: optional sign, then numbers (fraction allowed) each with a unit.
  size_t i = 0;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
  if (i >= text.size()) return Error::New("invalid duration");
  long double total = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    bool digits = i > start;
    long double value = 0;
    for (size_t k = start; k < i; ++k) value = value * 10 + (text[k] - '0');
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      const size_t frac = i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      digits = digits || i > frac;
    }
    if (!digits) return Error::New("invalid duration");
    static const std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1.0L}, {"us", 1e3L}, {"µs", 1e3L}, {"ms", 1e6L}, {"s", 1e9L}, {"m", 60e9L}, {"h", 3600e9L}};
    bool found = false;
    for (const auto& [unit, nanos] : kUnits) {
      if (std::string_view(text).substr(i, unit.size()) == unit) {
        // "m" must not swallow the "m" of "ms".
        if (unit == "m" && std::string_view(text).substr(i, 2) == "ms") continue;
        total += value * nanos;
        i += unit.size();
        found = true;
        break;
      }
    }
    if (!found) return Error::New("invalid duration");
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return Error::New("invalid duration");
  }
  const auto nanos = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -nanos : nanos);
}

// Splits "period|kind:argument@clock". Without a usable calendar part the result is nullopt and
// the period decides; that covers a bad clock and an unknown kind. Kinds are case-sensitive, so
// "Daily" is unknown.
std::optional<heartbeatSchedule> parseHeartbeatSchedule(std::string_view interval) {
  const size_t bar = interval.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view calendar = TrimSpace(interval.substr(bar + 1));
  if (calendar.empty()) return std::nullopt;
  const size_t at = calendar.find('@');
  const std::string_view kind_part = calendar.substr(0, at);
  const std::string_view clock = at == std::string_view::npos ? "09:00" : calendar.substr(at + 1);
  heartbeatSchedule s;
  if (!parseHeartbeatClock(clock, &s.hour, &s.minute)) return std::nullopt;
  const size_t colon = kind_part.find(':');
  s.kind = std::string(kind_part.substr(0, colon));
  const std::string_view arg = colon == std::string_view::npos ? "" : kind_part.substr(colon + 1);
  if (s.kind == "daily") return s;
  if (s.kind == "weekly" || s.kind == "biweekly") {
    size_t from = 0;
    while (from <= arg.size()) {
      const size_t comma = arg.find(',', from);
      const int day = parseHeartbeatWeekday(arg.substr(from, comma == std::string_view::npos ? arg.npos : comma - from));
      // Unknown names are skipped, and the schedule fails only when no weekday is left.
      if (day >= 0) s.weekdays.push_back(day);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (s.weekdays.empty()) return std::nullopt;
    return s;
  }
  if (s.kind == "monthly") {
    s.day = parsePositiveInt(arg, 1);
    return s;
  }
  if (s.kind == "yearly") {
    const size_t dash = arg.find('-');
    s.month = std::clamp(parsePositiveInt(arg.substr(0, dash), 1), 1, 12);
    s.day = dash == std::string_view::npos ? 1 : parsePositiveInt(arg.substr(dash + 1), 1);
    return s;
  }
  return std::nullopt;
}

std::optional<HeartbeatTime> previousHeartbeatScheduleAt(HeartbeatTime now, const HeartbeatTask& task) {
  const std::optional<heartbeatSchedule> s = parseHeartbeatSchedule(task.Interval);
  if (!s) return std::nullopt;
  const Civil today = CivilOf(now);
  if (s->kind == "daily") {
    HeartbeatTime t = LocalTime(today.year, today.month, today.day, s->hour, s->minute);
    // The previous calendar day, not 24 hours less: at 08:00 on 28 March 2027 in Berlin the result
    // is 27 March 09:00, although only 23 hours lie between the two nine o'clocks.
    if (t > now) t = LocalTime(today.year, today.month, today.day - 1, s->hour, s->minute);
    return t;
  }
  if (s->kind == "weekly") return previousWeekly(now, task, *s, 7, false);
  if (s->kind == "biweekly") return previousWeekly(now, task, *s, 14, true);
  if (s->kind == "monthly") {
    HeartbeatTime t = monthlyCandidate(today.year, today.month, s->day, s->hour, s->minute);
    if (t > now) {
      const int year = today.month == 1 ? today.year - 1 : today.year;
      const int month = today.month == 1 ? 12 : today.month - 1;
      t = monthlyCandidate(year, month, s->day, s->hour, s->minute);
    }
    return t;
  }
  if (s->kind == "yearly") {
    HeartbeatTime t = monthlyCandidate(today.year, s->month, s->day, s->hour, s->minute);
    if (t > now) t = monthlyCandidate(today.year - 1, s->month, s->day, s->hour, s->minute);
    return t;
  }
  return std::nullopt;
}

// A calendar occurrence decides if there is one; otherwise the period does. Only the latest
// occurrence is compared with LastRunAt, so several missed days lead to one run.
bool heartbeatTaskDueAt(HeartbeatTime now, const HeartbeatTask& task) {
  using std::chrono::milliseconds;
  if (const auto occurrence = previousHeartbeatScheduleAt(now, task)) {
    // A task created at 10:00 with daily@09:00 is not due for that morning; its first occurrence
    // is the next day's.
    if (task.CreatedAt != 0 && *occurrence < HeartbeatTime(milliseconds(task.CreatedAt))) return false;
    return (task.LastRunAt == 0 || HeartbeatTime(milliseconds(task.LastRunAt)) < *occurrence) && *occurrence <= now;
  }
  auto period = parseInterval(task.Interval);
  // With an empty, zero, negative or unreadable period the task is not due, however long it has
  // waited.
  if (!period.ok() || period->count() <= 0) return false;
  const int64_t reference = task.LastRunAt != 0 ? task.LastRunAt : task.CreatedAt;
  if (reference == 0) return true;
  return now - HeartbeatTime(milliseconds(reference)) >= *period;
}

}  // namespace vusk::desktop
