// The registry of workspace tabs: every tab of every account by id, the display order and the
// active tab, and the runtimes kept alive after their tab closed mid-turn. Lookups only ever
// return tabs of the signed-in account; a project tab also needs its folder to still be an
// owned project of that account.
//
// Lock order: runtimeMutationMu, then mu, then a tab's own locks. mu is never held across a
// controller build, an HTTP request or a wait for a child; the tabs file is written under it
// (its writer orders the writes).
//
//   TabRegistry tabs(account, {});
//   auto list = tabs.ListTabs();            // the page's records, in display order
//   VUSK_TRY(tabs.SetActiveTab(id));
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/account.h"
#include "desktop/project_access.h"
#include "desktop/workspace_tab.h"

namespace vusk::desktop {

class TabRegistry {
 public:
  // What the registry calls of the features around it; each may be unset.
  struct Hooks {
    std::function<void(std::string_view reason)> invalidateRedTeamActiveTab;
    std::function<void(const TabPtr&)> stopTabServeProc;
    std::function<void(const std::string& host_key)> releaseSharedHost;
  };
  TabRegistry(Account& account, Hooks hooks);

  // ---- lookups ----
  // An id blank after trimming means the active tab; any other is looked up as given.
  TabPtr tabByID(std::string_view id) const;
  TabPtr activeTab() const;
  // For callers holding mu: the account-key check only, no file access.
  TabPtr tabByIDLocked(std::string_view id, const std::string& key) const;
  TabPtr activeTabLocked(const std::string& key) const;
  // The signed-in account's storage key; empty when nobody is signed in.
  std::string signedInKey() const;

  // ---- bound methods ----
  // The signed-in account's tab records in display order; every failure gives [].
  json::Value ListTabs();
  Status SetActiveTab(const std::string& id);
  Status ReorderTabs(const std::vector<std::string>& ids);
  Status CloseTab(const std::string& id);

  // ---- helpers for the operations that open, build and scope tabs (caller holds mu) ----
  OrderedTabIDs orderedTabIDsSnapshotLocked() const;
  void setActiveTabLocked(const std::string& id);
  void markTabRemovedLocked(WorkspaceTab& tab);
  // Writes desktop-tabs.json with every registered tab, of every account.
  void saveTabsLocked();
  // A fresh id not yet registered.
  std::string freshTabIDLocked() const;
  // Ends a closed tab's controller: no session file any more, cancelled, closed, host released.
  void closeTabRuntime(const TabPtr& tab);
  // Keeps a closed tab's still-working runtime apart from the registry under its session path.
  bool detachSessionRuntime(const TabPtr& tab);

  Account& account() { return account_; }

  mutable std::shared_mutex mu;
  std::map<std::string, TabPtr> tabs;
  std::vector<std::string> tabOrder;
  std::string activeTabID;
  std::map<std::string, TabPtr> detachedSessions;  // canonical session path -> runtime
  std::mutex runtimeMutationMu;

 private:
  struct ReadAccess {
    AccountStorageSnapshot snapshot;
    std::vector<ownedProjectAccess> accesses;
    desktopProjectFile registry;
  };
  Result<ReadAccess> captureReadAccess() const;
  bool revalidateReadAccess(const ReadAccess& access) const;
  json::Value listLocked(const ReadAccess& access, const std::vector<std::string>& order) const;

  Account& account_;
  Hooks hooks_;
};

// The tabs-file record of a tab.
desktopTabEntry tabEntryOf(const WorkspaceTab& tab);

}  // namespace vusk::desktop
