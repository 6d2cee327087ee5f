/*
 * Runs the start-up migration: credentials are imported first, then, if the destination
 * configuration is missing, an older TOML file or, failing that, the old JSON file is turned into
 * it. Cheap checks come before the lock, and the existence check is repeated under it, so the
 * decision and the write belong to one process. Both routes start from Default(), lay the old
 * values over it and go through WriteDestination, which runs before support data is copied or
 * legacy JSON secrets are stored. Results and errors travel together in a MigrationOutcome, and
 * Notice() words the result for the user.
 */
#include "internal/config/migrate.h"

#include <sys/stat.h>

#include "internal/config/edit.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/config/save_internal.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/path.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"

namespace vusk::config {
namespace {

constexpr std::string_view kKeyringUnavailableNote =
    "no system keychain (Secret Service) could be reached, so no keys were imported from it";
constexpr std::string_view kKeyringTimedOutNote =
    "the system keychain (Secret Service) did not answer in time, so no keys were imported "
    "from it";

// The note on the keychain, if the import had trouble with it.
void AddKeyringNote(const KeyringTrouble& keyring, StringList* warnings) {
  // A timeout is a special case of an unreachable keychain and both flags may be set, so it is
  // tested first; the other order would hide the more precise note.
  if (keyring.timed_out) {
    warnings->emplace_back(kKeyringTimedOutNote);
  } else if (keyring.unavailable) {
    warnings->emplace_back(kKeyringUnavailableNote);
  }
}

Error ParseLegacyError(const std::string& path, Error cause) {
  // The text is built before `cause` is moved into the new error; afterwards its message could no
  // longer be read.
  std::string text = "parse legacy config " + path + ": " + cause.Text();
  return Error::WithCause(std::move(text), std::move(cause));
}

// Creates the destination's folder and writes the whole configuration there.
Status WriteDestination(const Config& cfg, const std::string& destination) {
  if (Status st = makeDirs(fileutil::Dir(destination), 0755); !st.ok()) {
    return Error::Wrap("create config dir", std::move(st).error());
  }
  if (Status st = WriteFile(cfg, destination); !st.ok()) {
    return Error::Wrap("write " + destination, std::move(st).error());
  }
  return Ok();
}

// The first legacy TOML candidate that exists, migrated; nullopt result when there is none.
Result<std::optional<MigrationResult>> MigrateLegacyTOML(const std::string& destination,
                                                         const std::string& home) {
  std::string candidate;
  for (const std::string& path : legacyTOMLPaths(destination, home)) {
    // The first existing path wins, so the order of legacyTOMLPaths is the priority. The
    // destination itself is skipped, compared in cleaned form, because it can also turn up in that
    // list.
    if (fileutil::CleanPath(path) != fileutil::CleanPath(destination) && pathExists(path)) {
      candidate = path;
      break;
    }
  }
  // An empty optional inside a successful result means "no TOML source", which lets the caller go
  // on to the JSON file; an error would stop the migration.
  if (candidate.empty()) return std::optional<MigrationResult>();
  Config cfg = Default();
  if (Status st = mergeFile(&cfg, candidate); !st.ok()) {
    return ParseLegacyError(candidate, std::move(st).error());
  }
  // The merge may have brought in the old file's version number, but what gets written is in the
  // current layout and must carry the current number.
  cfg.ConfigVersion = Default().ConfigVersion;
  // The older UI setting counts only while the Desktop one is blank, so an explicit Desktop value
  // is never overridden.
  if (TrimSpace(cfg.Desktop.CloseBehavior).empty() && !TrimSpace(cfg.UI.CloseBehavior).empty()) {
    cfg.Desktop.CloseBehavior = cfg.DesktopCloseBehavior();
  }
  VUSK_TRY(WriteDestination(cfg, destination));
  MigrationResult result;
  result.From = candidate;
  result.To = destination;
  result.Plugins = static_cast<int>(cfg.Plugins.size());
  // When the old file already lies in the destination's folder, its sessions and other data are in
  // place, and copying would put each item onto itself.
  if (!samePath(fileutil::Dir(candidate), fileutil::Dir(destination))) {
    result.Warnings = migrateSupportData(fileutil::Dir(candidate), fileutil::Dir(destination));
  }
  return std::optional<MigrationResult>(std::move(result));
}

}  // namespace

std::string MigrationResult::Notice() const { return Notice(i18n::M()); }

std::string MigrationResult::Notice(const i18n::Messages& m) const {
  // The pieces are joined without separators, so the catalogue texts must bring their own spaces
  // or line breaks.
  std::string text = i18n::Sprintf(m.MigrationNoticeFmt, From, To);
  if (Plugins > 0) text += i18n::Sprintf(m.MigrationServersFmt, Plugins);
  if (KeyToEnv) text += m.MigrationKeySaved;
  text += m.MigrationOldFiles;
  for (const std::string& w : Warnings) text += i18n::Sprintf(m.MigrationNoteFmt, w);
  return text;
}

StringList legacyTOMLPaths(std::string_view destination, std::string_view home) {
  StringList out;
  // Paths are cleaned before the duplicate check, so two spellings of one path give one entry,
  // kept at its earliest and therefore highest-priority position.
  auto add = [&out](const std::string& path) {
    if (path.empty()) return;
    std::string p = fileutil::CleanPath(path);
    if (!ListContains(out, p)) out.push_back(std::move(p));
  };
  add(legacyUserConfigPath());
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    add(xdg);
    add(JoinPath({fileutil::Dir(xdg), "vusk.toml"}));
  }
  // A destination of /a/b/config.toml adds /a/b/vusk.toml, an older file name in the same folder.
  if (!destination.empty()) add(JoinPath({fileutil::Dir(destination), "vusk.toml"}));
  if (!home.empty()) add(JoinPath({home, ".vusk", "vusk.toml"}));
  return out;
}

MigrationOutcome MigrateLegacyIfNeededForRoot(std::string_view root) {
  MigrationOutcome out;
  KeyringTrouble keyring;
  // A failed credential import is recorded but does not stop the configuration migration; a later
  // failure replaces it in `out.error`.
  if (Status st = importLegacyCredentialsReporting(root, &keyring); !st.ok()) {
    out.error = std::move(st).error();
  }
  const std::string destination = userConfigPath();
  struct stat st {};
  if (destination.empty() || ::stat(destination.c_str(), &st) == 0) return out;
  const std::string home = userHomeDir();
  if (home.empty()) return out;
  const std::string json_path = JoinPath({home, ".vusk", "config.json"});
  // With no candidate at all, the function returns before it touches the lock, which is the usual
  // case on a fresh installation.
  bool any_source = pathExists(json_path);
  for (const std::string& path : legacyTOMLPaths(destination, home)) any_source |= pathExists(path);
  if (!any_source) return out;
  // Whoever holds the lock decides again whether the file is missing, and creates it.
  Result<FileLock> lock = FileLock::Acquire(destination);
  if (!lock.ok()) {
    out.error = std::move(lock).error();
    return out;
  }
  if (::stat(destination.c_str(), &st) == 0) return out;

  Result<std::optional<MigrationResult>> toml = MigrateLegacyTOML(destination, home);
  if (!toml.ok()) {
    out.error = std::move(toml).error();
    return out;
  }
  // A migrated TOML file ends the work here, so the JSON file is not consulted even if it exists
  // as well.
  if (toml->has_value()) {
    out.result = std::move(**toml);
    AddKeyringNote(keyring, &out.result->Warnings);
    return out;
  }

  Result<std::optional<std::string>> read = readFileIfExists(json_path);
  if (!read.ok() || !read->has_value()) return out;
  Result<legacyConfig> parsed = parseLegacyConfig(**read);
  if (!parsed.ok()) {
    out.error = ParseLegacyError(json_path, std::move(parsed).error());
    return out;
  }
  const legacyConfig& legacy = *parsed;

  Config cfg = Default();
  MigrationResult result;
  result.From = json_path;
  result.To = destination;
  if (!legacy.lang.empty()) {
    cfg.Language = legacy.lang;
    (void)SetDesktopLanguage(&cfg, legacy.lang);
  }
  if (!legacy.model.empty()) {
    std::optional<ProviderEntry> resolved = cfg.ResolveModel(legacy.model);
    // A model that resolves is stored as provider/model, so Name "p" with Model "m" gives "p/m";
    // one that does not resolve is kept exactly as the user wrote it.
    cfg.DefaultModel = resolved ? resolved->Name + "/" + resolved->Model : legacy.model;
  }
  migrateLegacyBaseURL(&cfg, legacy.baseUrl);
  cfg.Plugins = legacyPlugins(legacy);
  result.Plugins = static_cast<int>(cfg.Plugins.size());
  StringList lines;
  if (std::string key(TrimSpace(legacy.apiKey)); !key.empty()) {
    lines.push_back("DEEPSEEK_API_KEY=" + key);
    result.KeyToEnv = true;
    std::string base(TrimSpace(legacy.baseUrl));
    // The base URL has been applied above in any case; the warning appears only when there is also
    // an API key and the address lacks the DeepSeek domain.
    if (!base.empty() && base.find(kDeepSeekDomain) == std::string::npos) {
      result.Warnings.push_back("your previous base_url was " + base +
                                " — it was applied to the built-in DeepSeek providers; verify "
                                "models if this endpoint is not DeepSeek-compatible");
    }
  }
  if (std::string secret(TrimSpace(legacy.qq.appSecret)); !secret.empty()) {
    lines.push_back("QQ_BOT_APP_SECRET=" + secret);
    result.Warnings.push_back("your previous QQ Bot App Secret was saved to vusk's credentials store");
  }
  migrateLegacyQQConfig(&cfg, legacy.qq);
  AddKeyringNote(keyring, &result.Warnings);

  // The configuration goes first: if it cannot be written, no secrets are stored and no result is
  // reported.
  if (Status st = WriteDestination(cfg, destination); !st.ok()) {
    out.error = std::move(st).error();
    return out;
  }
  // The result is set before the credentials are written, so a failure there returns both the
  // result and the error.
  out.result = std::move(result);
  if (!lines.empty()) {
    if (Status st = writeCredentialsEnv(lines); !st.ok()) {
      out.error = Error::Wrap("write credentials", std::move(st).error());
      return out;
    }
    // The old file keeps its secrets in place; at least nobody else may read it any longer.
    if (::stat(json_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      (void)::chmod(json_path.c_str(), st.st_mode & 0700);
    }
  }
  return out;
}

MigrationOutcome MigrateLegacyIfNeeded() { return MigrateLegacyIfNeededForRoot("."); }

}  // namespace vusk::config
