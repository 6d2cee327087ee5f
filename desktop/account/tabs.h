// The desktop configuration folder and the tabs file `desktop-tabs.json` in it, which remembers
// the open workspace tabs across restarts.
//
// Invariant: a save never lets an older snapshot overwrite a newer one. Every collection of the
// tab list gets a strictly larger version; a write whose version is below the last written one
// is skipped. Each write is whole or old: a temporary file beside the target, flushed, renamed,
// and the folder flushed; a failed write is logged and the next save tries again.
//
//   uint64_t version = tabs_file.NextVersion();          // under the tab registry's lock
//   tabs_file.Write(desktopConfigDir(), entries, active, version);  // may run after it
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/account/tabs_codec.h"
#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kDesktopTabsFileName = "desktop-tabs.json";

// The folder of the desktop program's state files: the deployment profile's desktop folder when
// one is set, else VUSK_DESKTOP_CONFIG_DIR when it is absolute (cleaned), else `vusk` in the
// user's configuration folder, else `.vusk` in the home folder (a relative `.vusk` without one).
// Never created here; each writer creates it with mode 0700.
std::string desktopConfigDir();
// Set once at start by the shell when a deployment profile is in force (its `data/desktop`);
// an empty path clears it.
void setDeploymentDesktopConfigDir(std::string path);

// The ids of `tab_order` that name a live tab (first occurrence), then the other live tabs in
// ascending byte order; `changed` when that differs from `tab_order` in length or needed the
// second list.
struct OrderedTabIDs {
  std::vector<std::string> ids;
  bool changed = false;
};
OrderedTabIDs orderedTabIDsSnapshot(const std::vector<std::string>& tab_order,
                                    const std::vector<std::string>& live_ids);

class DesktopTabsFileWriter {
 public:
  // The version of the content being collected; the caller holds the tab registry's lock for
  // writing, so versions follow the order of the registry's changes.
  uint64_t NextVersion();
  // Writes the file unless a newer version was already written. Failures are logged only.
  void Write(const std::string& folder, const std::vector<desktopTabEntry>& entries,
             const std::string& active_tab, uint64_t version);
  // The same with the failure returned (tests).
  Status WriteChecked(const std::string& folder, const std::vector<desktopTabEntry>& entries,
                      const std::string& active_tab, uint64_t version);

 private:
  std::mutex version_mu_;  // guards save_version_
  uint64_t save_version_ = 0;
  std::mutex save_mu_;  // tabsSaveMu: one writer at a time; guards last_written_
  uint64_t last_written_ = 0;
};

// The file of the desktop configuration folder; a missing, unreadable (larger than 16 MiB
// included) or undecodable file gives the empty value.
desktopTabsFile loadTabsFile();

}  // namespace vusk::desktop
