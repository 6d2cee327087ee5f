// The account side of `App`: the sign-in session, the ordered event queue to the page, the tabs
// file writer, and the bound methods that act on them (sign-in, keychain restore, project
// names, colours, pins and order). The shell owns one `Account` and wires it at start-up:
//
//   desktop::Account account(window_events, {.hooks = ...});
//   if (!desktop::enableSecureAuthStore(account.session).ok()) { fputs("AUTH_SECURE_STORE_MIGRATION_FAILED\n", stderr); exit(1); }
//   desktop::RegisterAccountMethods(methods, account);
//   account.SetWindowContext(ctx);   // once the window runs
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/account/auth_session.h"
#include "desktop/account/runtime_events.h"
#include "desktop/account/tabs.h"
#include "desktop/core/bridge.h"
#include "internal/base/context.h"

namespace vusk::desktop {

class Account {
 public:
  struct Options {
    AuthSessionHooks hooks;
    std::chrono::milliseconds quiesceTimeout{0};
    HttpClientFactory makeClient;
    std::chrono::milliseconds verifyTimeout{10000};
    // Replaces the `project-tree:changed` event when set (the project tree's own hook).
    std::function<void()> projectTreeChangedHook;
  };
  Account(WindowEvents& window, Options options);

  // The window's context: events queued before it is set are dropped, as the page is not there.
  void SetWindowContext(Context ctx);
  std::optional<Context> WindowContext() const;

  void emitRuntimeEvent(const std::string& name, json::Value payload = json::Value::array());
  void emitAuthenticatedRuntimeEvent(const std::string& key, uint64_t generation, const std::string& name,
                                     json::Value payload = json::Value::array());
  void emitProjectTreeChanged();

  RuntimeEventQueue runtimeEvents;
  AuthSession session;
  DesktopTabsFileWriter tabsFile;

 private:
  // The hooks with the page's "auth:changed" event added to signInChanged.
  AuthSessionHooks withSignInEvent(AuthSessionHooks hooks);
  std::function<void()> project_tree_changed_hook_;
  mutable std::mutex ctx_mu_;  // guards ctx_
  std::optional<Context> ctx_;
};

// Start-up, before the window: removes a stored VUSK_GATEWAY_TOKEN credential, builds the
// keychain store and installs it. Without a reachable Secret Service no store is installed
// (logged) and sign-in works for the run only. Any other error must stop the start-up.
Status enableSecureAuthStore(AuthSession& session);

// SyncGatewayToken, RestoreGatewayToken, RenameProject, SetProjectColor, SetProjectPinned,
// ReorderProjects.
void RegisterAccountMethods(BoundMethods& methods, Account& account);

}  // namespace vusk::desktop
