// Reading older keys from the Secret Service (the Linux keychain).
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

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

}  // namespace

KeyringAnswer legacyKeyringCredentialValue(const std::string& key_name) {
  KeyringAnswer answer;
  const std::string name(TrimSpace(key_name));
  if (name.empty()) return answer;
  if (!SessionBusLikely()) {
    answer.unavailable = true;
    return answer;
  }
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(LegacySchema(), nullptr, &error, "service", "vusk",
                                             "account", name.c_str(), nullptr);
  if (error != nullptr) {
    // No bus, no service (UnknownObject, ServiceUnknown), a locked or refused keychain: all
    // mean the key is not there for us.
    answer.unavailable = true;
    g_error_free(error);
  }
  if (value != nullptr) {
    answer.value = value;
    answer.found = !answer.value.empty();
    secret_password_free(value);
  }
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
