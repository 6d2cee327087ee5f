// Reports that the web interface sends (an interface crash, an exception, a performance
// problem, a bot diagnostic, feedback): built from the kind and the detail text, scrubbed, and
// posted at once to the crash service's "/v1/report". Nothing is kept for later.
#pragma once

#include <string>
#include <string_view>

#include "desktop/core/crash_report.h"
#include "desktop/core/shell_settings.h"
#include "internal/base/context.h"

namespace vusk::desktop {

// POSTs the record as JSON; any status from 300 on fails with "crash endpoint returned %s".
Status PostCrashReport(const Context& ctx, netclient::HttpClient& client, const std::string& endpoint,
                       const CrashReport& report);

// The bound method: does not consult desktop.telemetry.
Status ReportCrash(const ShellSettings& settings, const Context& ctx, std::string_view kind, std::string_view detail);

}  // namespace vusk::desktop
