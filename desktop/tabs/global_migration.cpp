#include "desktop/tabs/global_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "desktop/account/projects_registry.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/topic_metadata.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/store/private_files.h"
#include "internal/store/sidecar.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The account whose global topics (live or archived) hold `topic`; empty when none does.
std::string OwnerOf(const desktopProjectFile& registry, const std::string& topic) {
  for (const auto& [key, account] : registry.globalAccounts) {
    if (containsDesktopString(account.topics, topic) || containsDesktopString(account.archivedTopics, topic)) {
      return key;
    }
  }
  return "";
}

// Every file of the conversation at `path`, by its name in the folder, with the name it takes.
std::vector<std::pair<std::string, std::string>> PartsOf(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  std::vector<std::pair<std::string, std::string>> parts;
  for (const sessionTrashArtifact& a : sessionTrashArtifacts(path, name)) parts.emplace_back(a.src, a.name);
  const std::string stem = store::SessionStem(path), stem_name = store::SessionStem(name);
  parts.emplace_back(store::SessionDraft(path), fs::path(store::SessionDraft(path)).filename().string());
  parts.emplace_back(stem + ".acp.json", stem_name + ".acp.json");
  return parts;
}

// Moves the conversation whole into `to` (a folder on the same volume: both are session
// folders below the support folder). The transcript goes last, so a move cut short leaves the
// conversation where a listing finds it, and a later sign-in finishes it.
Status MoveConversation(const std::string& from, const std::string& path, const std::string& to) {
  const std::string name = fs::path(path).filename().string();
  if (Present(Join(to, name))) return Error::New("a conversation of that name is already there");
  // Held open by a running program (its audit log is locked): left for later.
  control::SessionDeletionLock held = VUSK_TRY(control::LockSessionForDeletion(path));
  std::vector<std::pair<std::string, std::string>> parts = PartsOf(path);
  std::rotate(parts.begin(), parts.begin() + 1, parts.end());  // the transcript last
  if (auto subagents = sessionfile::ListSubagentsByParent(from, sessionfile::BranchID(path)); subagents.ok()) {
    const std::string into = Join(to, "subagents");
    for (const sessionfile::SubagentArtifact& s : *subagents) {
      for (const std::string& p : {s.SessionPath, s.MetaPath, s.AuditPath}) {
        if (p.empty() || !Present(p)) continue;
        VUSK_TRY(store::MakePrivateDirs(into));
        const std::string target = Join(into, fs::path(p).filename().string());
        if (::rename(p.c_str(), target.c_str()) != 0) return Error::New(p + ": " + std::strerror(errno));
      }
    }
  }
  for (const auto& [src, part] : parts) {
    if (!Present(src)) continue;
    const std::string target = Join(to, part);
    if (::rename(src.c_str(), target.c_str()) != 0) return Error::New(src + ": " + std::strerror(errno));
  }
  return Ok();
}

// The global conversations of `dir`, by path: those with a topic, as the desktop writes them.
std::vector<std::pair<std::string, std::string>> GlobalConversations(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code sec;
    if (p.extension() != ".jsonl" || !it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    auto meta = sessionfile::LoadBranchMeta(p.string());
    if (!meta.ok() || !meta->second || TrimSpace(meta->first.Scope) != "global") continue;
    const std::string topic(TrimSpace(meta->first.TopicID));
    if (!topic.empty()) out.emplace_back(p.string(), topic);
  }
  return out;
}

// The account's topics' titles, sources and times from the shared files, once: while its own
// files do not exist yet.
void CopyTopicMetadata(const desktopProjectFile& registry, const std::string& key) {
  const std::string own = globalTopicMetadataDir(key);
  const std::string shared = sharedGlobalTopicMetadataDir();
  if (own.empty()) return;
  // The files' names, as any root has them.
  const std::string titles = fs::path(topicTitlesPath("/r")).filename().string();
  const std::string sources = fs::path(topicTitleSourcesPath("/r")).filename().string();
  const std::string times = fs::path(topicCreatedAtsPath("/r")).filename().string();
  if (Present(Join(own, titles)) || !Present(Join(shared, titles))) return;
  auto mine = [&](const std::string& topic) { return OwnerOf(registry, topic) == key; };
  auto copy_strings = [&](const std::string& file) -> Status {
    TopicStringMap all = VUSK_TRY(loadStringMapForUpdate(Join(shared, file))), kept;
    for (const auto& [topic, value] : all) {
      if (mine(topic)) kept[topic] = value;
    }
    if (kept.empty()) return Ok();
    return writeTopicMetadataAtomic(Join(own, file), encodeTopicStringMap(kept), 0600);
  };
  auto copy_times = [&]() -> Status {
    TopicInt64Map all = VUSK_TRY(loadInt64MapForUpdate(Join(shared, times))), kept;
    for (const auto& [topic, value] : all) {
      if (mine(topic)) kept[topic] = value;
    }
    if (kept.empty()) return Ok();
    return writeTopicMetadataAtomic(Join(own, times), encodeTopicInt64Map(kept), 0600);
  };
  // The titles last: their file says the copy is done.
  for (Status st : {copy_strings(sources), copy_times(), copy_strings(titles)}) {
    if (!st.ok()) log::Warn("desktop", "earlier topic titles not copied", {{"err", st.error().Text()}});
  }
}

}  // namespace

MovedSessions migrateSharedGlobalConversations(const std::string& deployment_desktop_dir,
                                               const std::string& account_key) {
  MovedSessions moved;
  auto root = ensureGlobalWorkspaceRoot(deployment_desktop_dir, account_key);
  if (!root.ok()) {
    log::Warn("desktop", "global workspace of the account", {{"err", root.error().Text()}});
    return moved;
  }
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return moved;  // who made what is not known now: nothing moves
  CopyTopicMetadata(*registry, account_key);
  const std::string own = desktopSessionDir(*root);
  const std::string shared_root = sharedGlobalWorkspaceRoot(deployment_desktop_dir);
  const std::string aside = shared_root.empty() ? "" : desktopSessionDir(shared_root);
  const std::string home = config::userHomeDir();
  const std::string home_dir = home.empty() ? "" : desktopSessionDir(home);
  for (const std::string& from : {home_dir, aside}) {
    if (from.empty() || from == own) continue;
    for (const auto& [path, topic] : GlobalConversations(from)) {
      const bool mine = OwnerOf(*registry, topic) == account_key;
      // From the home folder every global conversation leaves; those not the account's wait in
      // the kept-aside folder for their account, if any.
      const std::string to = mine ? own : (from == home_dir ? aside : "");
      if (to.empty() || to == from) continue;
      Status st = store::MakePrivateDirs(to);
      if (st.ok()) st = MoveConversation(from, path, to);
      if (!st.ok()) {
        log::Warn("desktop", "earlier global conversation left in place", {{"err", st.error().Text()}});
        continue;
      }
      if (!mine) continue;
      const std::string now = Join(to, fs::path(path).filename().string());
      // Its record names the workspace it works in: the account's own from now on.
      auto rewritten = sessionfile::UpdateBranchMetaIf(now, [&](sessionfile::BranchMeta& m) {
        if (TrimSpace(m.WorkspaceRoot).empty() || m.WorkspaceRoot == *root) return false;
        m.WorkspaceRoot = *root;
        return true;
      }, false);
      if (!rewritten.ok()) log::Warn("desktop", "moved conversation's record", {{"err", rewritten.error().Text()}});
      moved[path] = now;
    }
  }
  return moved;
}

}  // namespace vusk::desktop
