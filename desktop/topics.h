// Topics of projects and of the global workspace: creating them, entering a topic a tab names
// into its project's list, automatic titles, and renaming. The titles live in the topic
// metadata files (topic_metadata.h); the lists in the projects registry, always changed through
// its strict read-modify-write so a concurrent change is never lost.
//
//   auto topics = std::make_shared<Topics>(registry);
//   topics->installHooks(registry.hooks());
//   json::Value meta = VUSK_TRY(topics->CreateTopic("project", root, ""));  // {id, title, createdAt}
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/tab_registry.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class Topics : public std::enable_shared_from_this<Topics> {
 public:
  explicit Topics(TabRegistry& tabs) : tabs_(tabs) {}

  // The metadata first (title, source, creation time), then the registry lists the topic.
  Result<json::Value> CreateTopic(const std::string& scope, const std::string& root, const std::string& title);
  // The title and source are written, and a project topic is put at the front of its list.
  Status ensureTopicIndexed(const std::string& scope, const std::string& root, const std::string& topic,
                            const std::string& title, const std::string& source);
  // The user's title: source `manual` first, then the title, the open tabs and every session's
  // branch metadata of the topic.
  // A blank title removes the stored title and source.
  Status RenameTopic(const std::string& topic, const std::string& title);
  // At the front of (or out of) the pinned list of the topic's project or global workspace.
  Status SetTopicPinned(const std::string& topic, bool pinned);
  // From a turn the tab's serve child accepted, while the topic still has the default title.
  bool maybeAutoTitleServeTopic(const TabPtr& tab, const std::string& text);
  // After a finished turn: from the first user message of the tab's session file.
  bool maybeAutoTitleTopic(const TabPtr& tab);

  // The open tabs of the topic show `title`; the topic's session files record it.
  void updateOpenTopicTitle(const std::string& scope, const std::string& root, const std::string& topic,
                            const std::string& title);
  void updateTopicSessionTitles(const std::string& scope, const std::string& root, const std::string& topic,
                                const std::string& title);

  // Fills the registry's title hooks with these operations (they keep this object alive).
  void installHooks(TabRegistry::Hooks& hooks);

 private:
  // Announces a new automatic title (open tabs, session metadata, the tree).
  void announceTitle(const std::string& scope, const std::string& root, const std::string& topic,
                     const std::string& title);
  // The root of an open project tab of the signed-in account showing the topic.
  std::optional<std::string> openTabProjectRoot(const std::string& topic);

  TabRegistry& tabs_;
};

}  // namespace vusk::desktop
