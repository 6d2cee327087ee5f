// What the desktop program's outbound services need to know about the build and the machine:
// the release version and channel, the origin of the makers' crash and metrics service, the
// per-user support folder where pending reports and counts wait, the folder whose effective
// configuration decides proxies and switches, and (for tests and private mirrors) the
// certificate authorities to trust.
//
//   desktop::ShellSettings s = desktop::DefaultShellSettings();
//   auto client = VUSK_TRY(desktop::NewHTTPClient(s, /*force_ipv4=*/false));
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop {

struct ShellSettings {
  std::string version;        // "dev" in development builds: no crash flush, metrics or ping
  std::string channel;        // release channel
  std::string serviceOrigin;  // crash and metrics service, "https://host" without a final "/"
  std::string supportDir;     // crash-pending.json, metrics-pending.json, install-id
  std::string configRoot = ".";
  std::string caFile;  // empty: the system's authorities

  bool DevBuild() const { return version == "dev"; }
  // A build without a service origin has nowhere to send reports, counts or pings: its
  // start-up jobs leave their files alone, as a development build does.
  bool SendsNothing() const { return DevBuild() || serviceOrigin.empty(); }
  std::string Endpoint(std::string_view path) const;
};

// The build's settings (compile-time definitions) and the user's support folder.
ShellSettings DefaultShellSettings();

// The effective configuration of `configRoot` (the desktop has no workspace of its own to trust).
Result<config::Config> LoadShellConfig(const ShellSettings& settings);

// A client with the configuration's proxy settings and no overall time-out. With `force_ipv4`
// it dials over IPv4 only, with 30 s connection time-out and keep-alive. A configuration that
// does not load is the error.
Result<std::shared_ptr<netclient::HttpClient>> NewHTTPClient(const ShellSettings& settings, bool force_ipv4);

// Posts `body` as JSON; a status below 300 is success, any other fails with `failure_prefix`
// and the status line ("crash endpoint returned 500 Internal Server Error"). The response is
// closed in every case.
Status PostJSON(const Context& ctx, netclient::HttpClient& client, const std::string& url, const std::string& body,
                std::string_view failure_prefix);

}  // namespace vusk::desktop
