// Reading older keys from the Secret Service (the Linux keychain).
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

// libsecret and the GLib calls a lookup makes, opened at the first lookup: only the rare import
// of older keys needs them, and loading GLib's dozen libraries at every start of the program
// costs more than most of its commands.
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

const SecretSchema* LegacySchema() {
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

// One asynchronous lookup. It lives on the heap because a lookup that ignores its cancellable
// may still be pending when we stop waiting; its callback can then never run (nobody iterates
// the private context again), and it is kept rather than freed under the pending call.
struct Lookup {
  GMainLoop* loop = nullptr;
  gchar* value = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void OnLookupDone(GObject*, GAsyncResult* result, gpointer data) {
  auto* lookup = static_cast<Lookup*>(data);
  lookup->value = Secret()->password_lookup_finish(result, &lookup->error);
  lookup->done = true;
  Secret()->main_loop_quit(lookup->loop);
}

gboolean CancelLookup(gpointer cancellable) {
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

}  // namespace

KeyringAnswer legacyKeyringCredentialValue(const std::string& key_name,
                                           std::chrono::milliseconds timeout) {
  KeyringAnswer answer;
  const std::string name(TrimSpace(key_name));
  if (name.empty()) return answer;
  const SecretLib* secret = SessionBusLikely() ? Secret() : nullptr;
  if (secret == nullptr) {
    answer.unavailable = true;
    return answer;
  }
  const SecretLib& lib = *secret;
  // A private main context, so the wait neither runs nor blocks anybody else's sources.
  GMainContext* context = lib.main_context_new();
  lib.main_context_push_thread_default(context);
  auto* lookup = new Lookup();
  lookup->loop = lib.main_loop_new(context, FALSE);
  GCancellable* cancellable = lib.cancellable_new();
  lib.password_lookup(LegacySchema(), cancellable, OnLookupDone, lookup, "service", "vusk",
                         "account", name.c_str(), nullptr);
  const unsigned ms = static_cast<unsigned>(std::max<int64_t>(1, timeout.count()));
  GSource* cancel = After(lib, context, ms, CancelLookup, cancellable);
  // A lookup that does not end soon after its cancellation is given up too.
  GSource* give_up = After(lib, context, ms + 500, StopWaiting, lookup->loop);
  lib.main_loop_run(lookup->loop);
  lib.source_destroy(cancel);
  lib.source_unref(cancel);
  lib.source_destroy(give_up);
  lib.source_unref(give_up);
  lib.main_context_pop_thread_default(context);

  const bool done = lookup->done;
  if (!done || lib.cancellable_is_cancelled(cancellable)) {
    answer.unavailable = true;
    answer.timed_out = true;
  } else if (lookup->error != nullptr) {
    // No bus, no service (UnknownObject, ServiceUnknown), a locked or refused keychain: all
    // mean the key is not there for us.
    answer.unavailable = true;
  }
  if (!done) {
    // Kept reachable: the lookup still points at them.
    static auto* abandoned = new std::vector<Lookup*>();
    abandoned->push_back(lookup);
  } else {
    if (lookup->value != nullptr && !answer.timed_out) {
      answer.value = lookup->value;
      answer.found = !answer.value.empty();
    }
    if (lookup->value != nullptr) lib.password_free(lookup->value);
    if (lookup->error != nullptr) lib.error_free(lookup->error);
    lib.main_loop_unref(lookup->loop);
    delete lookup;
    lib.main_context_unref(context);
  }
  lib.object_unref(cancellable);
  return answer;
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
