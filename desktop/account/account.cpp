/*
 * Joins a desktop window to its sign-in session and project list. Bound methods arrive as JSON
 * argument lists, are checked by the helpers below, and then act on the session or the projects.
 * Changes travel the other way, as named runtime events sent with the window context that is
 * current at that moment. Secure storage is a separate step that gives the session a store only if
 * one answers.
 */
#include "desktop/account/account.h"

#include "desktop/account/project_order.h"
#include "internal/base/log.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

Result<std::string> StringArg(const json::Value& args, size_t i, std::string_view method) {
  // The index counts from 0 but the message from 1: a number at i = 1 for RenameProject gives
  // "RenameProject: argument 2 must be a string".
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) {
    return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) + " must be a string");
  }
  return args[i].get<std::string>();
}

Result<bool> BoolArg(const json::Value& args, size_t i, std::string_view method) {
  // Nothing is converted: 1 and "true" are both refused.
  if (!args.is_array() || i >= args.size() || !args[i].is_boolean()) {
    return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) + " must be a boolean");
  }
  return args[i].get<bool>();
}

Result<std::vector<std::string>> StringListArg(const json::Value& args, size_t i, std::string_view method) {
  const Error bad = Error::New(std::string(method) + ": argument " + std::to_string(i + 1) + " must be a list of strings");
  if (!args.is_array() || i >= args.size()) return bad;
  // An explicit null counts as an empty list, while an absent argument is an error.
  if (args[i].is_null()) return std::vector<std::string>();
  if (!args[i].is_array()) return bad;
  std::vector<std::string> out;
  for (const json::Value& v : args[i]) {
    // One wrong element refuses the whole list, so a caller never gets part of it.
    if (!v.is_string()) return bad;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A bound method without a value to return answers null.
Result<json::Value> Done(const Status& st) {
  if (!st.ok()) return st.error();
  return json::Value(nullptr);
}

}  // namespace

// Wraps the caller's hook so that a sign-in change also reaches the window. The constructor calls
// this while session is still being built, so it may store `this` but must not use session here.
AuthSessionHooks Account::withSignInEvent(AuthSessionHooks hooks) {
  auto next = std::move(hooks.signInChanged);
  hooks.signInChanged = [this, next = std::move(next)](bool signed_in, std::string_view text) {
    json::Value payload{{"signedIn", signed_in}};
    // The key for the text depends on the state: (false, "expired") becomes {"signedIn": false,
    // "reason": "expired"}.
    payload[signed_in ? "notice" : "reason"] = std::string(text);
    emitRuntimeEvent("auth:changed", std::move(payload));
    // The caller's hook is optional and runs after the event has been emitted.
    if (next) next(signed_in, text);
  };
  return hooks;
}

// The event sink keeps a reference to the window, which must outlive the account. The session and
// its hook hold addresses inside this object, so an Account must stay where it was built.
Account::Account(WindowEvents& window, Options options)
    : runtimeEvents([&window](const std::string& name, const json::Value& payload) { window.Emit(name, payload); }),
      session({.events = &runtimeEvents,
               .hooks = withSignInEvent(std::move(options.hooks)),
               .quiesceTimeout = options.quiesceTimeout,
               .verifyTimeout = options.verifyTimeout,
               .makeClient = std::move(options.makeClient)}),
      project_tree_changed_hook_(std::move(options.projectTreeChangedHook)) {}

void Account::SetWindowContext(Context ctx) {
  std::lock_guard lock(ctx_mu_);
  ctx_ = std::move(ctx);
}

std::optional<Context> Account::WindowContext() const {
  // Returns a copy, so emitting needs no lock and a concurrent SetWindowContext cannot change the
  // context in use.
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

void Account::emitRuntimeEvent(const std::string& name, json::Value payload) {
  std::optional<Context> ctx = WindowContext();
  // The pointer is to the local copy and is valid for this call only; it is null when no context
  // is set.
  runtimeEvents.Emit(ctx ? &*ctx : nullptr, name, std::move(payload));
}

void Account::emitAuthenticatedRuntimeEvent(const std::string& key, uint64_t generation, const std::string& name,
                                            json::Value payload) {
  std::optional<Context> ctx = WindowContext();
  // The authority check is passed as a callback, so key and generation are compared when the
  // emitter asks, not beforehand.
  runtimeEvents.EmitAuthenticated(
      ctx ? &*ctx : nullptr, key, generation,
      [this](const std::string& k, uint64_t g) { return session.authenticatedRuntimeEventAuthorityCurrent(k, g); },
      name, std::move(payload));
}

void Account::emitProjectTreeChanged() {
  // A hook replaces the event; it does not run in addition to it.
  if (project_tree_changed_hook_) {
    project_tree_changed_hook_();
    return;
  }
  emitRuntimeEvent("project-tree:changed");
}

Status enableSecureAuthStore(AuthSession& session) {
  // A failed removal returns here, before any store is created.
  VUSK_TRY(removeStoredGatewayCredential());
  std::unique_ptr<AuthSecureStore> store = VUSK_TRY(newSystemAuthSecureStore());
  // Asking for the record tells whether a Secret Service answers at all; a missing item is an
  // answer.
  auto probe = store->Get();
  // A record or a missing item both lead to installation. Any other error leaves the session
  // without this store, yet returns Ok so that the caller can carry on.
  if (!probe.ok() && !probe.error().Has(kSecureItemMissingCode)) {
    log::Warn("vusk", "no secret service answered: the sign-in is kept for this run only");
    return Ok();
  }
  session.installSecureStore(std::move(store));
  return Ok();
}

// The handlers keep a reference to the account, so it must outlive their registration.
void RegisterAccountMethods(BoundMethods& methods, Account& account) {
  methods.Register("SyncGatewayToken", [&account](const json::Value& args) -> Result<json::Value> {
    // A missing argument is the empty token: signed out.
    std::string token;
    // Only an absent argument means signed out; an explicit null is not a string and fails.
    if (args.is_array() && !args.empty()) token = VUSK_TRY(StringArg(args, 0, "SyncGatewayToken"));
    return Done(account.session.SyncGatewayToken(token));
  });
  methods.Register("RestoreGatewayToken", [&account](const json::Value&) -> Result<json::Value> {
    return json::Value(VUSK_TRY(account.session.RestoreGatewayToken()));
  });
  methods.Register("RenameProject", [&account](const json::Value& args) -> Result<json::Value> {
    const std::string root = VUSK_TRY(StringArg(args, 0, "RenameProject"));
    const std::string title = VUSK_TRY(StringArg(args, 1, "RenameProject"));
    // Both arguments are read before anything changes, and an error returns early, so the tree
    // event follows only a successful change. The handlers below keep the same order.
    VUSK_TRY(RenameProject(account.session, root, title));
    account.emitProjectTreeChanged();
    return json::Value(nullptr);
  });
  methods.Register("SetProjectColor", [&account](const json::Value& args) -> Result<json::Value> {
    const std::string root = VUSK_TRY(StringArg(args, 0, "SetProjectColor"));
    const std::string color = VUSK_TRY(StringArg(args, 1, "SetProjectColor"));
    VUSK_TRY(SetProjectColor(account.session, root, color));
    account.emitProjectTreeChanged();
    return json::Value(nullptr);
  });
  methods.Register("SetProjectPinned", [&account](const json::Value& args) -> Result<json::Value> {
    const std::string root = VUSK_TRY(StringArg(args, 0, "SetProjectPinned"));
    const bool pinned = VUSK_TRY(BoolArg(args, 1, "SetProjectPinned"));
    VUSK_TRY(SetProjectPinned(account.session, root, pinned));
    account.emitProjectTreeChanged();
    return json::Value(nullptr);
  });
  methods.Register("ReorderProjects", [&account](const json::Value& args) -> Result<json::Value> {
    const std::vector<std::string> order = VUSK_TRY(StringListArg(args, 0, "ReorderProjects"));
    VUSK_TRY(ReorderProjects(account.session, order));
    account.emitProjectTreeChanged();
    return json::Value(nullptr);
  });
}

}  // namespace vusk::desktop
