// One-line descriptions of network settings for reports that must not show secrets.
#pragma once

#include <string>
#include <string_view>

#include "internal/netclient/proxy_settings.h"

namespace vusk::netclient {

// "env", "off (direct)", "custom (<address without password>)", "custom (invalid)" or
// "auto (env)".
std::string Summary(const ProxySpec& spec);
// The URL with any password removed: "user:pw@" becomes "user@", a user-info part without a
// user name is dropped; the values of credential query parameters ("key", "api_key", "token",
// "signature" …) become "[redacted]".
std::string redactURL(std::string_view url);

}  // namespace vusk::netclient
