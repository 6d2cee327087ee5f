// Times a person or another program may have written into a stored file: the first and last
// years a four-digit text names, the ends of what a nanosecond clock holds, offsets and
// nanoseconds. Every store keeps each of them byte for byte; the bad ones are refused where the
// store is strict.
#pragma once

#include <array>

namespace vusk::testing {

inline constexpr std::array<const char*, 8> kStoredTimes = {
    "0001-01-01T00:00:00.000000001Z",
    "0001-01-01T00:30:00+01:00",  // before the zero instant in UTC
    "1677-09-21T00:12:43.145224191Z",
    "1500-06-30T12:00:00.5-03:30",
    "2026-12-27T11:00:00.123456789+08:00",
    "2262-04-11T23:47:16.854775808Z",
    "9999-12-31T23:59:59.999999999Z",
    "9999-12-31T23:59:59+14:00",
};

inline constexpr std::array<const char*, 5> kBadStoredTimes = {
    "9999-13-01T00:00:00Z",       // no month 13
    "2026-02-29T00:00:00Z",       // not a leap year
    "10000-01-01T00:00:00Z",      // five-digit year
    "2026-12-27 11:00:00",        // no T, no zone
    "2026-12-27T11:00:00+24:00",  // offset out of range
};

}  // namespace vusk::testing
