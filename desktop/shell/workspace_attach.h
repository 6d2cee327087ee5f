// Pasted and dropped files of the active tab's composer, and exports through the save dialog.
//
// Invariant: the page never chooses a file to read or write by itself. A dropped path is taken
// only when it lies beneath the workspace (reached through no link) or when the window's own
// drop event delivered it; an export is written only to a path the save dialog returned in this
// run, once, as a temporary file renamed over the target (a link there is replaced, never
// followed). The attachment operations get the workspace root as their base: the process's
// working folder is never changed.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

class App;

// Paths handed over once, each for a limited time; at most `cap` are held (the oldest go).
class OneTimePaths {
 public:
  OneTimePaths(size_t cap, std::chrono::seconds ttl) : cap_(cap), ttl_(ttl) {}
  void Grant(std::string path);
  // True once for a granted, unexpired path.
  bool Take(const std::string& path);

 private:
  size_t cap_;
  std::chrono::seconds ttl_;
  std::mutex mu_;  // guards held_
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> held_;
};

// The paths the window's drop events delivered (the window layer grants, AttachDropped takes).
OneTimePaths& windowDroppedPaths();

// The save dialog's one filter for a MIME type, else a lower-cased extension with its dot.
std::pair<std::string, std::string> exportFileFilters(std::string_view mime, std::string_view ext);
// The proposed export name: "vusk-session.md" when blank, else its last path element.
std::string safeExportFilename(std::string_view name);

// SavePastedImage, SaveClipboardImage, SavePastedFile, AttachmentDataURL, AttachDropped,
// PickExportFile and SaveExportFile.
void registerAttachmentMethods(App& app);

}  // namespace vusk::desktop
