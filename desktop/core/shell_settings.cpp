/*
 * Turns a ShellSettings value into what an outbound service uses: an endpoint URL, the loaded
 * configuration, an HTTP client and a finished JSON post. NewHTTPClient reads the configuration
 * through LoadShellConfig on each call and keeps nothing between calls.
 */
#include "desktop/core/shell_settings.h"

#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/netclient/status_text.h"

#ifndef VUSK_DESKTOP_VERSION
// With this default DevBuild() is true, so a build that defines no version sends nothing.
#define VUSK_DESKTOP_VERSION "dev"
#endif
#ifndef VUSK_DESKTOP_CHANNEL
#define VUSK_DESKTOP_CHANNEL "qa"
#endif
#ifndef VUSK_CRASH_SERVICE_ORIGIN
#define VUSK_CRASH_SERVICE_ORIGIN ""
#endif

namespace vusk::desktop {

using namespace std::chrono_literals;

std::string ShellSettings::Endpoint(std::string_view path) const {
  std::string origin = serviceOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + std::string(path);
}

ShellSettings DefaultShellSettings() {
  return {.version = VUSK_DESKTOP_VERSION,
          .channel = VUSK_DESKTOP_CHANNEL,
          .serviceOrigin = VUSK_CRASH_SERVICE_ORIGIN,
          .supportDir = config::userSupportDir()};
}

Result<config::Config> LoadShellConfig(const ShellSettings& settings) {
  return config::LoadForRoot(settings.configRoot, false);
}

Result<std::shared_ptr<netclient::HttpClient>> NewHTTPClient(const ShellSettings& settings, bool force_ipv4) {
  config::Config cfg = VUSK_TRY(LoadShellConfig(settings));
  netclient::TransportOptions options{.CAFile = settings.caFile};
  // Without the flag these three options keep the defaults of TransportOptions.
  if (force_ipv4) {
    options.ForceIPv4 = true;
    options.DialTimeout = 30s;
    options.KeepAlive = 30s;
  }
  return netclient::NewHTTPClient(cfg.NetworkProxySpec(), options);
}

Status PostJSON(const Context& ctx, netclient::HttpClient& client, const std::string& url, const std::string& body,
                std::string_view failure_prefix) {
  netclient::HttpRequest req{.Method = "POST", .URL = url, .Headers = {{"Content-Type", "application/json"}},
                             .Body = body};
  auto resp = VUSK_TRY(client.Do(ctx, req));
  const int status = resp->Status();
  // The status is read first, and closing before the test covers both the success and the failure
  // return.
  resp->Close();
  // 204 passes; 304 fails like 404 or 500.
  if (status < 300) return Ok();
  return Error::New(std::string(failure_prefix) + " " + netclient::StatusLine(status));
}

}  // namespace vusk::desktop
