/*
 * Stores the text a user typed beside the text sent to the model, and builds resolvers that bring
 * it back for a session. Each operation first captures a lease: a copy of who is signed in, which
 * session file is meant and, for a tab, the tab's state. The store is then opened and used, and
 * the lease is compared with the present state again before a result is handed out. A shared hold
 * on the account session's fence spans the whole operation, while the tabs' mutex is held only for
 * short looks at the tabs. The recorder bound to a controller feeds the same recording path.
 */
#include "desktop/tabs/session_display.h"

#include <openssl/sha.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/sessions/sessions.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Gives an empty string for a path that does not exist or cannot be resolved, which callers treat
// as no match.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Compares spelling only, without the disk: /s/./a and /s/a are the same, but a link and its
// target are not. Blank paths match nothing, not even each other.
bool SamePath(const std::string& a, const std::string& b) {
  if (Trimmed(a).empty() || Trimmed(b).empty()) return false;
  return fs::path(Trimmed(a)).lexically_normal() == fs::path(Trimmed(b)).lexically_normal();
}

// The tab's session: its serve process's while it has one, else its controller's.
std::string TabSessionPath(const WorkspaceTab& tab) { return currentSessionPath(&tab); }

}  // namespace

// The identity checks below share this one error, so a caller learns that the lease does not hold
// but not which check failed.
Error authorityStale() {
  return Error::New(std::string(kAuthorityStale), std::string(kAuthorityStale));
}

// Reduces an error to one fixed code and drops its text. Staleness is tested first, then the list
// in order, so the first match decides when an error has several codes.
std::string sessionDisplaySafeFailureCode(const Error& error) {
  if (error.Has(kAuthorityStale)) return "SESSION_DISPLAY_AUTHORITY_STALE";
  for (std::string_view code :
       {kDisplayInvalidRequest, kDisplaySchemaInvalid, kDisplayStorageUnsafe, kDisplayLockTimeout,
        kDisplayDurabilityUnavailable, kDisplayStale, kDisplayPlatformUnverified, kDisplayNotFound,
        kDisplayTombstoned, kDisplayLegacyUnsafe}) {
    if (error.Has(code)) return std::string(code);
  }
  return "SESSION_DISPLAY_UNAVAILABLE";
}

// Tells the user that the typed text cannot be shown for now and that the text sent to the model
// follows. Only the reduced code goes in.
std::string sessionDisplayUnavailableNotice(const Error& error) {
  return "本会话中您输入的原文暂时无法显示（" + sessionDisplaySafeFailureCode(error) +
         "），以下显示的是发送给模型的文本。";
}

// Hashes the fields that tie a session to its origin, scope, workspace and topic. A change to one
// of them makes a lease stale; other fields of the record may change freely. Empty or zero
// optional fields are left out, so a fork turn of 0 hashes like none.
std::string sessionDisplayBranchMetaDigest(const sessionfile::BranchMeta& meta) {
  json::Value v{{"id", meta.ID}};
  if (!meta.ParentID.empty()) v["parent_id"] = meta.ParentID;
  if (meta.ForkTurn != 0) v["fork_turn"] = meta.ForkTurn;
  if (meta.ForkMessageIndex != 0) v["fork_message_index"] = meta.ForkMessageIndex;
  v["created_at"] = FormatTimestamp(meta.CreatedAt);
  if (!meta.Scope.empty()) v["scope"] = meta.Scope;
  if (!meta.WorkspaceRoot.empty()) v["workspace_root"] = meta.WorkspaceRoot;
  if (!meta.TopicID.empty()) v["topic_id"] = meta.TopicID;
  auto text = json::Write(v);
  uint8_t digest[SHA256_DIGEST_LENGTH] = {};
  if (text.ok()) SHA256(reinterpret_cast<const uint8_t*>(text->data()), text->size(), digest);
  // These are the 32 raw bytes, not hex. The length is passed because the digest may contain zero
  // bytes.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Fills the lease's file fields only after all checks have passed, so a failure leaves them as
// they were.
Status SessionDisplays::resolveSessionFile(Lease& lease, const std::string& sessions_dir,
                                           const std::string& session_path) {
  const std::string dir = RealPath(Trimmed(sessions_dir));
  // A session whose first turn is still being saved has no file yet: its folder, links
  // resolved, and its name.
  std::string path = RealPath(Trimmed(session_path));
  // If /s links to /d and /s/new.jsonl is not there yet, the folder resolves to /d and the path
  // becomes /d/new.jsonl.
  if (path.empty() && !Trimmed(session_path).empty()) {
    const fs::path given(Trimmed(session_path));
    if (const std::string folder = RealPath(given.parent_path().string()); !folder.empty()) {
      path = (fs::path(folder) / given.filename()).string();
    }
  }
  if (dir.empty() || path.empty()) return authorityStale();
  // Only a session folder that the signed-in account may see.
  bool known = false;
  for (const std::string& candidate : tabs_.knownSessionDirs()) {
    // Both sides have their links resolved, so a known folder matches however it was spelled.
    if (RealPath(candidate) == dir) known = true;
  }
  if (!known) return authorityStale();
  auto valid = validateSessionPath(dir, path);
  if (!valid.ok() || !validSessionDisplayBasename(valid->name)) return authorityStale();
  auto meta = sessionfile::LoadBranchMeta(valid->path);
  // The metadata record is required even while the transcript does not exist yet, since the digest
  // is taken from it.
  if (!meta.ok() || !meta->second) return authorityStale();
  // A path lease carries no topic, so this check applies to tab leases only.
  if (!lease.topicID.empty() && meta->first.TopicID != lease.topicID) return authorityStale();
  lease.sessionsDir = dir;
  lease.sessionPath = valid->path;
  lease.basename = valid->name;
  lease.branchDigest = sessionDisplayBranchMetaDigest(meta->first);
  return Ok();
}

// Copies the tab's state under the lock and checks files after releasing it, so disk access does
// not hold up users of the tabs. A blank tab id means the active tab; a blank expected path
// accepts whatever session the tab has.
Result<SessionDisplays::Lease> SessionDisplays::captureTabLease(const std::string& tab_id,
                                                                const std::string& expected_path) {
  Lease lease;
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return authorityStale();
  lease.account = *snapshot;
  {
    std::shared_lock lock(tabs_.mu);
    lease.tabID = Trimmed(tab_id).empty() ? tabs_.activeTabID : std::string(tab_id);
    auto it = tabs_.tabs.find(lease.tabID);
    // A tab of another account is refused even if its id is known.
    if (it == tabs_.tabs.end() || it->second->AccountKey != lease.account.key ||
        it->second->removed)
      return authorityStale();
    lease.tab = it->second;
    // Must be read while the tabs' mutex is held, together with the fields below, so that they
    // describe one moment.
    lease.displayGeneration = tabs_.sessionDisplayGenerationLocked(*lease.tab);
    lease.scope = lease.tab->Scope;
    lease.workspaceRoot = lease.tab->WorkspaceRoot;
    lease.topicID = lease.tab->TopicID;
    lease.currentPath = TabSessionPath(*lease.tab);
  }
  if (lease.currentPath.empty()) return authorityStale();
  if (!Trimmed(expected_path).empty() && !SamePath(expected_path, lease.currentPath))
    return authorityStale();
  if (!validDesktopTopicID(lease.topicID)) return authorityStale();
  VUSK_TRY(resolveSessionFile(lease, RealPath(fs::path(lease.currentPath).parent_path().string()),
                              lease.currentPath));
  return lease;
}

// Repeats the comparison against live state. The account's generation is compared as well as its
// key, so the same key with a new generation does not pass.
bool SessionDisplays::tabLeaseCurrent(const Lease& lease) {
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok() || snapshot->key != lease.account.key ||
      snapshot->generation != lease.account.generation) {
    return false;
  }
  {
    std::shared_lock lock(tabs_.mu);
    auto it = tabs_.tabs.find(lease.tabID);
    // Compares the tab object, not just its id: a different tab now filed under the same id makes
    // the lease stale.
    if (it == tabs_.tabs.end() || it->second != lease.tab || lease.tab->removed) return false;
    const WorkspaceTab& tab = *lease.tab;
    if (tabs_.sessionDisplayGenerationLocked(tab) != lease.displayGeneration || tab.Scope != lease.scope ||
        tab.WorkspaceRoot != lease.workspaceRoot || tab.TopicID != lease.topicID ||
        !SamePath(TabSessionPath(tab), lease.currentPath)) {
      return false;
    }
  }
  // Read from disk again, outside the lock, to notice a record changed since the capture.
  auto meta = sessionfile::LoadBranchMeta(lease.sessionPath);
  return meta.ok() && meta->second && meta->first.TopicID == lease.topicID &&
         sessionDisplayBranchMetaDigest(meta->first) == lease.branchDigest;
}

// Works without a tab, so the tab fields and the topic stay empty; such a lease must be checked
// with pathLeaseCurrent.
Result<SessionDisplays::Lease> SessionDisplays::capturePathLease(const std::string& sessions_dir,
                                                                 const std::string& session_path) {
  Lease lease;
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return authorityStale();
  lease.account = *snapshot;
  VUSK_TRY(resolveSessionFile(lease, sessions_dir, session_path));
  return lease;
}

bool SessionDisplays::pathLeaseCurrent(const Lease& lease) {
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok() || snapshot->key != lease.account.key ||
      snapshot->generation != lease.account.generation) {
    return false;
  }
  // Resolving into a fresh lease runs every file check again, including whether the account may
  // still see the folder.
  Lease again;
  if (!resolveSessionFile(again, lease.sessionsDir, lease.sessionPath).ok()) return false;
  return again.basename == lease.basename && again.branchDigest == lease.branchDigest;
}

Status SessionDisplays::recordSessionDisplayForTab(const std::string& tab_id,
                                                   const std::string& session_path,
                                                   const std::string& sent,
                                                   const std::string& display) {
  // Held until return, so whoever takes the fence exclusively waits for the store work to end.
  std::shared_lock fence(account_.session.sessionDisplayAuthorityFence());
  auto lease = captureTabLease(tab_id, session_path);
  if (!lease.ok() || !tabLeaseCurrent(*lease)) return authorityStale();
  hook("open");
  auto store =
      VUSK_TRY(OpenOrCreateSessionDisplayStoreForAccount(lease->sessionsDir, lease->account.key));
  hook("merge");
  // The key comes from the sent text, and the typed text is the value filed under it for this
  // session.
  auto merged = store->SecureMerge(lease->basename, messageDisplayKey(sent), display);
  if (!merged.ok()) {
    (void)store->Close();
    return merged.error();
  }
  // The account or tab may have changed during the merge. The caller then gets the stale error
  // instead of success; the merged entry is not taken back.
  const bool current = tabLeaseCurrent(*lease);
  (void)store->Close();
  if (!current) return authorityStale();
  return Ok();
}

Result<SessionDisplayResolver> SessionDisplays::resolveUnderLease(const Lease& lease,
                                                                  bool tab_lease) {
  hook("open");
  auto store =
      VUSK_TRY(OpenOrCreateSessionDisplayStoreForAccount(lease.sessionsDir, lease.account.key));
  // The import comes before the read so that the read can see what it brought in.
  auto imported = store->SecureImportLegacy({lease.basename});
  auto read = store->SecureReadSession(lease.basename);
  const bool current = tab_lease ? tabLeaseCurrent(lease) : pathLeaseCurrent(lease);
  (void)store->Close();
  // Staleness outranks the import and read errors, so no detail of a session that no longer
  // applies is returned.
  if (!current) return authorityStale();
  // Nothing to import is the normal case for a session without older data, so it is not an error.
  if (!imported.ok() && !imported.error().Has(kDisplayNotFound)) return imported.error();
  if (!read.ok()) {
    // A session with nothing stored still gets a resolver, not an error.
    if (read.error().Has(kDisplayNotFound)) return strippingSessionDisplayResolver();
    return read.error();
  }
  return sessionDisplayResolverFromMap(std::move(read->sessions), lease.sessionPath);
}

Result<SessionDisplayResolver> SessionDisplays::sessionDisplayResolverForTab(
    const std::string& tab_id) {
  std::shared_lock fence(account_.session.sessionDisplayAuthorityFence());
  // No expected path is given, so the tab's current session is used, whichever it is.
  auto lease = captureTabLease(tab_id, "");
  if (!lease.ok() || !tabLeaseCurrent(*lease)) return authorityStale();
  return resolveUnderLease(*lease, true);
}

Result<SessionDisplayResolver> SessionDisplays::sessionDisplayResolverForAuthorizedPath(
    const std::string& sessions_dir, const std::string& session_path) {
  std::shared_lock fence(account_.session.sessionDisplayAuthorityFence());
  auto lease = capturePathLease(sessions_dir, session_path);
  if (!lease.ok() || !pathLeaseCurrent(*lease)) return authorityStale();
  return resolveUnderLease(*lease, false);
}

void SessionDisplays::bindControllerDisplayRecorder(
    const std::shared_ptr<control::SessionAPI>& ctrl) {
  if (!ctrl) return;
  // The controller keeps the recorder, so a strong pointer here would form a cycle and keep the
  // controller alive. The raw this means that this object must outlive the recorder's calls.
  std::weak_ptr<control::SessionAPI> weak = ctrl;
  ctrl->SetDisplayRecorder([this, weak](const std::string& stored, const std::string& display) {
    auto self = weak.lock();
    if (!self) return;
    std::string tab_id;
    {
      // The inner scope releases the lock before recording, which takes the same mutex again; a
      // thread must not lock a shared_mutex it already holds.
      std::shared_lock lock(tabs_.mu);
      for (const auto& [id, tab] : tabs_.tabs) {
        // The tab is looked up at each call, so text from a controller that no tab holds any more
        // is dropped.
        if (tab->Ctrl == self) tab_id = id;
      }
    }
    // A turn never fails because its typed text was not stored.
    if (!tab_id.empty())
      (void)recordSessionDisplayForTab(tab_id, self->SessionPath(), stored, display);
  });
}

}  // namespace vusk::desktop
