/*
 * Gathers what the updater needs from build definitions, the environment and the configuration
 * folder. Where the build defines nothing, the fallbacks give version "dev", no self-update and an
 * empty key. `DefaultSettings` fills the record once; `newHTTPClient` and `Wait` read it
 * afterwards, with whatever hooks were replaced since.
 */
#include "desktop/update/settings.h"

#include <cstdlib>

#include "internal/base/build_info.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"

#ifndef VUSK_DESKTOP_VERSION
#define VUSK_DESKTOP_VERSION "dev"
#endif
#ifndef VUSK_DESKTOP_CHANNEL
#define VUSK_DESKTOP_CHANNEL "qa"
#endif
#ifndef VUSK_DESKTOP_UPDATE_PUBLIC_KEY
#define VUSK_DESKTOP_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VUSK_DESKTOP_SELF_UPDATE
#define VUSK_DESKTOP_SELF_UPDATE 0
#endif
#ifndef VUSK_DESKTOP_UPDATE_MANIFEST_URL
#define VUSK_DESKTOP_UPDATE_MANIFEST_URL ""
#endif
#ifndef VUSK_DESKTOP_UPDATE_ORIGIN
#define VUSK_DESKTOP_UPDATE_ORIGIN ""
#endif
#ifndef VUSK_DESKTOP_SOURCE_REPOSITORY
#define VUSK_DESKTOP_SOURCE_REPOSITORY "https://github.com/Kordwell/vusk"
#endif

namespace vusk::desktop::update {

using namespace std::chrono_literals;

std::string defaultUpdateCacheBaseDir() {
  if (std::string dir = config::osUserCacheDir(); !dir.empty()) return dir;
  // A relative TMPDIR is passed over, since the cache would then move with the working directory.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

Settings DefaultSettings() {
  Settings s;
  s.version = VUSK_DESKTOP_VERSION;
  s.channel = VUSK_DESKTOP_CHANNEL;
  s.manifestURL = VUSK_DESKTOP_UPDATE_MANIFEST_URL;
  s.feedOrigin = VUSK_DESKTOP_UPDATE_ORIGIN;
  s.sourceRepository = VUSK_DESKTOP_SOURCE_REPOSITORY;
  s.publicKey = VUSK_DESKTOP_UPDATE_PUBLIC_KEY;
  s.platform = BuildOS() + "-" + BuildArch();
  s.cacheBaseDir = defaultUpdateCacheBaseDir();
  s.selfUpdate = VUSK_DESKTOP_SELF_UPDATE != 0;
  // The variable is read at each call, so a profile set after startup still counts; an empty value
  // counts as unset.
  s.managed = [] {
    const char* profile = std::getenv("VUSK_DEPLOYMENT_PROFILE");
    return profile != nullptr && profile[0] != '\0';
  };
  return s;
}

Result<std::shared_ptr<netclient::HttpClient>> newHTTPClient(const Settings& settings, bool force_ipv4) {
  // Read anew for each client, so a changed proxy applies to the next one; a load error returns
  // here.
  config::Config cfg = VUSK_TRY(config::LoadForRoot(settings.http.configRoot, false));
  netclient::TransportOptions options{.ResponseHeaderTimeout = settings.http.headerTimeout,
                                      .CAFile = settings.http.caFile};
  // Only the IPv4 client gets these 30 s values; the other keeps the defaults of
  // `TransportOptions`.
  if (force_ipv4) {
    options.ForceIPv4 = true;
    options.DialTimeout = 30s;
    options.KeepAlive = 30s;
  }
  return netclient::NewHTTPClient(cfg.NetworkProxySpec(), options);
}

bool Wait(const Settings& settings, const Context& ctx, Millis d) {
  return settings.wait ? settings.wait(ctx, d) : ctx.WaitFor(d);
}

}  // namespace vusk::desktop::update
