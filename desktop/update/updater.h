// The desktop updater's bound methods: `CheckUpdate`, `OpenDownloadPage`, `DownloadUpdate`,
// `InstallUpdate` and `ApplyUpdate`, with progress sent to the page as the window event
// "updater:progress". The application registers them once; `Version` and `Platform` are the
// window's own.
//
// Invariant: nothing is installed that did not pass the signature by the build's key and the
// manifest's SHA-256, both checked at download and again at installation; under a deployment
// profile, in a build without self-update or without a key, nothing is downloaded or installed.
//
//   update::Settings settings = update::DefaultSettings();
//   settings.appContext = app_ctx;
//   update::RegisterMethods(methods, events, settings);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/bridge.h"
#include "desktop/update/cache.h"
#include "desktop/update/feed.h"
#include "desktop/update/settings.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop::update {

inline constexpr std::string_view kProgressEvent = "updater:progress";
inline constexpr std::string_view kManagedMessage =
    "UPDATE_MANAGED_PROFILE: 当前为受管部署，禁止在应用内下载或原位安装更新。请正常退出应用，由发布负责人使用离线 "
    "product.mjs upgrade 流程升级；打开下载页或手动替换 App 不会完成受管升级。";
inline constexpr std::string_view kSourceUnavailable = "UPDATE_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kNoValidVersion = "manifest has no valid version";
inline constexpr std::string_view kNotEnabledReason = "automatic updates are not enabled for this build";
inline constexpr std::string_view kNoKeyReason = "this build has no update signing key; cannot verify updates";

struct UpdateInfo {
  bool available = false;
  std::string current, latest, notes, channel;
  bool canSelfUpdate = false;
  bool manualOnly = false;
  std::string manualReason;
  bool downloaded = false;
  std::string downloadUrl;
  int64_t assetSize = 0;
  std::string err;

  json::Value ToJSON() const;
};

struct UpdateDownloadResult {
  std::string version, channel, path;
  int64_t size = 0;
  std::string sha256;

  json::Value ToJSON() const;
};

class Updater {
 public:
  Updater(Settings settings, desktop::WindowEvents& events);

  UpdateInfo CheckUpdate() const;
  Status OpenDownloadPage() const;
  // Nothing when the build cannot update itself and the download page was opened instead.
  Result<std::optional<UpdateDownloadResult>> DownloadUpdate() const;
  Status InstallUpdate() const;
  Status ApplyUpdate() const;

  bool managed() const;
  bool canSelfUpdate() const;
  std::string manualUpdateReason() const;
  UpdateInfo evaluate(const Manifest& manifest) const;
  Result<Manifest> fetchManifest(const Context& ctx, netclient::HttpClient& client) const;

 private:
  struct Verified {
    std::string bytes, signature;
  };
  // Refuses, before any request, what may not download or install here.
  Status refusal() const;
  Result<Manifest> fetchManifestWithDeadline() const;
  Result<Verified> downloadVerify(const Asset& asset) const;
  Error failUpdate(Error error) const;
  void emit(std::string_view phase, int64_t received, int64_t total, const std::string& err = {}) const;

  Settings settings_;
  desktop::WindowEvents& events_;
};

// Registers the five methods; the updater lives as long as the table holds them, and `events`
// must outlive the table (both belong to the application).
void RegisterMethods(desktop::BoundMethods& methods, desktop::WindowEvents& events, Settings settings);

}  // namespace vusk::desktop::update
