// A global topic re-created for a persisted launch intent: the topic an earlier run promised
// under a known id, title and creation time comes back exactly so, or is refused.
#include "desktop/account/projects_registry.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/topics/topics.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Returned when a stored title, source or time contradicts what the intent asks for; nothing has
// been written by then.
constexpr std::string_view kConflict = "global topic metadata conflicts with the persisted launch intent";
// Returned when the topic is already listed but one of its three entries is missing or differs
// from the exact expected value.
constexpr std::string_view kIncomplete = "global topic metadata is incomplete for the persisted launch intent";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The topic is another's: archived by this account, account-less, or any other account's.
bool ForeignGlobalTopic(const desktopProjectFile& registry, const std::string& key, const std::string& topic) {
  if (containsDesktopString(registry.globalTopics, topic)) return true;
  for (const auto& [owner, record] : registry.globalAccounts) {
    // The caller's own live list is not tested, because a topic found there is the one an earlier
    // run entered; only its archive refuses it. For another account either list does.
    if (owner == key) {
      if (containsDesktopString(record.archivedTopics, topic)) return true;
    } else if (containsDesktopString(record.topics, topic) || containsDesktopString(record.archivedTopics, topic)) {
      return true;
    }
  }
  return false;
}

bool Listed(const desktopProjectFile& registry, const std::string& key, const std::string& topic) {
  auto it = registry.globalAccounts.find(key);
  return it != registry.globalAccounts.end() && containsDesktopString(it->second.topics, topic);
}

}  // namespace

Result<json::Value> Topics::ensureGlobalTopicForExpectedAccount(const std::string& key_in, uint64_t generation,
                                                                const std::string& topic_in,
                                                                const std::string& title_in, int64_t created) {
  const std::string key = Trimmed(key_in), topic = Trimmed(topic_in), title = Trimmed(title_in);
  const Error unavailable = errGlobalConversationUnavailable();
  // A creation time below 1 is refused because 0 stands for "no time stored" further down, where
  // it could not be told from a missing entry.
  if (!validDesktopGlobalAccountKey(key) || !validDesktopTopicID(topic) || title.empty() || created < 1) {
    return unavailable;
  }
  AuthSession& session = tabs_.account().session;
  // Both the key and the generation must still be those the caller passed in. It is asked before
  // any file is read and again after the last write.
  auto current = [&] {
    auto snap = session.authenticatedAccountStorageSnapshot();
    return snap.ok() && snap->key == key && snap->generation == generation;
  };
  if (!current()) return unavailable;
  auto registry = loadProjectsFileStrict();
  if (!registry.ok() || ForeignGlobalTopic(*registry, key, topic)) return unavailable;
  // Decides what happens under the metadata lock: a listed topic is only verified, an unlisted one
  // has its missing entries filled in.
  const bool listed = Listed(*registry, key, topic);

  const std::string manual(kTopicSourceManual);
  // The empty root selects the global metadata files. Loading, comparing and writing happen under
  // one lock, so another holder of it cannot change an entry between the check and the write.
  VUSK_TRY(withTopicMetadataLock("", [&]() -> Status {
    TopicStringMap titles = VUSK_TRY(loadStringMapStrictForUpdate(topicTitlesPath("")));
    TopicStringMap sources = VUSK_TRY(loadStringMapStrictForUpdate(topicTitleSourcesPath("")));
    TopicInt64Map times = VUSK_TRY(loadInt64MapStrictForUpdate(topicCreatedAtsPath("")));
    const std::string stored_title = titles.count(topic) ? titles[topic] : "";
    const std::string stored_source = sources.count(topic) ? sources[topic] : "";
    const int64_t stored_time = times.count(topic) ? times[topic] : 0;
    // A blank or zero entry is no conflict, since a run that stopped early leaves such gaps. With
    // created 2000, a stored time of 0 passes and a stored time of 1000 is refused.
    if ((!Trimmed(stored_title).empty() && Trimmed(stored_title) != title) ||
        (!Trimmed(stored_source).empty() && Trimmed(stored_source) != manual) ||
        (stored_time != 0 && stored_time != created)) {
      return Error::New(std::string(kConflict));
    }
    if (listed) {
      // Stricter than the check above and without repair: a listed topic whose stored time is 0
      // passes the conflict test but fails here.
      if (stored_title != title || stored_source != manual || stored_time != created) {
        return Error::New(std::string(kIncomplete));
      }
      return Ok();
    }
    // The source before the title, so a title is never left marked automatic.
    if (stored_source != manual) {
      sources[topic] = manual;
      VUSK_TRY(writeTopicMetadataAtomic(topicTitleSourcesPath(""), encodeTopicStringMap(sources), 0644));
    }
    if (stored_title != title) {
      titles[topic] = title;
      VUSK_TRY(writeTopicMetadataAtomic(topicTitlesPath(""), encodeTopicStringMap(titles), 0644));
    }
    // Each file is written only when its entry differs, so a run that stopped after the title
    // finds the first two entries matching and writes just this one.
    if (stored_time != created) {
      times[topic] = created;
      VUSK_TRY(writeTopicMetadataAtomic(topicCreatedAtsPath(""), encodeTopicInt64Map(times), 0644));
    }
    return Ok();
  }));

  bool added = false;
  // The list entry comes last. If this update fails, the metadata is already in place, and a later
  // call with the same intent passes the checks and tries the listing again.
  if (!listed) {
    VUSK_TRY(updateProjectsFile([&](desktopProjectFile& f) -> Status {
      // Checked again under the registry's own lock: another run may have changed it meanwhile.
      if (ForeignGlobalTopic(f, key, topic)) return errGlobalConversationUnavailable();
      if (Listed(f, key, topic)) return Ok();
      // The index operator creates the account's record when it has none yet.
      desktopGlobalTopicAccount& record = f.globalAccounts[key];
      record.topics = prependUniqueString(record.topics, topic);
      added = true;
      return Ok();
    }));
  }
  // A sign-in change during the writes gives the refusal and no tree event. What was written
  // stays, and a later call finds the topic listed and verifies it.
  if (!current()) return unavailable;
  if (added) tabs_.emitProjectTreeChanged();
  json::Value meta = json::Value::object();
  meta["id"] = topic;
  meta["title"] = title;
  meta["createdAt"] = created;
  return meta;
}

}  // namespace vusk::desktop
