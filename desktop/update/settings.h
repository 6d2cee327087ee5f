// What the desktop updater knows about the build and the machine, in one explicit record: the
// release version and channel, where the feed is, the key that signs artifacts, where the cache
// and the installed executables are, and the few hooks (clock, waits, browser, quit) that tests
// and the application replace. `DefaultSettings()` gives the real program's values.
//
// Invariant: without a public key that parses, nothing is downloaded or installed.
//
//   update::Settings s = update::DefaultSettings();
//   s.appContext = app_ctx;
//   s.openURL = [&](const std::string& url) { window.OpenInBrowser(url); };
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop::update {

using Millis = std::chrono::milliseconds;
// Sleeps `d` unless the context ends first; true when it ended.
using WaitFn = std::function<bool(const Context& ctx, Millis d)>;

struct HttpSettings {
  std::string caFile;               // certificate authorities instead of the system's (tests)
  std::string configRoot = ".";     // whose configuration decides the proxy
  Millis headerTimeout{std::chrono::seconds(60)};  // a server that never answers
  Millis idleTimeout{std::chrono::seconds(60)};    // a body that stops moving
};

struct Settings {
  std::string version;      // the running release; "dev" (no version) checks nothing
  std::string channel;      // "canary" reads the canary feed
  std::string manifestURL;  // replaces the channel feeds when set (https only)
  std::string feedOrigin;   // "https://host" of the channel feeds; empty: no feed
  std::string sourceRepository;  // "https://github.com/<owner>/<repo>" for the download page
  std::string publicKey;    // minisign key that signs artifacts; empty: no self-update
  std::string platform;     // "linux-amd64": names this machine's artifact
  std::string cacheBaseDir; // the "VUSK/updates" cache folder goes inside
  bool selfUpdate = false;  // whether this build may download and install by itself
  // The installed program and the engine it ships with; empty: the running executable, and
  // `vusk-runtime/vusk` found beside it.
  std::string executable;
  std::string runtimeExecutable;
  HttpSettings http;

  // Under a deployment profile every in-app update is refused.
  std::function<bool()> managed;
  std::function<std::chrono::system_clock::time_point()> now;
  WaitFn wait;
  // Opens a page in the user's browser; empty: nothing is opened (no window yet).
  std::function<void(const std::string& url)> openURL;
  // Runs after a successful installation: the application's shutdown and exit. Empty: the
  // program keeps running and the new version starts next time.
  std::function<void()> afterInstall;
  // The application's context: downloads end with it.
  Context appContext = Context::Background();
};

// The build's values (compile-time definitions), this machine's platform key, the cache base
// folder and a managed check of the deployment-profile variable.
Settings DefaultSettings();

// The user's cache folder, else $TMPDIR, else "/tmp".
std::string defaultUpdateCacheBaseDir();

// A client with the configuration's proxy settings; with `force_ipv4` it dials IPv4 only.
Result<std::shared_ptr<netclient::HttpClient>> newHTTPClient(const Settings& settings, bool force_ipv4);

// `settings.wait`, or a plain wait on the context when none is set.
bool Wait(const Settings& settings, const Context& ctx, Millis d);

}  // namespace vusk::desktop::update
