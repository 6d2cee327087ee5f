/*
 * Creates, renames, pins and titles topics, keeping the title files, the registry's lists, the
 * open tabs and the session metas in step. Global topics use an empty root for their metadata and
 * depend on the signed-in account; project topics first pass an ownership check that yields the
 * root to write under. Where one operation both titles and lists a topic, the metadata is written
 * first. Title changes then reach the tabs, the sessions and finally the tree event. Automatic
 * titles apply only while the stored source is automatic, and the tab registry reaches much of
 * this through installed hooks.
 */
#include "desktop/topics/topics.h"

#include <chrono>
#include <mutex>

#include "desktop/account/pending_global_topics.h"
#include "desktop/account/project_access.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/topic_sessions.h"
#include "desktop/tabs/topic_titles.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/branch_meta.h"

namespace vusk::desktop {
namespace {


std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Renames of project topics never overlap one another.
std::mutex& TopicFileMu() {
  static std::mutex mu;
  return mu;
}

// A copy of what titling needs from a tab, so that the registry's lock is released before any file
// is read. The shared pointer keeps the controller alive meanwhile.
struct TabTopicView {
  std::string scope, root, topic;
  std::shared_ptr<control::SessionAPI> ctrl;
};

TabTopicView ViewOf(TabRegistry& tabs, const TabPtr& tab) {
  std::shared_lock lock(tabs.mu);
  TabTopicView v;
  v.scope = tab->Scope;
  // A global tab yields an empty root whatever its workspace is, because the empty root selects
  // the global title files.
  v.root = tab->Scope == "global" ? std::string() : tab->WorkspaceRoot;
  v.topic = Trimmed(tab->TopicID);
  v.ctrl = tab->Ctrl;
  return v;
}

}  // namespace

Result<json::Value> Topics::CreateTopic(const std::string& scope, const std::string& root_in,
                                        const std::string& title_in) {
  const std::string title = cleanTopicTitle(title_in);
  const std::string topic = newTopicID();
  const int64_t created = NowMillis();
  // Without a usable title the topic gets the default one marked automatic, which lets the first
  // message replace it. A given title is marked manual, and the automatic paths leave it alone.
  const std::string stored = title.empty() ? std::string(kDefaultTopicTitle) : title;
  const std::string source(title.empty() ? kTopicSourceAuto : kTopicSourceManual);
  AuthSession& session = tabs_.account().session;
  bool kept = false;  // for the run only: the registry cannot be read
  if (scope == "global") {
    auto snapshot = session.authenticatedAccountStorageSnapshot();
    if (!snapshot.ok()) return errGlobalConversationUnavailable();
    // Title and time are stored before the topic is entered, so an entered topic already has both.
    VUSK_TRY(setTopicTitleWithSource("", topic, stored, source));
    VUSK_TRY(setTopicCreatedAt("", topic, created));
    // The callback lets the entry step ask whether the sign-in that supplied the key is still the
    // current one.
    kept = VUSK_TRY(enterNewGlobalTopic(snapshot->key, topic, [&] {
      return session.authenticatedSessionGenerationCurrent(snapshot->generation);
    }));
  } else {
    const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root_in));
    VUSK_TRY(revalidateOwnedProject(session, access));
    VUSK_TRY(setTopicTitleWithSource(access.Root, topic, stored, source));
    VUSK_TRY(setTopicCreatedAt(access.Root, topic, created));
    // Ownership is confirmed on both sides of the metadata writes. If it was lost meanwhile, the
    // call ends before the project's list is touched.
    VUSK_TRY(revalidateOwnedProject(session, access));
    VUSK_TRY(mutateOwnedProject(session, access.Root, [&](desktopProject& entry, desktopProjectFile&) -> Status {
      entry.topics = prependUniqueString(entry.topics, topic);
      return Ok();
    }));
  }
  tabs_.emitProjectTreeChanged();
  json::Value meta = json::Value::object();
  meta["id"] = topic;
  meta["title"] = stored;
  meta["createdAt"] = created;
  // The key is present only when the topic is kept for the run, so a reader must take its absence
  // as "not pending".
  if (kept) meta["registryPending"] = true;
  return meta;
}

Status Topics::ensureTopicIndexed(const std::string& scope, const std::string& root, const std::string& topic_in,
                                  const std::string& title_in, const std::string& source_in) {
  std::string title = cleanTopicTitle(title_in);
  if (title.empty()) title = kDefaultTopicTitle;
  std::string source = Trimmed(source_in);
  // A missing source counts as manual, which protects the title from automatic replacement.
  if (source.empty()) source = kTopicSourceManual;
  const std::string topic = Trimmed(topic_in);
  AuthSession& session = tabs_.account().session;
  // A global topic only has its title stored here, after the access check; no list entry is made.
  // The project branch below does both.
  if (Trimmed(scope) == "global") {
    VUSK_TRY(tabs_.requireGlobalTopicAccess(topic_in));
    return setTopicTitleWithSource("", topic_in, title, source);
  }
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  // The id is checked before the first write, so an invalid one reaches neither the title file nor
  // the project's list.
  if (!validDesktopTopicID(topic)) return Error::New("topicID is required");
  VUSK_TRY(setTopicTitleWithSource(access.Root, topic, title, source));
  return mutateOwnedProject(session, access.Root, [&](desktopProject& entry, desktopProjectFile&) -> Status {
    entry.topics = prependUniqueString(entry.topics, topic);
    return Ok();
  });
}

Status Topics::RenameTopic(const std::string& topic_in, const std::string& title_in) {
  const std::string topic = Trimmed(topic_in);
  // Plain and bounded before anything is written: the title files, the open tabs and every
  // session's meta carry the same title.
  const std::string title = cleanTopicTitle(title_in);
  if (!validDesktopTopicID(topic)) return errLocalCaseUnavailable();
  AuthSession& session = tabs_.account().session;
  std::string scope, root;
  // The topic is sought in an owned project, then among the account's global topics, then in an
  // open project tab. A failed lookup refuses the rename at once and does not fall through to the
  // later places.
  auto owned = uniqueOwnedProjectTopicAccess(session, topic);
  if (!owned.ok()) return errLocalCaseUnavailable();
  if (owned->has_value()) {
    const ownedProjectAccess& access = **owned;
    // Held over the check, the write and the second check. It is released at the end of this
    // branch, before updateOpenTopicTitle takes the registry's lock.
    std::lock_guard serial(TopicFileMu());
    VUSK_TRY(revalidateOwnedProject(session, access));
    VUSK_TRY(setTopicTitleWithSource(access.Root, topic, title, std::string(kTopicSourceManual)));
    VUSK_TRY(revalidateOwnedProject(session, access));
    scope = "project";
    root = access.Root;
  } else if (tabs_.requireGlobalTopicAccess(topic).ok()) {
    VUSK_TRY(setTopicTitleWithSource("", topic, title, std::string(kTopicSourceManual)));
    scope = "global";
  } else if (auto tab_root = openTabProjectRoot(topic)) {
    // A tab's topic its project does not list yet: entered into the list with the new title.
    const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, *tab_root));
    VUSK_TRY(ensureTopicIndexed("project", access.Root, topic, title, std::string(kTopicSourceManual)));
    scope = "project";
    root = access.Root;
  } else {
    return errLocalCaseUnavailable();
  }
  // A title that cleaning left empty goes to the title files only. Open tabs and session metas
  // keep the one they have.
  if (!title.empty()) {
    updateOpenTopicTitle(scope, root, topic, title);
    updateTopicSessionTitles(scope, root, topic, title);
  }
  tabs_.emitProjectTreeChanged();
  return Ok();
}

Status Topics::SetTopicPinned(const std::string& topic_in, bool pinned) {
  const std::string topic = Trimmed(topic_in);
  if (topic.empty()) return Error::New("topicID is required");
  AuthSession& session = tabs_.account().session;
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errLocalCaseUnavailable();
  bool global = false;
  VUSK_TRY(writeBackPendingGlobalTopics());  // a kept topic is pinned in the registry's list
  VUSK_TRY(updateProjectsFile([&](desktopProjectFile& registry) -> Status {
    for (desktopProject& p : registry.projects) {
      // Hidden projects and those of other accounts are passed over, so their pins cannot be
      // changed from here.
      if (p.hidden || p.ownerAccountKey != snapshot->key) continue;
      // A topic belongs to the project when it is listed or merely has a stored title. The title
      // file is read only when the list does not settle it.
      if (!containsDesktopString(p.topics, topic) && loadTopicTitles(p.root).count(topic) == 0) continue;
      p.pinnedTopics = pinned ? prependUniqueString(p.pinnedTopics, topic) : removeString(p.pinnedTopics, topic);
      // The first matching project ends the search, and the account's global list is tried only
      // when none matched.
      return Ok();
    }
    auto it = registry.globalAccounts.find(snapshot->key);
    // Looked up with find so that an account without a record is refused and not given an empty
    // one. A global topic must be listed; a stored title is not enough here.
    if (it == registry.globalAccounts.end() || !containsDesktopString(it->second.topics, topic)) {
      return errGlobalConversationUnavailable();
    }
    global = true;
    it->second.pinnedTopics = pinned ? prependUniqueString(it->second.pinnedTopics, topic)
                                     : removeString(it->second.pinnedTopics, topic);
    return Ok();
  }));
  (void)global;
  tabs_.emitProjectTreeChanged();
  return Ok();
}

std::optional<std::string> Topics::openTabProjectRoot(const std::string& topic) {
  // Fetched before the registry's lock, in the same order as in updateOpenTopicTitle; taking the
  // two the other way round could deadlock.
  const std::string key = tabs_.signedInKey();
  std::shared_lock lock(tabs_.mu);
  for (const auto& [id, tab] : tabs_.tabs) {
    // The test for an empty key keeps a signed-out state from matching tabs that carry no account.
    if (tab->AccountKey == key && !key.empty() && tab->Scope == "project" && tab->TopicID == topic) {
      return tab->WorkspaceRoot;
    }
  }
  return std::nullopt;
}

// Scope and root are left unnamed because tabs are matched by account and topic id alone.
void Topics::updateOpenTopicTitle(const std::string&, const std::string&, const std::string& topic_in,
                                  const std::string& title_in) {
  const std::string topic = Trimmed(topic_in), title = Trimmed(title_in);
  if (topic.empty() || title.empty()) return;
  const std::string key = tabs_.signedInKey();  // before mu: the sign-in lock orders first
  if (key.empty()) return;
  // Exclusive, since titles are changed, and still held for the save at the end.
  std::unique_lock lock(tabs_.mu);
  bool changed = false;
  for (auto& [id, tab] : tabs_.tabs) {
    if (tab->AccountKey == key && tab->TopicID == topic && tab->TopicTitle != title) {
      tab->TopicTitle = title;
      changed = true;
    }
  }
  // Saved once after the loop, and only if some tab had a different title.
  if (changed) tabs_.saveTabsLocked();
}

void Topics::updateTopicSessionTitles(const std::string& scope, const std::string& root, const std::string& topic_in,
                                      const std::string& title_in) {
  const std::string topic = Trimmed(topic_in), title = Trimmed(title_in);
  if (topic.empty() || title.empty()) return;
  // Goes through all known session folders, since the sessions of one topic may lie in more than
  // one of them.
  for (const std::string& dir : tabs_.knownSessionDirs()) {
    for (const topicSessionMatch& match : topicSessionMatches(dir, topic)) {
      // A project topic's title never reaches a session of the same id in another project.
      if (scope == "project" && !topicSessionMatchMatchesTarget(match, "project", root)) continue;
      auto loaded = sessionfile::LoadBranchMeta(match.path);
      // Unreadable metas and those with the right title already are skipped. Besides saving a
      // write, this leaves the sidecar's time alone, which the migration check compares with its
      // marker.
      if (!loaded.ok() || !loaded->second || loaded->first.TopicTitle == title) continue;
      tabs_.invalidateSessionDisplayAuthoritiesForMutation();
      auto renamed = sessionfile::UpdateBranchMeta(match.path, [&](sessionfile::BranchMeta& meta) { meta.TopicTitle = title; },
                                                   false);
      // The folder's index is dropped only after a successful write. A failure on one session does
      // not stop the others.
      if (renamed.ok()) invalidateTopicSessionIndex(dir);
    }
  }
}

void Topics::announceTitle(const std::string& scope, const std::string& root, const std::string& topic,
                           const std::string& title) {
  updateOpenTopicTitle(scope, root, topic, title);
  updateTopicSessionTitles(scope, root, topic, title);
  // Sent last, so a tree rebuilt on this event finds the new title in the tabs and the metas.
  tabs_.emitProjectTreeChanged();
}

bool Topics::maybeAutoTitleServeTopic(const TabPtr& tab, const std::string& text) {
  if (!tab) return false;
  const TabTopicView v = ViewOf(tabs_, tab);
  if (v.topic.empty() || topicTitleSource(v.root, v.topic) != kTopicSourceAuto) return false;
  const TopicStringMap titles = loadTopicTitles(v.root);
  if (auto it = titles.find(v.topic); it != titles.end()) {
    const std::string stored = Trimmed(it->second);
    // Only a blank or default title is replaced. The first message turns the default into a real
    // title, and the next one stops here even while the source is still automatic.
    if (!stored.empty() && stored != kDefaultTopicTitle) return false;
  }
  const std::string title = topicTitleFromUserInput(text);
  if (title.empty()) return false;
  // A failed write or a report of no change ends the call, and nothing is announced for a title
  // that was not stored.
  auto changed = setAutoTopicTitle(v.root, v.topic, title);
  if (!changed.ok() || !*changed) return false;
  announceTitle(v.scope, v.root, v.topic, title);
  return true;
}

// Takes the title from the session file, so it needs a controller with a path. Unlike the variant
// fed with message text, it does not look at the stored title, so an automatic title can be
// replaced by a later one.
bool Topics::maybeAutoTitleTopic(const TabPtr& tab) {
  if (!tab) return false;
  const TabTopicView v = ViewOf(tabs_, tab);
  if (v.topic.empty() || !v.ctrl) return false;
  if (topicTitleSource(v.root, v.topic) != kTopicSourceAuto) return false;
  const std::string path = v.ctrl->SessionPath();
  if (path.empty()) return false;
  const std::string title = topicTitleFromSession(path);
  if (title.empty()) return false;
  auto changed = setAutoTopicTitle(v.root, v.topic, title);
  if (!changed.ok() || !*changed) return false;
  announceTitle(v.scope, v.root, v.topic, title);
  return true;
}

void Topics::installHooks(TabRegistry::Hooks& hooks) {
  hooks.topicTitleForTab = topicTitleForTab;
  hooks.topicTitleSource = topicTitleSource;
  hooks.setTopicTitleWithSource = setTopicTitleWithSource;
  // The hooks share ownership, so this object lives at least as long as they do. shared_from_this
  // throws unless a shared_ptr already owns the object, which rules out calling this from the
  // constructor.
  std::shared_ptr<Topics> self = shared_from_this();
  hooks.maybeAutoTitleTopic = [self](const TabPtr& tab) { return self->maybeAutoTitleTopic(tab); };
  hooks.ensureTopicIndexed = [self](const std::string& scope, const std::string& root, const std::string& topic,
                                    const std::string& title, const std::string& source) {
    return self->ensureTopicIndexed(scope, root, topic, title, source);
  };
  // The tab is ignored; the folder alone decides which project is migrated.
  hooks.migrateLegacySessionsIntoOwnedTopics = [self](const TabPtr&, const std::string& dir) {
    return self->migrateLegacySessionsIntoOwnedTopics(dir);
  };
}

}  // namespace vusk::desktop
