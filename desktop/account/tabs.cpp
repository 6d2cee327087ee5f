/*
 * Picks the desktop configuration folder and saves and loads the tabs file in it. A save takes a
 * number from NextVersion while the tab list is collected and passes both to Write, which logs
 * whatever WriteChecked fails with; the number decides there whether the content still goes to
 * disk. loadTabsFile finds the folder through desktopConfigDir, while the writer uses the one its
 * caller names.
 */
#include "desktop/account/tabs.h"

#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

std::mutex deployment_dir_mu;  // guards DeploymentDir()
std::string& DeploymentDir() {
  // Allocated once and not destroyed, so the reference stays valid even for code that runs during
  // static destruction.
  static auto* dir = new std::string();
  return *dir;
}

// The tabs file is ours, but nothing stops a link or a FIFO from standing in its place.
constexpr size_t kMaxTabsFileBytes = size_t{16} << 20;

}  // namespace

void setDeploymentDesktopConfigDir(std::string path) {
  std::lock_guard guard(deployment_dir_mu);
  DeploymentDir() = std::move(path);
}

std::string desktopConfigDir() {
  {
    std::lock_guard guard(deployment_dir_mu);
    // The returned copy is made while the lock is still held, so a concurrent set cannot change
    // the string under it.
    if (!DeploymentDir().empty()) return DeploymentDir();
  }
  const char* raw = std::getenv("VUSK_DESKTOP_CONFIG_DIR");
  if (raw != nullptr) {
    std::string value(TrimSpace(raw));
    // A relative value is skipped rather than resolved against the working directory:
    // "relative/dir" falls through to the user's folder, while " /a/b/../c/ " gives "/a/c".
    if (!value.empty() && value.front() == '/') return fileutil::CleanPath(value);
  }
  const std::string base = config::osUserConfigDir();
  if (!base.empty()) return fileutil::CleanPath(base + "/vusk");
  const std::string home = config::userHomeDir();
  return home.empty() ? std::string(".vusk") : fileutil::CleanPath(home + "/.vusk");
}

OrderedTabIDs orderedTabIDsSnapshot(const std::vector<std::string>& tab_order,
                                    const std::vector<std::string>& live_ids) {
  const std::set<std::string> live(live_ids.begin(), live_ids.end());
  std::set<std::string> kept;
  OrderedTabIDs out;
  for (const std::string& id : tab_order) {
    if (live.contains(id) && kept.insert(id).second) out.ids.push_back(id);
  }
  std::vector<std::string> rest;
  for (const std::string& id : live) {
    if (!kept.contains(id)) rest.push_back(id);  // std::set walks in ascending byte order
  }
  // Kept ids stay in their old relative order, so equal length proves that none was dropped. {b,
  // gone, b, a} with a, b, c, d live keeps {b, a}, and 2 against 4 marks a change.
  out.changed = out.ids.size() != tab_order.size() || !rest.empty();
  out.ids.insert(out.ids.end(), rest.begin(), rest.end());
  return out;
}

uint64_t DesktopTabsFileWriter::NextVersion() {
  std::lock_guard guard(version_mu_);
  // The first number is 1, above the 0 that last_written_ starts with.
  return ++save_version_;
}

Status DesktopTabsFileWriter::WriteChecked(const std::string& folder,
                                           const std::vector<desktopTabEntry>& entries,
                                           const std::string& active_tab, uint64_t version) {
  std::lock_guard guard(save_mu_);
  // An equal version passes, so the same snapshot can be written again after a failure.
  if (version < last_written_) return Ok();  // newer content is already on disk
  const std::string bytes = VUSK_TRY(encodeDesktopTabsFile({entries, active_tab}));
  const std::string path = folder + "/" + std::string(kDesktopTabsFileName);
  VUSK_TRY(fileutil::AtomicWriteFile(path, bytes, 0600));
  VUSK_TRY(fileutil::SyncDirectory(folder));
  // Moves only after the file write and the folder flush both succeed, so a failed save does not
  // raise the bar for the ones that follow.
  last_written_ = version;
  return Ok();
}

void DesktopTabsFileWriter::Write(const std::string& folder,
                                  const std::vector<desktopTabEntry>& entries,
                                  const std::string& active_tab, uint64_t version) {
  Status st = WriteChecked(folder, entries, active_tab, version);
  if (!st.ok()) {
    log::Warn("vusk", "desktop tabs file not saved",
              {{"path", folder + "/" + std::string(kDesktopTabsFileName)}, {"err", st.error().Text()}});
  }
}

desktopTabsFile loadTabsFile() {
  const std::string path = desktopConfigDir() + "/" + std::string(kDesktopTabsFileName);
  auto bytes = fileutil::ReadRegularFile(path, {.max_bytes = kMaxTabsFileBytes});
  if (!bytes.ok()) return {};
  desktopTabsFile file;
  // Decoding may stop halfway with some fields filled; returning a fresh value drops that partial
  // result.
  if (!decodeDesktopTabsFileCompatible(*bytes, &file).ok()) return {};
  return file;
}

}  // namespace vusk::desktop
