// Deadlines' times in their own zones, read in a binary that runs in Europe/Berlin: the
// computer's zone never leaks into them.
#include <gtest/gtest.h>

#include "desktop/schedule/zoned_time.h"

namespace vusk::desktop {
namespace {

TEST(ZonedLocalTime, EachInstantInItsOwnZone) {
  struct Case {
    const char* at;
    const char* zone;
    const char* want;
  } cases[] = {
      // Midnight in Beijing is the previous day in UTC and in Berlin.
      {"2027-02-28T16:00:00Z", "Asia/Shanghai", "2027-03-01 00:00（Asia/Shanghai）"},
      {"2027-03-01T07:59:00+08:00", "Asia/Shanghai", "2027-03-01 07:59（Asia/Shanghai）"},
      {"2027-02-28T16:00:00Z", "UTC", "2027-02-28 16:00（UTC）"},
      // Daylight saving of the deadline's zone, on both sides of its change.
      {"2027-03-28T00:30:00Z", "Europe/Berlin", "2027-03-28 01:30（Europe/Berlin）"},
      {"2027-03-28T01:30:00Z", "Europe/Berlin", "2027-03-28 03:30（Europe/Berlin）"},
      {"2027-07-01T12:00:00Z", "America/New_York", "2027-07-01 08:00（America/New_York）"},
      // Seconds are dropped, not rounded.
      {"2027-01-10T01:59:59.9Z", "Asia/Shanghai", "2027-01-10 09:59（Asia/Shanghai）"},
      // A zone the database does not know, or a hostile name: the UTC time, named UTC.
      {"2027-02-28T16:00:00Z", "Mars/Olympus", "2027-02-28 16:00（UTC）"},
      {"2027-02-28T16:00:00Z", "亚洲/上海", "2027-02-28 16:00（UTC）"},
      {"2027-02-28T16:00:00Z", "", "2027-02-28 16:00（UTC）"},
      {"明天", "Asia/Shanghai", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(zonedLocalTime(c.at, c.zone), c.want) << c.at << " " << c.zone;
}

}  // namespace
}  // namespace vusk::desktop
