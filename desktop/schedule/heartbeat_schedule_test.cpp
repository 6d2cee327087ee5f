// Due times of recurring tasks in a zone with daylight saving: this binary runs in Europe/Berlin
// (set before any test and before any thread, so localtime_r and mktime see it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "desktop/schedule/heartbeat.h"
#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

const bool kBerlin = [] {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return true;
}();

int64_t Ms(const char* text) {
  if (!*text) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(ParseRFC3339(text)->time_since_epoch()).count();
}
HeartbeatTime At(const char* text) { return *ParseRFC3339(text); }

TEST(HeartbeatDueTimes, TableOfIntervalsAndMoments) {
  ASSERT_TRUE(kBerlin);
  struct Case {
    const char* interval;
    const char* created;
    const char* last;
    const char* now;
    bool due;
  } cases[] = {
      // A period: first due one period after creation, then one after each run.
      {"30m", "2027-01-05T10:00:00+01:00", "", "2027-01-05T10:29:59+01:00", false},
      {"30m", "2027-01-05T10:00:00+01:00", "", "2027-01-05T10:30:00+01:00", true},
      {"30m", "", "", "2027-01-05T10:00:00+01:00", true},
      {"30m", "2027-01-05T10:00:00+01:00", "2027-01-05T11:00:00+01:00", "2027-01-05T11:29:00+01:00", false},
      {"90", "2027-01-05T10:00:00+01:00", "", "2027-01-05T11:29:00+01:00", false},
      {"90", "2027-01-05T10:00:00+01:00", "", "2027-01-05T11:30:00+01:00", true},
      {"1h30", "2027-01-05T10:00:00+01:00", "", "2027-01-05T11:30:00+01:00", true},
      {"", "2027-01-05T10:00:00+01:00", "", "2028-01-05T10:00:00+01:00", false},
      {"0", "2027-01-05T10:00:00+01:00", "", "2028-01-05T10:00:00+01:00", false},
      {"-1h", "2027-01-05T10:00:00+01:00", "", "2028-01-05T10:00:00+01:00", false},
      {"abc", "2027-01-05T10:00:00+01:00", "", "2028-01-05T10:00:00+01:00", false},
      // Daily at 09:00: a task made at 10:00 first runs the next morning, once.
      {"24h|daily@09:00", "2027-01-05T10:00:00+01:00", "", "2027-01-06T08:59:00+01:00", false},
      {"24h|daily@09:00", "2027-01-05T10:00:00+01:00", "", "2027-01-06T09:00:00+01:00", true},
      {"24h|daily@09:00", "2027-01-05T10:00:00+01:00", "2027-01-06T09:00:30+01:00", "2027-01-06T20:00:00+01:00", false},
      {"|daily", "2027-01-05T10:00:00+01:00", "", "2027-01-06T09:00:00+01:00", true},
      // An invalid clock or kind: the period decides.
      {"24h|daily@25:00", "", "2027-01-05T10:00:00+01:00", "2027-01-06T09:59:00+01:00", false},
      {"24h|daily@25:00", "", "2027-01-05T10:00:00+01:00", "2027-01-06T10:00:00+01:00", true},
      {"24h|Daily@09:00", "", "2027-01-05T10:00:00+01:00", "2027-01-06T09:00:00+01:00", false},
      // Weekly on two days (4 January 2027 is a Monday).
      {"168h|weekly:MON, Wed@18:30", "2027-01-01T12:00:00+01:00", "", "2027-01-04T18:29:00+01:00", false},
      {"168h|weekly:MON, Wed@18:30", "2027-01-01T12:00:00+01:00", "", "2027-01-04T18:30:00+01:00", true},
      {"168h|weekly:MON, Wed@18:30", "2027-01-01T12:00:00+01:00", "2027-01-04T18:31:00+01:00",
       "2027-01-05T20:00:00+01:00", false},
      {"168h|weekly:MON, Wed@18:30", "2027-01-01T12:00:00+01:00", "2027-01-04T18:31:00+01:00",
       "2027-01-06T18:30:00+01:00", true},
      // Friday 08:00, last run a week ago at 09:00: no occurrence in the window, the period waits.
      {"168h|weekly:fri@09:00", "", "2027-01-01T09:00:00+01:00", "2027-01-08T08:00:00+01:00", false},
      {"168h|weekly:fri@09:00", "", "2027-01-01T09:00:00+01:00", "2027-01-08T09:00:00+01:00", true},
      // Every other Monday from a Wednesday's week, across the spring change of 28 March 2027.
      {"336h|biweekly:mon@09:00", "2027-03-17T12:00:00+01:00", "", "2027-03-22T09:00:00+01:00", false},
      {"336h|biweekly:mon@09:00", "2027-03-17T12:00:00+01:00", "", "2027-03-29T09:00:00+02:00", true},
      {"336h|biweekly:mon@09:00", "2027-03-17T12:00:00+01:00", "2027-03-29T09:00:05+02:00",
       "2027-04-05T09:00:00+02:00", false},
      {"336h|biweekly:mon@09:00", "2027-03-17T12:00:00+01:00", "2027-03-29T09:00:05+02:00",
       "2027-04-12T09:00:00+02:00", true},
      // The 31st is the month's last day; day 0 is the 1st.
      {"720h|monthly:31@09:00", "2027-01-01T00:00:00+01:00", "2027-03-31T09:00:00+02:00", "2027-04-30T08:59:00+02:00",
       false},
      {"720h|monthly:31@09:00", "2027-01-01T00:00:00+01:00", "2027-03-31T09:00:00+02:00", "2027-04-30T09:00:00+02:00",
       true},
      {"720h|monthly:31@09:00", "2027-01-01T00:00:00+01:00", "2027-01-31T09:00:00+01:00", "2027-02-28T09:00:00+01:00",
       true},
      {"720h|monthly:0@09:00", "2027-01-01T00:00:00+01:00", "2027-01-01T09:00:00+01:00", "2027-02-01T09:00:00+01:00",
       true},
      {"720h|monthly:31@12:00", "", "2027-01-31T12:00:00+01:00", "2027-03-31T10:00:00+02:00", true},
      // 29 February in a year without one is the 28th; month 13 is December.
      {"8760h|yearly:2-29@09:00", "2026-01-01T00:00:00+01:00", "2026-02-28T09:00:00+01:00", "2027-02-28T08:59:00+01:00",
       false},
      {"8760h|yearly:2-29@09:00", "2026-01-01T00:00:00+01:00", "2026-02-28T09:00:00+01:00", "2027-02-28T09:00:00+01:00",
       true},
      {"8760h|yearly:13-5@09:00", "2026-01-01T00:00:00+01:00", "2026-12-05T09:00:00+01:00", "2027-12-05T09:00:00+01:00",
       true},
  };
  for (const Case& c : cases) {
    HeartbeatTask task{.Interval = c.interval, .Enabled = true, .LastRunAt = Ms(c.last), .CreatedAt = Ms(c.created)};
    EXPECT_EQ(heartbeatTaskDueAt(At(c.now), task), c.due)
        << c.interval << " created " << c.created << " last " << c.last << " at " << c.now;
  }
}

TEST(HeartbeatDueTimes, LatestOccurrences) {
  struct Case {
    const char* interval;
    const char* now;
    const char* want;
  } cases[] = {
      {"24h|daily@09:00", "2027-03-28T08:00:00+02:00", "2027-03-27T09:00:00+01:00"},
      {"720h|monthly:31@09:00", "2027-04-30T10:00:00+02:00", "2027-04-30T09:00:00+02:00"},
      {"8760h|yearly:2-29@09:00", "2028-03-01T00:00:00+01:00", "2028-02-29T09:00:00+01:00"},
      {"168h|weekly:sun@23:59", "2027-10-31T23:59:00+01:00", "2027-10-31T23:59:00+01:00"},
  };
  for (const Case& c : cases) {
    auto at = previousHeartbeatScheduleAt(At(c.now), HeartbeatTask{.Interval = c.interval});
    ASSERT_TRUE(at.has_value()) << c.interval;
    EXPECT_EQ(*at, At(c.want)) << c.interval << " at " << c.now;
  }
  EXPECT_FALSE(parseHeartbeatSchedule("168h|weekly:xyz@09:00"));
  EXPECT_EQ(*parseInterval("1h30"), std::chrono::minutes(90));
  EXPECT_EQ(*parseInterval("500ms"), std::chrono::milliseconds(500));
  EXPECT_FALSE(parseInterval("abc").ok());
}

}  // namespace
}  // namespace vusk::desktop
