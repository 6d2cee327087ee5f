// A stored instant as the lawyer reads it in a named zone of the zone database, whatever zone
// the computer runs in: a deadline saved in Beijing at 00:00 stays 00:00 in a prompt written
// from UTC, where its RFC 3339 form says 16:00 of the day before.
//
//   zonedLocalTime("2027-02-28T16:00:00Z", "Asia/Shanghai")  // "2027-03-01 00:00（Asia/Shanghai）"
#pragma once

#include <string>
#include <string_view>

namespace vusk::desktop {

// "YYYY-MM-DD HH:MM（zone）"; in UTC, and named so, when the zone is unknown; "" for a time that
// does not read.
std::string zonedLocalTime(std::string_view rfc3339, std::string_view zone);

}  // namespace vusk::desktop
