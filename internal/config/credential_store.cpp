// The store operations on the credentials file: set, remove, test, and the store mode.
#include <cstdlib>
#include <set>

#include "internal/base/format.h"
#include "internal/config/child_env.h"
#include "internal/config/credentials.h"
#include "internal/config/dotenv.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/config/stored_env.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"
#include "internal/fileutil/atomic.h"

namespace vusk::config {
namespace {

// White space anywhere removed, as key names are pasted with stray blanks.
std::string KeyName(std::string_view key) { return std::string(TrimSpace(key)); }

// Makes this process see the new values at once. Callers run it only after the file was written,
// so a failed save leaves the old values in use.
void pinCredentialAssignments(const std::map<std::string, std::string>& assignments) {
  for (const auto& [k, v] : assignments) setStoredEnv(k, v);
}

// Reads the credentials file for a save: refused when a link, FIFO or device stands in its place
// or it is larger than any credentials file.
Result<std::vector<CredentialFileLine>> ReadForSave(const std::string& path) {
  SaveTarget target = VUSK_TRY(readSaveTarget(path, kDotEnvMaxFileBytes));
  // A target without text counts as an empty file, which is how a first save begins.
  return splitCredentialFile(target.text.value_or(""));
}

// Writes `lines` once they read back as `want` (every assignment) with a tombstone exactly for
// the names in `cleared` among `names`; otherwise the file stays as it was.
Status WriteChecked(const std::string& path, const std::vector<CredentialFileLine>& lines,
                    const std::map<std::string, std::string>& want,
                    const std::set<std::string>& names, const std::set<std::string>& cleared) {
  for (const CredentialFileLine& line : lines) {
    // The file's readers skip a line this long, so its key would be lost.
    auto [key, ok] = credentialLineKey(line.text);
    // The limit is on the whole line, name and "=" included: a value of 65535 bytes for K makes a
    // line of 65537 and is refused. Only the names being changed are looked at, so an over-long
    // line already in the file does not block a save.
    if (ok && names.contains(key) && line.text.size() > kDotEnvMaxLineBytes) {
      return Error::New("credential value for " + key + " is too long to be stored (at most " +
                        std::to_string(kDotEnvMaxLineBytes) + " bytes a line)");
    }
  }
  // The complete map is compared, not just the changed names, so a change that damaged or revived
  // some other key is caught too.
  bool sound = parseCredentialLines(credentialLineTexts(lines)) == want;
  // A store passes an empty `cleared`, so a tombstone left for a stored name fails the check; a
  // removal passes its key, so a missing tombstone does.
  for (const std::string& name : names) {
    bool tombstone = false;
    for (const CredentialFileLine& line : lines) {
      if (auto [key, ok] = credentialClearedLineKey(line.text); ok && key == name) tombstone = true;
    }
    sound = sound && tombstone == cleared.contains(name);
  }
  if (!sound) {
    return Error::New("credentials file " + path +
                      ": the change would not read back as intended; nothing was written");
  }
  // The file holds keys in plain text, so a save leaves it readable and writable by its owner
  // only, even if it was 0644 before.
  return fileutil::AtomicWriteFile(path, joinCredentialFile(lines), 0600);
}

}  // namespace

// Rewrites assigned keys where they stand and appends the rest, leaving other lines alone. Storing
// Z, A and B into a file with B=1 and B=2 replaces both B lines in place, then adds A and Z.
Status storeCredentialsInFile(const std::string& path,
                              const std::map<std::string, std::string>& assignments) {
  if (TrimSpace(path).empty()) return Error::New("credentials store unavailable");
  // The settings screen, the set-up wizard and the import may update the file at once.
  FileLock lock = VUSK_TRY(FileLock::Acquire(path));
  // The file has to be read with the lock already held. Read earlier, it could lack a key that
  // another process stores meanwhile, and the write would drop that key.
  std::vector<CredentialFileLine> lines = VUSK_TRY(ReadForSave(path));
  std::map<std::string, std::string> want = parseCredentialLines(credentialLineTexts(lines));
  std::vector<CredentialFileLine> out;
  std::set<std::string> written;
  for (CredentialFileLine& line : lines) {
    // A tombstone marks the key as cleared, so it has to go once the key gets a value again.
    if (auto [key, ok] = credentialClearedLineKey(line.text); ok && assignments.contains(key)) {
      continue;
    }
    if (auto [key, ok] = credentialLineKey(line.text); ok) {
      if (auto it = assignments.find(key); it != assignments.end()) {
        // Every occurrence is rewritten, not just one, because readers differ on duplicates:
        // envFileValue takes the first and the map readers take the last.
        line.text = reassignCredentialLine(line.text, it->second);
        written.insert(key);
      }
    }
    out.push_back(std::move(line));
  }
  std::set<std::string> names;
  for (const auto& [k, v] : assignments) {  // std::map: ascending byte order
    names.insert(k);
    want[k] = v;
    if (written.contains(k)) continue;
    // Without this, a file ending in "LAST=x" would swallow the new line and read "LAST=xA=1".
    if (!out.empty() && out.back().end.empty()) out.back().end = "\n";
    out.push_back({k + "=" + v, "\n"});
  }
  return WriteChecked(path, out, want, names, {});
}

// Drops each assignment and old tombstone of the key, then appends a single tombstone, even if the
// file never held the key.
Status removeCredentialFromFile(const std::string& path, const std::string& key) {
  if (TrimSpace(path).empty()) return Error::New("credentials store unavailable");
  FileLock lock = VUSK_TRY(FileLock::Acquire(path));
  std::vector<CredentialFileLine> lines = VUSK_TRY(ReadForSave(path));
  std::map<std::string, std::string> want = parseCredentialLines(credentialLineTexts(lines));
  want.erase(key);
  std::vector<CredentialFileLine> out;
  for (CredentialFileLine& line : lines) {
    if (auto [k, ok] = credentialLineKey(line.text); ok && k == key) continue;
    if (auto [k, ok] = credentialClearedLineKey(line.text); ok && k == key) continue;
    out.push_back(std::move(line));
  }
  if (!out.empty() && out.back().end.empty()) out.back().end = "\n";
  // Deleting the line alone would let a copy in the process environment show through again; the
  // tombstone records that the key was cleared.
  out.push_back({std::string(kCredentialTombstonePrefix) + key, "\n"});
  return WriteChecked(path, out, want, {key}, {key});
}

Result<std::string> SetCredential(std::string_view key_in, std::string_view value) {
  const std::string key = KeyName(key_in);
  if (!isCredentialKey(key)) return Error::New("invalid credential key " + Quote(key));
  // A line break would end the assignment early and turn the rest of the value into a line of its
  // own in the file.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Error::New("credential value for " + key + " contains a newline");
  }
  // The value passes through the same line parser as an import, so outer blanks and quotes are
  // stripped: "  'sk-1'  " is stored as sk-1.
  return StoreCredentialLines({key + "=" + std::string(value)});
}

// Comments and invalid lines are ignored, and for a repeated key the last line wins. If nothing
// usable remains, the path is still returned as success and the file is not touched.
Result<std::string> StoreCredentialLines(const std::vector<std::string>& lines) {
  const std::string path = UserCredentialsPath();
  std::map<std::string, std::string> assignments = parseCredentialLines(lines);
  if (assignments.empty()) return path;
  VUSK_TRY(storeCredentialsInFile(path, assignments));
  pinCredentialAssignments(assignments);
  return path;
}

// An invalid name counts as already removed. If the file cannot be changed, the error returns
// before the process's own copy is dropped, so the two stay in step.
Status RemoveCredential(std::string_view key_in) {
  const std::string key = KeyName(key_in);
  if (!isCredentialKey(key)) return Ok();
  const std::string path = UserCredentialsPath();
  if (!path.empty()) VUSK_TRY(removeCredentialFromFile(path, key));
  removeStoredEnv(key);
  return Ok();
}

// An assignment with an empty value, such as "E=", does not count as stored.
bool CredentialStored(std::string_view key_in) {
  const std::string key = KeyName(key_in);
  if (key.empty()) return false;
  return envFileHasValue(UserCredentialsPath(), key);
}

bool credentialCurrentStoreHasKey(std::string_view key) { return CredentialStored(key); }

bool credentialCurrentStoreClearedKey(std::string_view key_in) {
  return envFileHasClearedKey(UserCredentialsPath(), KeyName(key_in));
}

std::string CredentialsTargetDescription() { return UserCredentialsPath(); }

// Anything unknown becomes "auto", so a misspelt mode is never reported as an error.
std::string normalizeCredentialsStore(std::string_view mode) {
  std::string m = TrimLower(mode);
  if (m == "file" || m == "keyring") return m;
  return "auto";
}

// The environment variable wins over the user's file, and a project file is not consulted. A
// non-blank but unknown value ends the search as well: it yields "auto" and does not fall through
// to the file.
std::string credentialsStoreMode() {
  const char* env = std::getenv("BRIMLOW_CREDENTIALS_STORE");
  if (env != nullptr && !TrimSpace(env).empty()) return normalizeCredentialsStore(env);
  std::string value;
  const std::string path = userConfigLoadPath();
  if (!path.empty() && pathExists(path)) {
    // Only this key is read; a malformed file counts as no setting.
    if (auto doc = readTOMLFileKept(path); doc.ok()) {
      // A setting that is not a string leaves `value` empty, which normalizes to "auto".
      if (auto v = (**doc)["credentials_store"].value<std::string>()) value = *v;
    }
  }
  return normalizeCredentialsStore(value);
}

}  // namespace vusk::config
