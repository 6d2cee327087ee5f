/*
 * Converts text, floats and times to exact printed forms, and parses RFC 3339 times back. Text
 * goes through UTF-8 checks in which a bad byte is handled alone and the scan moves on by one.
 * Floats first become a sign, digits and a point position, which the fixed and exponent printers
 * share. Times pass through Timestamp, and the civil-date helpers convert between its day count
 * and calendar dates.
 */
#include "internal/base/format.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>

#include "internal/base/byte_scan.h"
#include "internal/base/display_text.h"
#include "internal/base/utf8_blocks.h"

namespace vusk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a quoted text keeps as it is: a visible code point or the plain space.
bool IsPrintRune(int32_t r) { return r == ' ' || IsVisibleRune(r); }

// Writes exactly `width` hex digits, highest first: value 0x1b with width 2 uses shifts 4 and 0
// and gives "1b".
void AppendHexEscape(std::string& out, char kind, uint32_t value, int width) {
  out += '\\';
  out += kind;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace

std::pair<int32_t, int> DecodeRune(std::string_view s, size_t pos) {
  utf8proc_int32_t rune = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &rune);
  // A failure still reports length 1, so a loop that adds the length advances even on bad input.
  if (n <= 0 || rune < 0) return {-1, 1};
  return {rune, static_cast<int>(n)};
}

void AppendRune(std::string& out, int32_t rune) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(rune, buf);
  // A result of zero means `rune` is no valid code point; U+FFFD then takes its place, so the
  // output still gains a character.
  if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Classifies by the lead byte, then checks the continuation bytes. `pos` must lie inside `s`, as
// `at` has no bounds check; the second-byte tests run only after `cont` has proved that the byte
// exists. A cut sequence such as E4 B8 at the end gives 0.
size_t ValidUtf8SequenceLength(std::string_view s, size_t pos) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const auto cont = [&](size_t k) { return pos + k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

size_t ValidUtf8RunEnd(std::string_view s, size_t i) {
  constexpr bytescan::Stops kStops{bytescan::kHigh, {}};
  // Plain ASCII (most events of a model's stream, keys and numbers) is passed over first: for a
  // short text the block check costs more to set up than the text does to look at.
  i = bytescan::SkipToStop<kStops>(s.data(), s.size(), i);
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return i;
  // The block check takes a valid prefix, which need not reach the first bad byte. The loop below
  // resumes from there and decides where the text goes wrong.
  i += utf8blocks::ValidPrefix(s.substr(i));
  while (i < s.size()) {
    i = bytescan::SkipToStop<kStops>(s.data(), s.size(), i);
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // Three bytes must remain, because IsCommonThreeByte reads them without a bound. Leads E0 and
    // ED fail it and take the full check below, where their second byte is limited.
    if (i + 3 <= s.size() && IsCommonThreeByte(s.data() + i)) {
      // A run of Chinese text stays in this loop, three bytes a step.
      do {
        i += 3;
      } while (i + 3 <= s.size() && IsCommonThreeByte(s.data() + i));
      continue;
    }
    const size_t n = ValidUtf8SequenceLength(s, i);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

bool IsValidUtf8(std::string_view s) { return ValidUtf8RunEnd(s, 0) == s.size(); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Eight bytes with no high bit set are eight characters: seven are added here, and the
      // loop's ++n, which `continue` still runs, adds the eighth.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        n += 7;
        continue;
      }
    }
    // Length 0 for a bad sequence is raised to 1, so the loop cannot stall.
    i += std::max<size_t>(1, ValidUtf8SequenceLength(s, i));
  }
  return n;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // One byte is replaced per step, so a cut three-byte character, E4 B8, turns into two U+FFFD.
    if (r < 0) {
      AppendRune(out, 0xFFFD);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Escapes what cannot be shown as it is; `quoted`: also the quote mark and the backslash, for a
// text between quotes that reads back.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      // `continue` resumes the outer loop, as `i` has already moved; `break` only leaves the
      // switch, for the printable test below.
      switch (c) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '"':
        case '\\':
          if (quoted) out += '\\';
          out += static_cast<char>(c);
          continue;
        default: break;
      }
      if (IsPrintRune(c)) {
        out += static_cast<char>(c);
      } else {
        AppendHexEscape(out, 'x', c, 2);
      }
      continue;
    }
    auto [rune, n] = DecodeRune(text, i);
    if (rune < 0) {
      // Shows the raw byte, since there is no code point to name: a lone FF becomes \xff.
      AppendHexEscape(out, 'x', c, 2);
      i += 1;
      continue;
    }
    if (IsPrintRune(rune)) {
      out.append(text.substr(i, n));
    } else if (rune < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<uint32_t>(rune), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<uint32_t>(rune), 8);
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

// to_chars without a precision gives the shortest digits that read back as the same double. For
// 1500 it writes "1.5e+03": digits "15" and exponent 3, so `point` is 4, as the value is 0.15 *
// 10^4. `value` must be finite, because the code relies on finding an exponent mark.
DecimalDigits ShortestDigits(double value) {
  DecimalDigits d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a '+' is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  for (char c : mantissa) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits == "0") {
    d.point = 1;
  } else {
    d.point = exp10 + 1;
  }
  return d;
}

// Places the point before, after or inside the digits. "12" with point -3 gives "0.00012", "15"
// with point 4 gets two zeros and gives "1500", and "25" with point 1 gives "2.5".
std::string FormatFixed(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0";
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

std::string FormatExponent(const DecimalDigits& d, int min_exp_digits) {
  // `point` counts from before the first digit, while this form has one digit ahead of the point,
  // hence the minus one: "1" with point -4 prints as 1e-05.
  int exp = d.digits == "0" ? 0 : d.point - 1;
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string digits = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(digits.size()) < min_exp_digits) {
    out.append(static_cast<size_t>(min_exp_digits) - digits.size(), '0');
  }
  return out + digits;
}

std::string FormatFloat(double value) {
  // NaN is the one value unequal to itself. It and the infinities must leave here, before
  // ShortestDigits.
  if (value != value) return "NaN";
  if (value == __builtin_inf()) return "+Inf";
  if (value == -__builtin_inf()) return "-Inf";
  DecimalDigits d = ShortestDigits(value);
  int exp = d.digits == "0" ? 0 : d.point - 1;
  // 100000 has exponent 5 and stays fixed; 1500000 has exponent 6 and becomes 1.5e+06.
  return (exp < -4 || exp >= 6) ? FormatExponent(d, 2) : FormatFixed(d);
}

namespace {

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end and January and February belong
  // to the year before. An era is 400 years, or 146097 days, and 719468 is the day number of
  // 1970-01-01 counted from 0000-03-01.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which gives era -1 and
  // year-of-era 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Ties the constant in the header to this calendar arithmetic at compile time.
static_assert(DaysFromCivil(1, 1, 1) * 86400 == Timestamp::kZeroSeconds);

// SystemTime counts nanoseconds in 64 bits: whole seconds within this, about 1678 to 2262.
constexpr int64_t kSystemSecondsLimit = INT64_MAX / 1000000000 - 1;

// The civil date of a day counted from 1970-01-01 (the inverse of DaysFromCivil).
constexpr void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days, so that 365 divides evenly into years. Day 59 gives doe
  // 135139 and yoe 370; `doy` and `mp` are then 0, which is 1970-03-01.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

std::string FormatTime(const Timestamp& t, int fraction_digits, bool trim) {
  const int offset_minutes = t.offset_minutes;
  const int64_t local = t.seconds + int64_t{offset_minutes} * 60;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: local -1 becomes day -1,
  // second 86399, or 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(year), month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buf;
  if (fraction_digits > 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros. Cutting the string truncates and does not round,
    // and `fraction_digits` must not exceed the nine digits written.
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(t.nanos));
    std::string f(frac, static_cast<size_t>(fraction_digits));
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) out += "." + f;
  }
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before splitting, so that -330 prints as "-05:30" with no minus on the
    // minutes.
    int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
    out += buf;
  }
  return out;
}

// `month` must be 1 to 12, as it indexes the table; ParseTimestamp checks it before calling.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Takes ASCII digits only, with no sign or space. On failure `out` may hold a partial number, so
// callers must test the result.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::FromSystem(SystemTime t, int offset_minutes) {
  // The sentinel is matched before any arithmetic, which would turn it into an ordinary date; the
  // requested offset is dropped.
  if (t == kZeroTime) return Timestamp{};
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Keeps nanos in 0 to 999999999: half a second before 1970 becomes second -1 with nanos
  // 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return Timestamp{secs, static_cast<int32_t>(nanos), offset_minutes};
}

SystemTime Timestamp::ToSystem() const {
  if (IsZero()) return kZeroTime;
  // One tick above the minimum, because the minimum itself is kZeroTime and an early date must not
  // be taken for the zero time.
  if (seconds < -kSystemSecondsLimit) return SystemTime::min() + SystemTime::duration(1);
  if (seconds > kSystemSecondsLimit) return SystemTime::max();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                     std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339Nano(SystemTime t, int utc_offset_minutes) {
  return FormatTime(Timestamp::FromSystem(t, utc_offset_minutes), 9, true);
}

std::string FormatRFC3339Fixed(SystemTime t, int fraction_digits) {
  return FormatTime(Timestamp::FromSystem(t), fraction_digits, false);
}

std::string FormatTimestamp(const Timestamp& t) { return FormatTime(t, 9, true); }

Result<Timestamp> ParseTimestamp(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Error::New("parse time " + Quote(s) + ": " + std::string(why));
  };
  int year, mon, day, hour, min, sec;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // positions read here exist.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, year) || s[4] != '-' || !ParseDigits(s, 5, 2, mon) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, min) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, sec)) {
    return bad("not RFC 3339");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns and the ninth 1. After that `scale` is 0, so further
      // digits are accepted but dropped.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("not RFC 3339");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // ParseDigits checks its own bounds, but the colon is read directly and needs the length test
    // before it.
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om)) {
      return bad("not RFC 3339");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("not RFC 3339");
  }
  if (pos != s.size()) return bad("not RFC 3339");
  // The reference's checks, in its order; no field is carried into the next.
  if (mon < 1 || mon > 12) return bad("month out of range");
  if (day < 1 || day > DaysInMonth(year, mon)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (min > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  // The fields are local time, so the offset is subtracted: 08:00:00+08:00 is stored as 00:00:00
  // UTC, with the offset kept for printing.
  const int64_t secs = DaysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec -
                       int64_t{offset} * 60;
  return Timestamp{secs, static_cast<int32_t>(nanos), offset};
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  const Timestamp t = VUSK_TRY(ParseTimestamp(s));
  // Must come before the range test, which the zero time would fail.
  if (t.IsZero()) return kZeroTime;
  // Out-of-range times are refused here because ToSystem would clamp them to the nearest value
  // without an error.
  if (t.seconds < -kSystemSecondsLimit || t.seconds > kSystemSecondsLimit) {
    return Error::New("parse time " + Quote(s) + ": year outside what can be stored");
  }
  return t.ToSystem();
}

}  // namespace vusk
