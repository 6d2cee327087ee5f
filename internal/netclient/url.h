// Just enough URL parsing for proxy choice and request routing, on top of libcurl's parser.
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
};

// Error code of a URL without a host part ("http://:8080").
inline constexpr std::string_view kURLNoHostCode = "url_no_host";

Result<ParsedURL> ParseURL(std::string_view url);

// The port of the URL, or the scheme's default (80 for http, 443 for https, 1080 for socks).
std::string PortOrDefault(const ParsedURL& url);

}  // namespace vusk::netclient
