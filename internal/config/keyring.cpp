// Reading older keys from the Secret Service (the Linux keychain).
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/config/migrate.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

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
  lookup->value = secret_password_lookup_finish(result, &lookup->error);
  lookup->done = true;
  g_main_loop_quit(lookup->loop);
}

gboolean CancelLookup(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean StopWaiting(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs `source` on `context` after `ms` milliseconds.
GSource* After(GMainContext* context, unsigned ms, GSourceFunc fn, gpointer data) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, context);
  return source;
}

}  // namespace

KeyringAnswer legacyKeyringCredentialValue(const std::string& key_name,
                                           std::chrono::milliseconds timeout) {
  KeyringAnswer answer;
  const std::string name(TrimSpace(key_name));
  if (name.empty()) return answer;
  if (!SessionBusLikely()) {
    answer.unavailable = true;
    return answer;
  }
  // A private main context, so the wait neither runs nor blocks anybody else's sources.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* lookup = new Lookup();
  lookup->loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  secret_password_lookup(LegacySchema(), cancellable, OnLookupDone, lookup, "service", "vusk",
                         "account", name.c_str(), nullptr);
  const unsigned ms = static_cast<unsigned>(std::max<int64_t>(1, timeout.count()));
  GSource* cancel = After(context, ms, CancelLookup, cancellable);
  // A lookup that does not end soon after its cancellation is given up too.
  GSource* give_up = After(context, ms + 500, StopWaiting, lookup->loop);
  g_main_loop_run(lookup->loop);
  g_source_destroy(cancel);
  g_source_unref(cancel);
  g_source_destroy(give_up);
  g_source_unref(give_up);
  g_main_context_pop_thread_default(context);

  const bool done = lookup->done;
  if (!done || g_cancellable_is_cancelled(cancellable)) {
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
    if (lookup->value != nullptr) secret_password_free(lookup->value);
    if (lookup->error != nullptr) g_error_free(lookup->error);
    g_main_loop_unref(lookup->loop);
    delete lookup;
    g_main_context_unref(context);
  }
  g_object_unref(cancellable);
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
