// Global topics made while the projects registry could not be read. The registry is never saved
// over while it is damaged, so a new global conversation of the signed-in account is kept here
// for the run: the access check of global topics accepts it, and the next save of that registry
// file (any writer's, or writeBackPendingGlobalTopics) enters it into its account's list once,
// newest first. Entries are per registry file and per account: another account never sees them.
//
//   Result<bool> pending = enterNewGlobalTopic(key, topic, still_signed_in);
//   if (pendingGlobalTopics().contains(desktopProjectsFilePath(), key, topic)) …
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/account/projects_registry.h"
#include "internal/base/error.h"

namespace vusk::desktop {

class PendingGlobalTopics {
 public:
  // One kept topic: the registry file, the account key and the topic id.
  struct Entry {
    std::string file, key, topic;
    bool operator==(const Entry&) const = default;
  };

  // False when the account already keeps as many topics as its registry list may hold.
  bool add(const std::string& file, const std::string& key, const std::string& topic);
  bool contains(const std::string& file, const std::string& key, std::string_view topic) const;
  // The account's kept topics of the file, newest first.
  std::vector<std::string> topicsOf(const std::string& file, const std::string& key) const;
  bool emptyFor(const std::string& file) const;

  // Enters the file's kept topics into `registry`: each once, in its account's list, newest
  // first, never one the registry already holds anywhere (listed, archived, another account's)
  // and never past the registry's caps. Returns the entries that are now in `registry` (those
  // it already held too), to be forgotten once a save of it went through.
  std::vector<Entry> mergeInto(const std::string& file, desktopProjectFile& registry) const;
  void forget(const std::vector<Entry>& entries);

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; oldest first
};

// The run's list.
PendingGlobalTopics& pendingGlobalTopics();

// Enters a new global topic into the account's list in the registry; while the registry cannot
// be read, into the run's list instead (true). `still_current` is asked under the registry lock
// and again before the topic is kept: false refuses the topic.
Result<bool> enterNewGlobalTopic(const std::string& key, const std::string& topic,
                                 const std::function<bool()>& still_current);

// Saves the registry when it holds kept topics that are not yet written; Ok when there are none.
// A registry that still cannot be read gives its load error.
Status writeBackPendingGlobalTopics();

}  // namespace vusk::desktop
