#include "desktop/shell/tab_mcp_connectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "desktop/serve/tab_turns.h"
#include "desktop/shell/app.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/legalrouting/legalrouting.h"

namespace vusk::desktop {

namespace {

constexpr size_t kMaxSnapshotBytes = size_t{8} << 20;

std::string RootOrDot(const std::string& root) { return TrimSpace(root).empty() ? "." : root; }

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return fileutil::CleanPath(ec ? path : abs.string());
}

Error Joined(const Error& first, const std::string& context, const Error& second) {
  return Error::WithCause(first.Text() + "\n" + context + ": " + second.Text(), first);
}

}  // namespace

bool isLegalResearchConnector(const config::PluginEntry& entry) {
  auto source = legalrouting::DetectSource(entry.Name, TrimSpace(entry.URL));
  return source && !source->empty();
}

Result<ConnectorConfigSnapshot> ConnectorConfigSnapshot::Capture(const std::string& root_in) {
  const std::string root = RootOrDot(root_in);
  const std::string in_root = root == "." ? "" : root + "/";
  ConnectorConfigSnapshot snap;
  for (const std::string& raw : {config::userConfigPath(), config::SourcePathForRoot(root), in_root + "vusk.toml",
                                 in_root + ".mcp.json"}) {
    if (TrimSpace(raw).empty()) continue;
    const std::string path = Absolute(raw);
    bool seen = false;
    for (const Saved& s : snap.files_) seen = seen || s.path == path;
    if (seen) continue;
    Saved saved{.path = path};
    auto refused = [&] { return Error::New("cannot snapshot non-regular or oversized config " + Quote(path)); };
    // No link is followed and no FIFO waited on: what is put back is what this path held.
    fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno != ENOENT) return refused();
      snap.files_.push_back(std::move(saved));
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxSnapshotBytes) {
      return refused();
    }
    auto content = fileutil::ReadAllCapped(fd.get(), kMaxSnapshotBytes, path);
    if (!content.ok()) return refused();
    saved.present = true;
    saved.content = std::move(*content);
    saved.mode = st.st_mode & 0777;
    snap.files_.push_back(std::move(saved));
  }
  return snap;
}

Error ConnectorConfigSnapshot::rollback(Error err) const {
  std::optional<Error> failed;
  for (const Saved& s : files_) {
    if (s.present) {
      // By rename: a link put at the path meanwhile is replaced, never written through.
      if (Status st = fileutil::AtomicWriteFile(s.path, s.content, s.mode); !st.ok() && !failed) failed = st.error();
    } else if (::unlink(s.path.c_str()) != 0 && errno != ENOENT && !failed) {
      failed = Error::New("remove " + s.path + ": " + std::string(std::strerror(errno)));
    }
  }
  if (!failed) return err;
  return Joined(err, "rollback legal-source config", *failed);
}

Status ensureLiveControllersRuntimeMutationAllowed(App& app, std::string_view what) {
  std::vector<TabPtr> open;
  {
    std::shared_lock lock(app.tabs().mu);
    for (const auto& [_, tab] : app.tabs().tabs) {
      if (hasActiveRuntimeWork(tab.get())) return rebuildControllerActiveWorkError(what);
      open.push_back(tab);
    }
    for (const auto& [_, tab] : app.tabs().detachedSessions) {
      if (hasActiveRuntimeWork(tab.get())) return rebuildControllerActiveWorkError(what);
    }
  }
  // The turns run in the children: each live one is asked as well.
  for (const TabPtr& tab : open) {
    if (VUSK_TRY(app.turns().tabBusy(tab))) return rebuildControllerActiveWorkError(what);
  }
  return Ok();
}

Status reloadLegalResearchRuntime(App& app) {
  VUSK_TRY(app.turns().rebuildAllTabsWithReload());
  return Ok();
}

Status reloadLiveTabServeProfiles(App& app) {
  std::unique_ptr<TabServeReload> reload = VUSK_TRY(app.tabServe().prepareReload());
  return reload->Commit();
}

Status runConnectorTransaction(App& app, const std::string& root, const std::function<Status()>& change,
                               std::string_view subject) {
  VUSK_TRY(ensureLiveControllersRuntimeMutationAllowed(app, subject));
  const ConnectorConfigSnapshot snap = VUSK_TRY(ConnectorConfigSnapshot::Capture(root));
  if (Status st = change(); !st.ok()) return snap.rollback(st.error());
  Status applied = reloadLegalResearchRuntime(app);
  if (applied.ok()) return Ok();
  // The files as they were, then the runtime built on them again.
  Error err = snap.rollback(applied.error());
  if (Status again = reloadLegalResearchRuntime(app); !again.ok()) {
    return Joined(err, "restore legal-source runtime", again.error());
  }
  return err;
}

}  // namespace vusk::desktop
