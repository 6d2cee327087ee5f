// Text forms that stored files, hashes and messages depend on byte for byte:
//   Quote        -> "%q": double quotes, backslash escapes, printable Unicode kept as is
//   FormatFloat  -> "%v" of a float: shortest round-trip decimal, exponent form (1e-05, 1.5e+06)
//                   when the decimal exponent is below -4 or at least 6
//   FormatRFC3339Nano / ParseRFC3339 -> times with fractional seconds, trailing zeros dropped
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk {

// Go-style %q of a text: escapes `"`, `\`, control and non-printable characters (\a \b \f \n \r
// \t \v, \xNN for other bytes below 0x80 and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable code points).
std::string Quote(std::string_view text);
// The text as Quote shows it, without the quote marks and with `"` and `\` as they are: what may
// reach a person's screen from a path or a name that outside input chose. Controls (line feed,
// ESC and DEL included), C1 controls, bidirectional and other invisible format characters and
// invalid UTF-8 become visible escapes, so none can move the cursor or reorder the line.
std::string EscapeControls(std::string_view text);

// %v of a float64.
std::string FormatFloat(double value);

// Shortest round-trip digits of a finite double: `digits` without a point and `exponent10` such
// that value = 0.d1d2d3... * 10^exponent10 (the position of the decimal point). Zero gives
// digits "0" and exponent10 1.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int point = 0;  // decimal point position: value = 0.<digits> * 10^point
};
DecimalDigits ShortestDigits(double value);
// The digits without an exponent ("0.00012", "1500", "-2.5").
std::string FormatFixed(const DecimalDigits& d);
// The digits as d.ddde±X, the exponent with at least `min_exp_digits` digits.
std::string FormatExponent(const DecimalDigits& d, int min_exp_digits);

using SystemTime = std::chrono::system_clock::time_point;

// The reference's zero time, 0001-01-01T00:00:00Z, which lies before what a SystemTime holds:
// ParseRFC3339 reads that instant as this value and the formatters print it back so.
inline constexpr SystemTime kZeroTime = SystemTime::min();

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (and the point when the
// fraction is zero). `utc_offset_minutes` selects the zone shown; 0 prints "Z".
std::string FormatRFC3339Nano(SystemTime t, int utc_offset_minutes = 0);
// RFC 3339 with exactly the given number of fraction digits (0 for none), UTC.
std::string FormatRFC3339Fixed(SystemTime t, int fraction_digits);
// Accepts RFC 3339 with or without a fraction and with "Z" or a numeric offset. Refuses, as the
// reference does, impossible dates and out-of-range fields (no leap second), and times that a
// SystemTime cannot hold (outside about 1678 to 2262) other than the zero time.
Result<SystemTime> ParseRFC3339(std::string_view text);

// A time as the reference's time type holds it, for stored files whose times are data (a
// contract's term may end in 9999): any year a four-digit RFC 3339 text names, nanoseconds, and
// the UTC offset the text was written with, so that a time read writes back as it was. Times
// compare as instants; the offset takes no part. The default value is the zero time.
struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999999999
  int32_t offset_minutes = 0;      // the zone it is shown in

  // kZeroTime gives the zero time.
  static Timestamp FromSystem(SystemTime t, int offset_minutes = 0);
  // The instant as a SystemTime: the zero time gives kZeroTime, and a time beyond what one holds
  // the nearest it holds.
  SystemTime ToSystem() const;
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Timestamp& a, const Timestamp& b) {
    return a.seconds != b.seconds ? a.seconds <=> b.seconds : a.nanos <=> b.nanos;
  }
};

// ParseRFC3339's reading and checks, without its range limit.
Result<Timestamp> ParseTimestamp(std::string_view text);
// RFC 3339 with nanoseconds, trailing zeros dropped, in the time's own offset ("Z" for none).
std::string FormatTimestamp(const Timestamp& t);

// UTF-8 helpers shared by the formats.
// Decodes one code point at `pos`; returns the rune and its length, or (-1, 1) for an invalid
// byte sequence.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, int32_t rune);
bool IsValidUtf8(std::string_view s);
// Where the well-formed UTF-8 starting at `i` ends: `s.size()`, or the first byte of an invalid
// sequence.
size_t ValidUtf8RunEnd(std::string_view s, size_t i);
// The length of the well-formed UTF-8 sequence at `pos` (1 for ASCII), or 0 where DecodeRune
// would find an invalid one; a fast check that decodes nothing.
size_t ValidUtf8SequenceLength(std::string_view s, size_t pos);
// True when the three bytes at `p` are a character of U+1000..U+CFFF or U+E000..U+FFFF (CJK
// among them): a lead that allows no overlong form and no surrogate, then two continuation
// bytes. Such a sequence is well-formed whatever its value, so long runs are checked cheaply.
inline bool IsCommonThreeByte(const char* p) {
  const auto c = static_cast<unsigned char>(p[0]);
  const auto c1 = static_cast<unsigned char>(p[1]);
  const auto c2 = static_cast<unsigned char>(p[2]);
  return (c & 0xF0) == 0xE0 && c != 0xE0 && c != 0xED && (c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80;
}
// The number of code points, each byte of an invalid sequence counted as one.
size_t RuneCount(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace vusk
