// Import of older keys: the keychain first, then older `credentials` files.
#include <sys/stat.h>

#include <optional>

#include "internal/config/credentials.h"
#include "internal/config/dotenv.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/path.h"

namespace vusk::config {
namespace {

void AppendPath(StringList* out, const std::string& path, const std::string& current) {
  if (path.empty()) return;
  const std::string p = fileutil::CleanPath(path);
  if (samePath(p, current) || ListContains(*out, p)) return;
  out->push_back(p);
}

// A key the credentials file already holds, or that the user removed, is never imported.
bool StoreBlocks(const std::string& key) {
  return credentialCurrentStoreHasKey(key) || credentialCurrentStoreClearedKey(key);
}

// Older files keep their secrets in place; at least nobody else may read them any longer.
void RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::chmod(path.c_str(), st.st_mode & 0700);
  }
}

// The import; `keyring` reports that the keychain could not be asked or did not answer.
Status ImportCredentials(std::string_view root, KeyringTrouble* keyring) {
  std::map<std::string, std::string> found;
  StringList sources;  // legacy files that gave a key
  for (const std::string& name : credentialEnvNamesForRoot(root)) {
    if (StoreBlocks(name)) continue;
    // One unreachable answer is enough: the others would only wait for the same failure.
    if (keyring->unavailable) break;
    KeyringAnswer answer = legacyKeyringCredentialValueLookup(name);
    keyring->unavailable |= answer.unavailable;
    keyring->timed_out |= answer.timed_out;
    if (answer.found) found.emplace(name, answer.value);
  }
  for (const std::string& path : legacyCredentialsPaths()) {
    std::optional<std::string> text;
    if (Result<std::optional<std::string>> read = readFileIfExists(path); read.ok()) text = *read;
    if (!text) continue;
    StringList lines;
    size_t start = 0;
    while (start <= text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      lines.emplace_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    bool took = false;
    for (const auto& [key, value] : parseCredentialLines(lines)) {
      if (found.count(key) != 0 || StoreBlocks(key)) continue;
      found.emplace(key, value);
      took = true;
    }
    if (took) sources.push_back(path);
  }
  if (found.empty()) return Ok();

  // Another process may have stored or removed a key meanwhile: decide again under the lock.
  std::optional<FileLock> lock;
  if (std::string store = UserCredentialsPath(); !store.empty()) {
    lock.emplace(VUSK_TRY(FileLock::Acquire(store)));
  }
  std::erase_if(found, [](const auto& kv) { return StoreBlocks(kv.first); });
  if (found.empty()) return Ok();
  VUSK_TRY(writeCredentialsEnv(credentialLines(found)));
  for (const std::string& path : sources) RestrictToOwner(path);
  return Ok();
}

}  // namespace

StringList legacyCredentialsPaths() {
  const std::string current = UserCredentialsPath();
  StringList out;
  if (std::string dir = legacyOSSupportDir(); !dir.empty()) {
    AppendPath(&out, JoinPath({dir, "credentials"}), current);
  }
  if (std::string dir = userSupportDir(); !dir.empty()) {
    AppendPath(&out, JoinPath({dir, "credentials"}), current);
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    AppendPath(&out, JoinPath({fileutil::Dir(xdg), "credentials"}), current);
  }
  return out;
}

StringList credentialLines(const std::map<std::string, std::string>& assignments) {
  StringList lines;
  for (const auto& [key, value] : assignments) lines.push_back(key + "=" + value);
  return lines;
}

Status writeCredentialsEnv(const StringList& lines) {
  Result<std::string> stored = StoreCredentialLines(lines);
  if (!stored.ok()) return std::move(stored).error();
  return Ok();
}

Status migrateLegacyCredentialsIfNeededForRoot(std::string_view root) {
  KeyringTrouble ignored;
  return ImportCredentials(root, &ignored);
}

Status MigrateLegacyCredentialsForRoot(std::string_view root) {
  return migrateLegacyCredentialsIfNeededForRoot(root);
}

// Shared with the configuration migration, which mentions an unreachable keychain.
Status importLegacyCredentialsReporting(std::string_view root, KeyringTrouble* keyring) {
  return ImportCredentials(root, keyring);
}

}  // namespace vusk::config
