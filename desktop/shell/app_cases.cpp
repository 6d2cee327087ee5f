// The App's case folder grants and case operations: the folder dialog read at each pick, the
// case's topics through the App's topics, and its main conversation through OpenProjectTab.
#include <algorithm>
#include <cstdint>

#include "desktop/cases/cases.h"
#include "desktop/cases/project_claim.h"
#include "desktop/cases/project_claim_journal.h"
#include "desktop/shell/app.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/workspace_tab.h"
#include "desktop/topics/topics.h"

namespace vusk::desktop {

// Fills two option sets and constructs case_grants_ first, because CaseOperations is built from
// it. account_ must already exist, since its session and mutex are taken here; topics_ and
// methods_ are only reached when a callback runs.
void App::makeCaseOperations() {
  const CaseAppHooks& hooks = options_.cases;
  CaseFolderGrants::Options grants;
  grants.accountSnapshot = [this] { return account_->session.authenticatedAccountStorageSnapshot(); };
  if (hooks.caseFolderGrantNow) grants.now = hooks.caseFolderGrantNow;
  grants.picker = hooks.caseFolderGrantPicker;
  grants.dialog = [this](const std::string& title, const std::string& start) -> Result<std::string> {
    Dialogs* dialogs = this->dialogs();
    if (dialogs == nullptr) return std::string();  // no window: nothing is picked
    return dialogs->ChooseFolder({.title = title, .defaultDirectory = start});
  };
  grants.creationJournalCheck = authorizeCaseFolderGrantCreationJournal;
  // This is a pointer into the account session, so the session has to outlive the grants that lock
  // through it.
  grants.opsMu = &account_->session.caseFolderGrantOpsMu();
  grants.expireByTimer = true;
  case_grants_ = std::make_unique<CaseFolderGrants>(std::move(grants));

  CaseOperations::Options cases;
  cases.topics = {
      .newTopicId = newTopicID,
      .title = [](const std::string& root, const std::string& topic) {
        const TopicStringMap titles = loadTopicTitles(root);
        auto it = titles.find(topic);
        return it == titles.end() ? std::string() : it->second;
      },
      .createdAt = [](const std::string& root, const std::string& topic) -> int64_t {
        const TopicInt64Map times = loadTopicCreatedAts(root);
        auto it = times.find(topic);
        // An unknown topic reads as 0 here, while folderTopics below gives the same gap INT64_MAX.
        return it == times.end() ? 0 : it->second;
      },
      .setManualTitle = [](const std::string& root, const std::string& topic, const std::string& title) {
        return setTopicTitleWithSource(root, topic, title, std::string(kTopicSourceManual));
      },
      .setCreatedAt = setTopicCreatedAt,
      .announceTitle = [this](const std::string& root, const std::string& topic, const std::string& title) {
        topics_->updateOpenTopicTitle("project", root, topic, title);
        topics_->updateTopicSessionTitles("project", root, topic, title);
      },
      .createTopic = [this](const std::string& root, const std::string& title) -> Result<std::string> {
        const json::Value meta = VUSK_TRY(topics_->CreateTopic("project", root, title));
        return meta.value("id", "");
      },
      .folderTopics = [](const std::string& root) {
        // The ids come from the titles, so a topic with a creation time but no title is not
        // listed.
        const TopicInt64Map times = loadTopicCreatedAts(root);
        std::vector<std::pair<int64_t, std::string>> dated;
        for (const auto& [id, _] : loadTopicTitles(root)) {
          auto it = times.find(id);
          // A topic without a creation time gets the largest key and sorts last: with a at 200, b
          // at 100 and c undated, the result is b, a, c.
          dated.emplace_back(it == times.end() ? INT64_MAX : it->second, id);
        }
        // Pairs compare by time and then by id, so topics with equal times, and the undated ones
        // among themselves, come out in id order.
        std::sort(dated.begin(), dated.end());
        std::vector<std::string> ids;
        for (auto& [_, id] : dated) ids.push_back(std::move(id));
        return ids;
      },
  };
  cases.openMainConversation = [this](const std::string& root, const std::string& topic) {
    // Looked up by name at call time, so OpenProjectTab has to be in the table before a main
    // conversation is opened, not before this function runs.
    return methods_.Call("OpenProjectTab", json::Value::array({root, topic}));
  };
  cases.stageHook = hooks.stageHook;
  cases.irreversibleHook = hooks.irreversibleHook;
  cases.trustHome = hooks.trustHome;
  cases_ = std::make_unique<CaseOperations>(*case_grants_, account_->session, std::move(cases));
}

}  // namespace vusk::desktop
