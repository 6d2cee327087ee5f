/*
 * Builds, encodes and posts one crash record in a single pass, ending with the error of the first
 * step that fails.
 */
#include "desktop/core/crash_app.h"

namespace vusk::desktop {

Status PostCrashReport(const Context& ctx, netclient::HttpClient& client, const std::string& endpoint,
                       const CrashReport& report) {
  std::string body = VUSK_TRY(EncodeCrashReport(report));
  return PostJSON(ctx, client, endpoint, body, "crash endpoint returned");
}

Status ReportCrash(const ShellSettings& settings, const Context& ctx, std::string_view kind, std::string_view detail) {
  CrashReport report = VUSK_TRY(CrashReportFromDetail(settings, kind, detail));
  // Checked after the record is built, so an unknown kind or blank detail is reported first.
  if (settings.serviceOrigin.empty()) return Error::New("crash service not configured");
  auto client = VUSK_TRY(NewHTTPClient(settings, false));
  return PostCrashReport(ctx, *client, settings.Endpoint("/v1/report"), report);
}

}  // namespace vusk::desktop
