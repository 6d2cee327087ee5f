// The Secret Service (the Linux keychain): lookups of older keys and the desktop's sign-in record.
#include "internal/config/keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <vector>

#include "internal/config/migrate.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// libsecret and the GLib calls a keychain operation makes, opened at the first one: only the rare
// import of older keys and the desktop's sign-in record need them, and loading GLib's dozen
// libraries at every start of the program costs more than most of its commands.
struct SecretLib {
  decltype(&::g_main_context_new) main_context_new;
  decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
  decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
  decltype(&::g_main_context_unref) main_context_unref;
  decltype(&::g_main_loop_new) main_loop_new;
  decltype(&::g_main_loop_run) main_loop_run;
  decltype(&::g_main_loop_quit) main_loop_quit;
  decltype(&::g_main_loop_unref) main_loop_unref;
  decltype(&::g_timeout_source_new) timeout_source_new;
  decltype(&::g_source_set_callback) source_set_callback;
  decltype(&::g_source_attach) source_attach;
  decltype(&::g_source_destroy) source_destroy;
  decltype(&::g_source_unref) source_unref;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_cancellable_is_cancelled) cancellable_is_cancelled;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_unref) object_unref;
  decltype(&::secret_password_lookup) password_lookup;
  decltype(&::secret_password_lookup_finish) password_lookup_finish;
  decltype(&::secret_password_free) password_free;
  decltype(&::secret_password_store) password_store;
  decltype(&::secret_password_store_finish) password_store_finish;
  decltype(&::secret_password_clear) password_clear;
  decltype(&::secret_password_clear_finish) password_clear_finish;
};

// The library's calls, or null when libsecret cannot be opened (then there is no keychain).
const SecretLib* Secret() {
  static const SecretLib* lib = []() -> const SecretLib* {
    void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      complete = complete && fn != nullptr;
    };
    auto* l = new SecretLib();
    bind(l->main_context_new, "g_main_context_new");
    bind(l->main_context_push_thread_default, "g_main_context_push_thread_default");
    bind(l->main_context_pop_thread_default, "g_main_context_pop_thread_default");
    bind(l->main_context_unref, "g_main_context_unref");
    bind(l->main_loop_new, "g_main_loop_new");
    bind(l->main_loop_run, "g_main_loop_run");
    bind(l->main_loop_quit, "g_main_loop_quit");
    bind(l->main_loop_unref, "g_main_loop_unref");
    bind(l->timeout_source_new, "g_timeout_source_new");
    bind(l->source_set_callback, "g_source_set_callback");
    bind(l->source_attach, "g_source_attach");
    bind(l->source_destroy, "g_source_destroy");
    bind(l->source_unref, "g_source_unref");
    bind(l->cancellable_new, "g_cancellable_new");
    bind(l->cancellable_cancel, "g_cancellable_cancel");
    bind(l->cancellable_is_cancelled, "g_cancellable_is_cancelled");
    bind(l->error_free, "g_error_free");
    bind(l->object_unref, "g_object_unref");
    bind(l->password_lookup, "secret_password_lookup");
    bind(l->password_lookup_finish, "secret_password_lookup_finish");
    bind(l->password_free, "secret_password_free");
    bind(l->password_store, "secret_password_store");
    bind(l->password_store_finish, "secret_password_store_finish");
    bind(l->password_clear, "secret_password_clear");
    bind(l->password_clear_finish, "secret_password_clear_finish");
    if (complete) return l;
    delete l;  // the handle stays open: unloading GLib is not safe
    return nullptr;
  }();
  return lib;
}

std::mutex lookup_mu;  // guards LookupOverride()
KeyringLookup& LookupOverride() {
  static auto* lookup = new KeyringLookup();
  return *lookup;
}

// Without a session bus address and without the per-user bus socket, libsecret would try to
// start a bus of its own; there is no Secret Service to find then.
bool SessionBusLikely() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const SecretSchema* GenericSchema() {
  // Items are matched by their attributes alone, whatever schema stored them.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// One asynchronous operation. It lives on the heap because an operation that ignores its
// cancellable may still be pending when we stop waiting; its callback can then never run
// (nobody iterates the private context again), and it is kept rather than freed under the
// pending call.
struct Operation {
  enum Kind { kLookup, kStore, kClear } kind = kLookup;
  GMainLoop* loop = nullptr;
  gchar* value = nullptr;  // a lookup's answer
  gboolean succeeded = FALSE;  // a store's or a clear's answer
  GError* error = nullptr;
  bool done = false;
};

void OnOperationDone(GObject*, GAsyncResult* result, gpointer data) {
  auto* op = static_cast<Operation*>(data);
  const SecretLib& lib = *Secret();
  switch (op->kind) {
    case Operation::kLookup: op->value = lib.password_lookup_finish(result, &op->error); break;
    case Operation::kStore: op->succeeded = lib.password_store_finish(result, &op->error); break;
    case Operation::kClear: op->succeeded = lib.password_clear_finish(result, &op->error); break;
  }
  op->done = true;
  lib.main_loop_quit(op->loop);
}

gboolean CancelOperation(gpointer cancellable) {
  Secret()->cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean StopWaiting(gpointer loop) {
  Secret()->main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs `source` on `context` after `ms` milliseconds.
GSource* After(const SecretLib& lib, GMainContext* context, unsigned ms, GSourceFunc fn,
               gpointer data) {
  GSource* source = lib.timeout_source_new(ms);
  lib.source_set_callback(source, fn, data, nullptr);
  lib.source_attach(source, context);
  return source;
}

// What one operation gave: whether it ended in time, its error and its answer.
struct Finished {
  bool answered = false;  // ended in time, without an error
  bool timed_out = false;
  std::string value;
  bool succeeded = false;
};

// Starts the operation with `start(cancellable, op)` on a private main context and waits for it
// at most `timeout` (plus a short grace after the cancellation).
template <typename Start>
Finished RunOperation(const SecretLib& lib, Operation::Kind kind, std::chrono::milliseconds timeout,
                      Start start) {
  // A private main context, so the wait neither runs nor blocks anybody else's sources.
  GMainContext* context = lib.main_context_new();
  lib.main_context_push_thread_default(context);
  auto* op = new Operation();
  op->kind = kind;
  op->loop = lib.main_loop_new(context, FALSE);
  GCancellable* cancellable = lib.cancellable_new();
  start(cancellable, op);
  const unsigned ms = static_cast<unsigned>(std::max<int64_t>(1, timeout.count()));
  GSource* cancel = After(lib, context, ms, CancelOperation, cancellable);
  // An operation that does not end soon after its cancellation is given up too.
  GSource* give_up = After(lib, context, ms + 500, StopWaiting, op->loop);
  lib.main_loop_run(op->loop);
  lib.source_destroy(cancel);
  lib.source_unref(cancel);
  lib.source_destroy(give_up);
  lib.source_unref(give_up);
  lib.main_context_pop_thread_default(context);

  Finished out;
  const bool done = op->done;
  out.timed_out = !done || lib.cancellable_is_cancelled(cancellable);
  // No bus, no service (UnknownObject, ServiceUnknown), a locked or refused keychain: all mean
  // the keychain is not there for us.
  out.answered = done && !out.timed_out && op->error == nullptr;
  if (!done) {
    // Kept reachable: the operation still points at them.
    static auto* abandoned = new std::vector<Operation*>();
    abandoned->push_back(op);
  } else {
    if (op->value != nullptr && out.answered) out.value = op->value;
    out.succeeded = op->succeeded == TRUE;
    if (op->value != nullptr) lib.password_free(op->value);
    if (op->error != nullptr) lib.error_free(op->error);
    lib.main_loop_unref(op->loop);
    delete op;
    lib.main_context_unref(context);
  }
  lib.object_unref(cancellable);
  return out;
}

const SecretLib* ReachableSecret() { return SessionBusLikely() ? Secret() : nullptr; }

// The operation when a Secret Service may be reached; unanswered otherwise.
template <typename Start>
Finished RunIfReachable(Operation::Kind kind, std::chrono::milliseconds timeout, Start start) {
  const SecretLib* lib = ReachableSecret();
  if (lib == nullptr) return {};
  return RunOperation(*lib, kind, timeout, [&](GCancellable* c, Operation* op) { start(*lib, c, op); });
}

}  // namespace

bool keyringReachable() { return ReachableSecret() != nullptr; }

KeyringAnswer keyringLookup(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout) {
  Finished f = RunIfReachable(Operation::kLookup, timeout, [&](const SecretLib& lib, GCancellable* c, Operation* op) {
    lib.password_lookup(GenericSchema(), c, OnOperationDone, op, "service", service.c_str(),
                        "account", account.c_str(), nullptr);
  });
  KeyringAnswer answer;
  answer.timed_out = f.timed_out;
  answer.unavailable = !f.answered;
  answer.value = std::move(f.value);
  answer.found = !answer.value.empty();
  return answer;
}

KeyringOutcome keyringStore(const std::string& service, const std::string& account,
                            const std::string& label, const std::string& secret,
                            std::chrono::milliseconds timeout) {
  Finished f = RunIfReachable(Operation::kStore, timeout, [&](const SecretLib& lib, GCancellable* c, Operation* op) {
    lib.password_store(GenericSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c,
                       OnOperationDone, op, "service", service.c_str(), "account", account.c_str(),
                       nullptr);
  });
  return {.unavailable = !f.answered || !f.succeeded, .timed_out = f.timed_out};
}

KeyringOutcome keyringClear(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout) {
  Finished f = RunIfReachable(Operation::kClear, timeout, [&](const SecretLib& lib, GCancellable* c, Operation* op) {
    lib.password_clear(GenericSchema(), c, OnOperationDone, op, "service", service.c_str(),
                       "account", account.c_str(), nullptr);
  });
  return {.unavailable = !f.answered, .timed_out = f.timed_out, .removed = f.succeeded};
}

KeyringAnswer legacyKeyringCredentialValue(const std::string& key_name,
                                           std::chrono::milliseconds timeout) {
  const std::string name(TrimSpace(key_name));
  if (name.empty()) return {};
  return keyringLookup("vusk", name, timeout);
}

void setLegacyKeyringCredentialValueLookup(KeyringLookup lookup) {
  std::lock_guard<std::mutex> guard(lookup_mu);
  LookupOverride() = std::move(lookup);
}

KeyringAnswer legacyKeyringCredentialValueLookup(const std::string& key_name) {
  KeyringLookup lookup;
  {
    std::lock_guard<std::mutex> guard(lookup_mu);
    lookup = LookupOverride();
  }
  return lookup ? lookup(key_name) : legacyKeyringCredentialValue(key_name);
}

}  // namespace vusk::config
