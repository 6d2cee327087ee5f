/*
 * Turns a stored RFC 3339 time into wall-clock text by way of an ICU calendar: the time is parsed,
 * the zone name is tested, and the calendar yields the fields to print. An unknown zone moves both
 * the calendar and the printed name to UTC, while an unreadable time or an ICU failure gives an
 * empty string.
 */
#include "desktop/schedule/zoned_time.h"

#include <fmt/format.h>
#include <unicode/ucal.h>

#include <memory>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

struct CalendarCloser {
  void operator()(UCalendar* c) const { ucal_close(c); }
};

// Zone names are ASCII (the store admits no other); anything else is not a zone.
bool ZoneID(std::string_view zone, std::u16string& out) {
  if (zone.empty() || zone.size() > 64) return false;
  for (char c : zone) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out.push_back(static_cast<char16_t>(c));
  }
  UErrorCode status = U_ZERO_ERROR;
  UChar canonical[128];
  UBool system = false;
  ucal_getCanonicalTimeZoneID(out.data(), static_cast<int32_t>(out.size()), canonical, 128, &system, &status);
  // ICU also accepts custom offsets such as "GMT+8"; these succeed but are no system zones, so
  // both tests are needed.
  return U_SUCCESS(status) && system;
}

}  // namespace

std::string zonedLocalTime(std::string_view rfc3339, std::string_view zone) {
  auto at = ParseTimestamp(TrimSpace(rfc3339));
  if (!at.ok()) return "";
  std::u16string id;
  std::string name(zone);
  if (!ZoneID(zone, id)) {
    id = u"UTC";
    name = "UTC";
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCalendar, CalendarCloser> cal(
      ucal_open(id.data(), static_cast<int32_t>(id.size()), "en_US_POSIX", UCAL_GREGORIAN, &status));
  if (!cal || U_FAILURE(status)) return "";
  ucal_setMillis(cal.get(), static_cast<UDate>(at->seconds) * 1000.0, &status);
  // ICU counts months from 0: February comes back as 1 and prints as 02.
  const int year = ucal_get(cal.get(), UCAL_YEAR, &status), month = ucal_get(cal.get(), UCAL_MONTH, &status) + 1,
            day = ucal_get(cal.get(), UCAL_DATE, &status), hour = ucal_get(cal.get(), UCAL_HOUR_OF_DAY, &status),
            minute = ucal_get(cal.get(), UCAL_MINUTE, &status);
  if (U_FAILURE(status)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}（{}）", year, month, day, hour, minute, name);
}

}  // namespace vusk::desktop
