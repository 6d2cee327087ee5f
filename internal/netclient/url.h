// Just enough URL parsing for proxy choice and request routing. It reads a URL as libcurl's
// parser did before (the texts of its refusals included), so that every caller — settings,
// proxy choice, address checks of fetches — sees the same host the transfer connects to: an
// IPv4 address written as one number or in hex ("http://2130706433/", "http://0x7f.1/") is
// read as the dotted address it names.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::netclient {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string host;      // without brackets for IPv6, as written (case kept)
  std::string port;      // empty when the URL names none
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool has_password = false;
  std::string path;      // as sent in a request: "/" when empty, dot segments removed
  std::string query;     // without the "?"
  bool has_query = false;
};

// Error code of a URL without a host part ("http://:8080").
inline constexpr std::string_view kURLNoHostCode = "url_no_host";

Result<ParsedURL> ParseURL(std::string_view url);

// `text` with each %XX decoded; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);
// `text` with every byte but the unreserved ones (letters, digits, "-._~") written %XX.
std::string PercentEncode(std::string_view text);

// The port of the URL, or the scheme's default (80 for http, 443 for https, 1080 for socks).
std::string PortOrDefault(const ParsedURL& url);

}  // namespace vusk::netclient
