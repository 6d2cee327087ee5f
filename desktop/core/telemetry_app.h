// The start-up ping: once per start, the anonymous installation identifier, the version and the
// platform are posted to the service's "/v1/ping". No retry; a failure is simply lost. Nothing
// is sent in a development build or with desktop.telemetry false.
#pragma once

#include <string_view>

#include "desktop/core/shell_settings.h"
#include "internal/base/context.h"

namespace vusk::desktop {

Status PostStartupPing(const Context& ctx, netclient::HttpClient& client, const std::string& endpoint,
                       std::string_view install_id, std::string_view version, std::string_view os,
                       std::string_view arch, std::string_view os_version);

// True when a ping was posted (whatever the answer).
bool SendStartupPing(const ShellSettings& settings, const Context& ctx);

}  // namespace vusk::desktop
