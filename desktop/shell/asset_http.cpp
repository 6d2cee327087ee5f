/*
 * Implements header lookup and replacement, the stock 404 answer, and the conversion between
 * time_t and HTTP date text. Requests and responses share one case-blind search over an ordered
 * list of pairs, so a name may occur several times and the first one is returned. Dates are
 * handled in GMT with fixed English names, independent of the process's time zone.
 */
#include "desktop/shell/asset_http.h"

#include <strings.h>
#include <time.h>

namespace vusk::desktop {

namespace {

std::optional<std::string> Find(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AssetRequest::Header(std::string_view name) const { return Find(headers, name); }

std::optional<std::string> AssetResponse::Header(std::string_view name) const { return Find(headers, name); }

// Overwrites the first match in place, keeping its position and spelling, or appends. It cannot
// add a second header of one name, so repeated ones such as Set-Cookie go into `headers` directly.
void AssetResponse::Set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

AssetResponse NotFound() {
  AssetResponse r{.status = 404, .body = "404 page not found\n"};
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  return r;
}

std::string FormatHTTPDate(time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<time_t> ParseHTTPDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string s(text);
  char wday[4] = {}, mon[4] = {};
  struct tm tm {};
  int consumed = 0;
  // %n is not counted among the 7 fields and is reached after " GMT" has matched. Without that
  // ending `consumed` stays 0 and the size test refuses the text, as it does one with trailing
  // characters.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", wday, &tm.tm_mday, mon, &tm.tm_year, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
      static_cast<size_t>(consumed) != s.size()) {
    return std::nullopt;
  }
  // -1 marks an unknown month, since 0 is January.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0) return std::nullopt;
  // struct tm counts years from 1900: 2006 becomes 106.
  tm.tm_year -= 1900;
  return ::timegm(&tm);
}

}  // namespace vusk::desktop
