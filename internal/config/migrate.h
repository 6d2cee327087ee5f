// Migration of older layouts into the current one: keys from the system keychain and from older
// `credentials` files go into the credentials file, and when no user configuration file exists
// yet, the first older TOML configuration (or else the old JSON configuration
// ~/.vusk/config.json) becomes config.toml in the product home. Front ends run it at start-up,
// before they load the configuration, and show Notice() to the user.
//
// Invariants: older files are only read; a key already stored or removed by the user (tombstone
// line) is never imported again; a failure to reach the keychain means "nothing found". The
// check that config.toml is missing and its creation happen under the file's lock, and the
// credential import holds the credentials file's lock, so two starting processes never both
// migrate.
//
// On Linux the keychain is the Secret Service (libsecret): items whose attributes are
// service = "vusk" and account = the key name.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/i18n/messages.h"

namespace vusk::config {

struct MigrationResult {
  std::string From;      // the legacy file that was migrated
  std::string To;        // the configuration file written
  bool KeyToEnv = false;  // an API key went to the credentials file
  int Plugins = 0;       // tool-server entries in the written configuration
  StringList Warnings;   // in the order produced

  // The one-paragraph text for the user, in the current interface language.
  std::string Notice() const;
  std::string Notice(const i18n::Messages& messages) const;
};

// A migration may produce a result and still report an error (for example the keys could not
// be stored), so both travel together.
struct MigrationOutcome {
  std::optional<MigrationResult> result;
  std::optional<Error> error;
};

// The credential import, then the configuration migration when config.toml does not exist yet.
MigrationOutcome MigrateLegacyIfNeededForRoot(std::string_view root);
MigrationOutcome MigrateLegacyIfNeeded();
// The credential import alone.
Status MigrateLegacyCredentialsForRoot(std::string_view root);
Status migrateLegacyCredentialsIfNeededForRoot(std::string_view root);

// ---- The keychain -----------------------------------------------------------------------

struct KeyringAnswer {
  std::string value;
  bool found = false;
  bool unavailable = false;  // no Secret Service could be reached
  bool timed_out = false;    // ... because it did not answer in time
};
using KeyringLookup = std::function<KeyringAnswer(const std::string& key_name)>;
// The Secret Service item with service "vusk" and account `key_name` (trimmed); found only when
// its value is not empty. The keychain may never answer (a locked collection waiting for a
// prompt nobody sees): the lookup gives up after `timeout` and says so.
inline constexpr std::chrono::milliseconds kKeyringLookupTimeout{5000};
KeyringAnswer legacyKeyringCredentialValue(const std::string& key_name,
                                           std::chrono::milliseconds timeout = kKeyringLookupTimeout);
// Replaces the lookup the import uses (tests); an empty function restores the keychain.
void setLegacyKeyringCredentialValueLookup(KeyringLookup lookup);
KeyringAnswer legacyKeyringCredentialValueLookup(const std::string& key_name);

// ---- Pieces of the migration ------------------------------------------------------------

StringList legacyCredentialsPaths();
StringList legacyTOMLPaths(std::string_view destination, std::string_view home);
// "KEY=value" lines in ascending byte order of the key.
StringList credentialLines(const std::map<std::string, std::string>& assignments);
Status writeCredentialsEnv(const StringList& lines);
// What the credential import could not do with the keychain.
struct KeyringTrouble {
  bool unavailable = false;  // it could not be asked
  bool timed_out = false;    // it did not answer in time
};
// The credential import, reporting trouble with the keychain.
Status importLegacyCredentialsReporting(std::string_view root, KeyringTrouble* keyring);

// The old JSON configuration, read leniently: unknown keys ignored, key names matched without
// regard to letter case, a leading byte-order mark skipped.
struct legacyMCPServer {
  std::string command;
  StringList args;
  StringMap env;
  std::string transport;
  std::string type;
  std::string url;
  StringMap headers;
  bool disabled = false;
};
struct legacyQQConfig {
  std::string appId;
  std::string appSecret;
  bool sandbox = false;
  bool enabled = false;
  std::string ownerOpenId;
  StringList allowlist;
};
struct legacyConfig {
  std::string apiKey;
  std::string baseUrl;
  std::string model;
  std::string lang;
  StringList mcp;
  std::map<std::string, legacyMCPServer> mcpServers;
  std::map<std::string, StringMap> mcpEnv;
  StringList mcpDisabled;
  legacyQQConfig qq;
};
Result<legacyConfig> parseLegacyConfig(std::string_view bytes);

std::vector<PluginEntry> legacyPlugins(const legacyConfig& legacy);
// "sse", "http" (also for streamable-http) or "" (a standard-I/O server).
std::string normalizeTransport(std::string_view word);
void migrateLegacyBaseURL(Config* cfg, std::string_view base_url);
bool legacyQQConfigured(const legacyQQConfig& qq);
void migrateLegacyQQConfig(Config* cfg, const legacyQQConfig& qq);
StringList mergeUniqueTrimmed(const StringList& base, const StringList& values);

// Copies sessions, projects, skills, archive and hooks.json; one message per item present.
StringList migrateSupportData(const std::string& legacy_dir, const std::string& new_dir);
Status copyFile(const std::string& source, const std::string& destination);
Status copyDir(const std::string& source, const std::string& destination);

}  // namespace vusk::config
