// Obsidian, the note application the knowledge base opens: whether it is installed, and its
// install from the latest release. On this system the release's x86_64 AppImage becomes
// ~/Applications/Obsidian.AppImage (mode 0755); an `obsidian` on PATH counts as installed too.
//
// Downloaded code runs only after checking: the AppImage is installed only when its SHA-256
// equals the digest pinned in the repository for that version (kPinnedObsidianReleases); the
// release lookup and the download go over HTTPS only. One install runs at a time: a request
// while one runs joins it. Progress goes to the page as the window event "obsidian:install".
//
//   ObsidianInstaller installer({.emit = emit, .openURI = openExternal});
//   installer.InstallObsidian();  // returns at once
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class BoundMethods;

// Version -> SHA-256 (lower-case hex) of its x86_64 AppImage.
extern const std::map<std::string, std::string> kPinnedObsidianReleases;

struct ObsidianOptions {
  // Where the release lookup goes ("https://host[:port]", no final "/").
  std::string apiOrigin = "https://api.github.com";
  // Obsidian's download page, opened when the install cannot go on.
  std::string downloadPage = "https://obsidian.md/download";
  // PEM file of the authorities to trust instead of the system's (tests).
  std::string caFile;
  std::map<std::string, std::string> pinned = kPinnedObsidianReleases;
  // Sends a window event to the page.
  std::function<void(const std::string& name, const json::Value& payload)> emit;
  // Opens an address with the user's program (xdg-open).
  std::function<Status(const std::string& address)> openURI;
  // Ends with the program: a download in flight stops with it.
  Context parent = Context::Background();
};

struct ObsidianAsset {
  std::string url, version;
};
// The release record's version (one leading "v" dropped) and its first x86_64 AppImage.
Result<ObsidianAsset> obsidianAssetFromRelease(const json::Value& release);
// ~/Applications/Obsidian.AppImage; empty without a home.
std::string obsidianAppImagePath();

class ObsidianInstaller {
 public:
  explicit ObsidianInstaller(ObsidianOptions options);
  ~ObsidianInstaller();  // waits for a running install
  ObsidianInstaller(const ObsidianInstaller&) = delete;
  ObsidianInstaller& operator=(const ObsidianInstaller&) = delete;

  bool ObsidianInstalled() const;
  // Opens Obsidian's download page with the user's program. The page offers this, not the
  // install: no release is pinned in this build, so an install could never be checked.
  Status OpenDownloadPage() const;
  // Starts an install on a task of its own unless one runs; returns at once.
  void InstallObsidian();
  // For tests: waits for the running install.
  void wait();

 private:
  void run();
  Result<ObsidianAsset> latestAsset();
  // Into a temporary file beside the destination, checked, then renamed over it.
  Status download(const ObsidianAsset& asset, const std::string& digest, const std::string& dest);
  void emit(const std::string& state, const std::string& message, int percent);

  ObsidianOptions options_;
  std::mutex mu_;  // guards thread_
  std::thread thread_;
  std::atomic<bool> running_{false};
};

// ObsidianInstalled and InstallObsidian.
void RegisterObsidianMethods(BoundMethods& methods, ObsidianInstaller& installer);

}  // namespace vusk::desktop
