/*
 * Puts a new global topic into its account's list in the projects registry, or holds it in memory
 * while that registry cannot be loaded. enterNewGlobalTopic tries the registry first and falls
 * back to the shared list only when a strict load fails as well. On a later save, mergeInto copies
 * held entries into the loaded registry and reports which ones it now contains, and forget then
 * drops exactly those. One mutex guards the list; it is not recursive, so none of the locking
 * methods calls another.
 */
#include "desktop/account/pending_global_topics.h"

#include <algorithm>

#include "internal/base/log.h"

namespace vusk::desktop {
namespace {

// Whether any list of the registry names the topic.
bool RegistryHolds(const desktopProjectFile& registry, std::string_view topic) {
  if (containsDesktopString(registry.globalTopics, topic)) return true;
  return std::any_of(registry.globalAccounts.begin(), registry.globalAccounts.end(), [&](const auto& account) {
    return containsDesktopString(account.second.topics, topic) ||
           containsDesktopString(account.second.archivedTopics, topic);
  });
}

}  // namespace

bool PendingGlobalTopics::add(const std::string& file, const std::string& key, const std::string& topic) {
  std::lock_guard lock(mu_);
  // The cap is counted per file and account, so one full account does not block another. It is
  // tested before the duplicate check, so at the cap a topic that is already kept also gets false.
  const auto kept = std::count_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.file == file && e.key == key; });
  if (static_cast<size_t>(kept) >= kMaxGlobalTopics) return false;
  Entry entry{file, key, topic};
  // A repeat counts as success but keeps its old place: adding 1, 2, 1 leaves 1, 2.
  if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(std::move(entry));
  return true;
}

bool PendingGlobalTopics::contains(const std::string& file, const std::string& key, std::string_view topic) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.file == file && e.key == key && e.topic == topic; });
}

std::vector<std::string> PendingGlobalTopics::topicsOf(const std::string& file, const std::string& key) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // New entries are appended, so walking backwards gives the newest first.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->file == file && it->key == key) out.push_back(it->topic);
  }
  return out;
}

bool PendingGlobalTopics::emptyFor(const std::string& file) const {
  std::lock_guard lock(mu_);
  return std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.file == file; });
}

std::vector<PendingGlobalTopics::Entry> PendingGlobalTopics::mergeInto(const std::string& file,
                                                                       desktopProjectFile& registry) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> merged;
  // Oldest first, because each topic is put at the front: entering 1 and then 2 gives 2, 1. An
  // entry skipped without being added to the result stays in the list and is tried again at the
  // next merge.
  for (const Entry& e : entries_) {
    if (e.file != file) continue;
    auto account = registry.globalAccounts.find(e.key);
    if (account != registry.globalAccounts.end() && containsDesktopString(account->second.topics, e.topic)) {
      merged.push_back(e);  // written before
      continue;
    }
    if (RegistryHolds(registry, e.topic)) {
      // Archived meanwhile, or named elsewhere: never a second listing, nor another account's.
      merged.push_back(e);
      continue;
    }
    // Checked before the account is looked after below, so a malformed key never becomes an
    // account in the registry.
    if (!validDesktopGlobalAccountKey(e.key) || !validDesktopTopicID(e.topic)) continue;
    if (account == registry.globalAccounts.end()) {
      if (registry.globalAccounts.size() >= kMaxGlobalAccounts) continue;
      account = registry.globalAccounts.emplace(e.key, desktopGlobalTopicAccount{}).first;
    }
    if (account->second.topics.size() >= kMaxGlobalTopics) continue;
    account->second.topics = prependUniqueString(account->second.topics, e.topic);
    merged.push_back(e);
  }
  return merged;
}

void PendingGlobalTopics::forget(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mu_);
  // Matches on file, key and topic together, so topics added since the merge are kept.
  std::erase_if(entries_, [&](const Entry& e) {
    return std::find(entries.begin(), entries.end(), e) != entries.end();
  });
}

PendingGlobalTopics& pendingGlobalTopics() {
  // Built on first use, which the language makes thread-safe, and never destroyed, so it stays
  // usable while other statics are torn down at exit.
  static auto* list = new PendingGlobalTopics();
  return *list;
}

Result<bool> enterNewGlobalTopic(const std::string& key, const std::string& topic,
                                 const std::function<bool()>& still_current) {
  // Set only when the edit runs, which tells a registry that did not load from a refusal or a
  // failed save after loading.
  bool loaded = false;
  Status saved = updateProjectsFile([&](desktopProjectFile& registry) -> Status {
    loaded = true;
    // Asked before the account is touched, since operator[] below creates a missing one.
    if (!still_current()) return errGlobalConversationUnavailable();
    desktopGlobalTopicAccount& record = registry.globalAccounts[key];
    record.topics = prependUniqueString(record.topics, topic);
    return Ok();
  });
  if (saved.ok()) return false;
  if (loaded) return saved.error();
  // The registry did not load: it is left as it is, and the conversation is kept for the run.
  auto unreadable = loadProjectsFileStrict();
  // The registry loads now, so being unreadable is no reason to keep the topic; the first error is
  // returned.
  if (unreadable.ok()) return saved.error();
  // The edit never ran on this path, so the question has not been asked yet in this call. A false
  // answer also skips add.
  if (!still_current() || !pendingGlobalTopics().add(desktopProjectsFilePath(), key, topic)) {
    return unreadable.error();
  }
  log::Warn("desktop", "global topic kept for this run: the case registry is unreadable",
            {{"err", unreadable.error().Text()}});
  return true;
}

Status writeBackPendingGlobalTopics() {
  // Without this test every call would rewrite the registry, even with nothing to enter.
  if (pendingGlobalTopics().emptyFor(desktopProjectsFilePath())) return Ok();
  // An edit that changes nothing: the save enters the kept topics.
  return updateProjectsFile([](desktopProjectFile&) -> Status { return Ok(); });
}

}  // namespace vusk::desktop
