// Recording and resolving a tab's typed texts under an authority lease: a snapshot of what makes
// the store operation legitimate (the signed-in account and its generation, the tab object, its
// topic, scope and root, the session file and its branch identity, the tab's display
// generation). A lease is checked before the store is touched and, for a write, again after;
// operations that re-point sessions bump every tab's generation under the write side of the
// fence, so no display operation runs across them and older leases go stale.
//
// The session of a tab is its serve process's session while it has one, else its in-process
// controller's: the in-process controller is the session's writer until the tab runs a child.
//
// Lock order: the fence, then the registry's mu (held only while fields are copied).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/account/account.h"
#include "desktop/sessions/session_display_secure.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/sessionfile/branch_meta.h"

namespace vusk::desktop {

inline constexpr std::string_view kAuthorityStale = "AUTHORITY_STALE";
// The error of a lease that no longer holds (text and code AUTHORITY_STALE).
Error authorityStale();

// The code the page receives for a display error; SESSION_DISPLAY_UNAVAILABLE for any other.
std::string sessionDisplaySafeFailureCode(const Error& error);
// SHA-256 over the metadata that names a branch (not its title, model or counters).
std::string sessionDisplayBranchMetaDigest(const sessionfile::BranchMeta& meta);
// The history's first record when the typed texts cannot be shown.
std::string sessionDisplayUnavailableNotice(const Error& error);

// The tab's serve child, once the desktop runs one per tab; while unset every tab's conversation
// is its in-process controller's.
struct TabServeChild {
  std::function<bool(const std::string& tab_id)> running;
  // The reply body of GET `route`; an answer other than 200 is an error.
  std::function<Result<std::string>(const std::string& tab_id, const std::string& route)> get;
  struct Reply {
    int status = 0;
    std::string body;  // at most 64 KiB
  };
  // POST `route` with a JSON body.
  std::function<Result<Reply>(const std::string& tab_id, const std::string& route,
                              const std::string& body)>
      post;
};

class SessionDisplays {
 public:
  SessionDisplays(Account& account, TabRegistry& tabs) : account_(account), tabs_(tabs) {}

  // Stores the typed text of `sent` for the tab's session at `session_path`.
  Status recordSessionDisplayForTab(const std::string& tab_id, const std::string& session_path,
                                    const std::string& sent, const std::string& display);
  Result<SessionDisplayResolver> sessionDisplayResolverForTab(const std::string& tab_id);
  // A session file named by path, in a session folder the signed-in account may see.
  Result<SessionDisplayResolver> sessionDisplayResolverForAuthorizedPath(
      const std::string& sessions_dir, const std::string& session_path);
  // The recorder an in-process controller calls when a turn stored another text than was shown.
  void bindControllerDisplayRecorder(const std::shared_ptr<control::SessionAPI>& ctrl);

  TabServeChild serveChild;
  // Called with "open" before the store is opened and "merge" before a merge (tests).
  std::function<void(std::string_view step)> operationHook;

 private:
  struct Lease {
    std::string tabID;
    TabPtr tab;
    AccountStorageSnapshot account;
    uint64_t displayGeneration = 0;
    std::string scope, workspaceRoot, topicID;
    std::string currentPath;  // the tab's session as captured, for the later comparison
    std::string sessionPath;  // links resolved
    std::string sessionsDir;  // links resolved
    std::string basename;
    std::string branchDigest;
  };
  Result<Lease> captureTabLease(const std::string& tab_id, const std::string& expected_path);
  bool tabLeaseCurrent(const Lease& lease);
  Result<Lease> capturePathLease(const std::string& sessions_dir, const std::string& session_path);
  bool pathLeaseCurrent(const Lease& lease);
  // The canonical session file inside a folder the account may see, with its branch digest.
  Status resolveSessionFile(Lease& lease, const std::string& sessions_dir,
                            const std::string& session_path);
  Result<SessionDisplayResolver> resolveUnderLease(const Lease& lease, bool tab_lease);
  void hook(std::string_view step) {
    if (operationHook) operationHook(step);
  }

  Account& account_;
  TabRegistry& tabs_;
};

}  // namespace vusk::desktop
