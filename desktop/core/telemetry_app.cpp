/*
 * Sends one ping per call of SendStartupPing, which checks every condition before PostStartupPing
 * builds the JSON and posts it. Nothing here limits the number of calls; the caller sees to that.
 */
#include "desktop/core/telemetry_app.h"

#include "desktop/core/devinfo.h"
#include "desktop/core/metrics_app.h"
#include "internal/base/build_info.h"
#include "internal/base/json.h"

namespace vusk::desktop {

Status PostStartupPing(const Context& ctx, netclient::HttpClient& client, const std::string& endpoint,
                       std::string_view install_id, std::string_view version, std::string_view os,
                       std::string_view arch, std::string_view os_version) {
  json::Value body = {{"installId", install_id}, {"version", version}, {"os", os}, {"arch", arch}};
  // The field is left out, not sent empty, when the system version is unknown.
  if (!os_version.empty()) body["osVersion"] = os_version;
  std::string text = VUSK_TRY(json::Write(body));
  return PostJSON(ctx, client, endpoint, text, "ping endpoint returned");
}

bool SendStartupPing(const ShellSettings& settings, const Context& ctx) {
  // Tested first, so that a build that sends nothing neither loads the configuration nor asks for
  // an identifier.
  if (settings.SendsNothing()) return false;
  auto cfg = LoadShellConfig(settings);
  // A configuration that does not load counts as telemetry switched off.
  if (!cfg.ok() || !cfg->DesktopTelemetry()) return false;
  auto id = InstallID(settings);
  if (!id.ok()) return false;
  auto client = NewHTTPClient(settings, false);
  if (!client.ok()) return false;
  // The answer and any failure are ignored.
  (void)PostStartupPing(ctx, **client, settings.Endpoint("/v1/ping"), *id, settings.version, BuildOS(),
                        BuildArch(), PlatformOSVersion());
  return true;
}

}  // namespace vusk::desktop
