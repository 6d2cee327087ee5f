/*
 * Turns the command's arguments into a saved configuration file and, when keys were gathered, a
 * credentials file. Arguments are vetted first, then the target path is resolved, and a target
 * already there is refused, load-checked or confirmed before anything else runs. After that,
 * control goes either to the question dialogue or to the writer of defaults. The dialogue holds
 * language, providers and keys in memory and saves the configuration before the credentials, so a
 * cancelled language menu or an empty selection returns ahead of both saves. Messages follow the
 * active interface language, which the dialogue switches as soon as one is picked.
 */
#include "internal/cli/setup.h"

#include <set>
#include <sys/stat.h>

#include "internal/chat/theme.h"
#include "internal/cli/provider_families.h"
#include "internal/cli/terminal_io.h"
#include "internal/config/credentials.h"
#include "internal/config/dotenv.h"
#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/config/pricing.h"
#include "internal/config/save.h"
#include "internal/config/stored_env.h"
#include "internal/fileutil/path.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

using config::ProviderEntry;
using i18n::M;
using i18n::Sprintf;

// stat follows links and any failure counts as absent, so a link whose target is missing reads as
// no file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The user file's folder is private; a project file's folder is the project.
Status PrepareFolder(const std::string& path) {
  // A missing parent folder of a project path is not created here; the save has to cope with it.
  if (!config::isUserConfigPath(path)) return Ok();
  return config::makeDirs(fileutil::Dir(path), 0700);
}

Status SaveChoice(const std::string& path, const std::string& language,
                  const std::vector<ProviderEntry>& providers, const std::string& default_model) {
  // The folder has to be there before the edit, and a failure to make it returns at once without
  // touching the file.
  VUSK_TRY(PrepareFolder(path));
  // Only these three settings are assigned on the config being edited, so other settings in the
  // file, such as the theme, survive. Anything else the wizard changed on its own copy is not
  // saved.
  return config::EditFile(path, [&](config::Config* cfg) {
    cfg->Language = language;
    cfg->Providers = providers;
    cfg->DefaultModel = default_model;
    return Ok();
  });
}

bool Contains(const std::vector<ProviderEntry>& entries, const std::string& name) {
  for (const ProviderEntry& e : entries)
    if (e.Name == name) return true;
  return false;
}

}  // namespace

setupTargets resolveSetupTargets(const std::vector<std::string>& args) {
  setupTargets t;
  t.config = config::userConfigPath();
  // Without a user path the target falls back to a file in the current directory.
  if (t.config.empty()) t.config = "vusk.toml";
  // Each argument overwrites the one before: "my.toml --local" gives vusk.toml, "-l other.toml"
  // gives other.toml. Nothing is rejected here, so "-x" would become a path; setupConfigOn filters
  // such flags out first.
  for (const std::string& a : args) t.config = (a == "--local" || a == "-l") ? "vusk.toml" : a;
  t.env = config::UserCredentialsPath();
  return t;
}

bool confirmReconfigureExistingConfig(const setupConsole& con, const std::string& path) {
  // The whole answer is compared, so "yes" declines just as an empty line does.
  const std::string answer = ask(*con.in, con.out, Sprintf(M().ConfirmReconfigureFmt, path), "y/N");
  return answer == "y" || answer == "Y";
}

int writeDefaultConfig(const setupConsole& con, const std::string& path) {
  Status saved = PrepareFolder(path);
  // The edit changes nothing itself; it is run for the save that follows it. A folder failure
  // skips it and is reported by the same message below.
  if (saved.ok()) saved = config::EditFile(path, [](config::Config*) { return Ok(); });
  if (!saved.ok()) {
    writeLine(con.err, M().WriteConfigErr + " " + shown(saved.error().Text()));
    return 1;
  }
  // The path did not exist before; a project file that would differ from the user layer in
  // nothing is not created, and the message says so instead of claiming a write.
  writeLine(con.out, Sprintf(Exists(path) ? M().WroteFileFmt : M().NothingWrittenFmt, displayPath(path)));
  writeLine(con.out, M().NextHint);
  return 0;
}

Result<std::string> selectLanguage(const setupConsole& con) {
  const std::string detected = i18n::DetectLanguage("");
  struct Choice {
    std::string name, code;
  };
  std::vector<Choice> choices = {{"English", "en"}, {"中文 (简体)", "zh"}};
  // The swap comes before the items are built, so the menu and `choices` share one order and the
  // picked index fits both. In a Chinese environment index 0 gives "zh".
  if (detected.starts_with("zh")) std::swap(choices[0], choices[1]);
  std::vector<menuItem> items;
  for (const Choice& c : choices) items.push_back({c.name, ""});
  int picked = VUSK_TRY(con.pickOne("Language · 语言", items));
  return choices[picked].code;
}

// Gathers the lines without storing them. A variable left without a key gives no line, so the
// result can be empty, and the caller then skips the credentials save.
std::vector<std::string> configureKeys(const setupConsole& con,
                                       const std::vector<ProviderEntry>& entries) {
  std::fprintf(con.out, "\n%s\n", M().EnterAPIKeysHeader.c_str());
  std::set<std::string> handled;
  std::vector<std::string> lines;
  for (const ProviderEntry& e : entries) {
    const std::string& name = e.APIKeyEnv;
    // Entries sharing a variable are asked about once: names A, A, B lead to two questions. An
    // entry that names no variable is passed over.
    if (name.empty() || !handled.insert(name).second) continue;
    // A hand-written api_key_env no credentials file can hold: a key asked for would be lost.
    if (!config::isCredentialKey(name)) {
      writeLine(con.out, "  " + Sprintf(M().InvalidKeyEnvNameFmt, shown(name)));
      continue;
    }
    // An unset variable and an empty one are treated alike: both lead straight to the key prompt.
    const std::string current = config::envValue(name).value_or("");
    if (current.empty()) {
      std::string key = askSecret(con, "  " + name);
      if (!key.empty()) lines.push_back(name + "=" + key);
      continue;
    }
    const std::string again = ask(*con.in, con.out, "  " + Sprintf(M().APIKeyResetPromptFmt, name), "y/N");
    if (again == "y" || again == "Y") {
      std::string key = askSecret(con, "  " + name);
      // An empty replacement falls through to the reuse below, so "y" followed by Enter keeps the
      // old key.
      if (!key.empty()) {
        lines.push_back(name + "=" + key);
        continue;
      }
    }
    writeLine(con.out, "  " + success("✓") + " " + Sprintf(M().APIKeyAlreadySetFmt, shown(name)));
    // The kept value is returned too, so it is stored along with newly typed keys.
    lines.push_back(name + "=" + current);
  }
  return lines;
}

int interactiveSetup(const setupConsole& con, const std::string& config_path,
                     const std::string& env_path) {
  // A file that exists but does not load is never replaced by the defaults.
  Result<config::Config> loaded = config::LoadForEdit(config_path);
  if (!loaded.ok()) {
    writeLine(con.err, M().WriteConfigErr + " " + shown(loaded.error().Text()));
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  const std::string previous_default = cfg.DefaultModel;

  Result<std::string> language = selectLanguage(con);
  if (!language.ok()) {
    writeLine(con.err, "\nsetup cancelled.");
    return 1;
  }
  cfg.Language = *language;
  // Runs before the selection, because the providers handed to the menu come from this config.
  config::applyDeepSeekOfficialDefaultPricing(&cfg);
  // Called for its effect: the messages from here on are in the language just picked.
  i18n::DetectLanguage(*language);

  std::fputs("\n", con.out);
  std::fputs(chat::boxed({accent("◆") + " " + Sprintf(M().WelcomeTitleFmt, bold("vusk")), "",
                    faint(M().NoConfigYet)})
                 .c_str(),
             con.out);
  std::fputs("\n", con.out);
  std::fflush(con.out);

  Result<std::vector<ProviderEntry>> chosen = selectEnabledProviders(con, cfg.Providers, "zh");
  // Nothing enabled leaves nothing to run with: stop without writing.
  if (!chosen.ok() || chosen->empty()) {
    writeLine(con.err, "\n" + M().SetupCancelled);
    return 1;
  }
  const std::vector<std::string> credential_lines = configureKeys(con, *chosen);

  // The old default stays only while its entry is still enabled. With "deepseek-pro" as the old
  // default and only "deepseek-flash" chosen, the result is "deepseek-flash". front() is valid
  // because an empty selection has already returned.
  const std::string default_model =
      Contains(*chosen, previous_default) ? previous_default : chosen->front().Name;
  // The configuration goes first; if it cannot be saved, no key is stored.
  Status saved = SaveChoice(config_path, cfg.Language, *chosen, default_model);
  if (!saved.ok()) {
    writeLine(con.err, M().WriteConfigErr + " " + shown(saved.error().Text()));
    return 1;
  }
  std::fprintf(con.out, "\n%s %s\n", success("✓").c_str(),
               Sprintf(M().WroteFileFmt, displayPath(config_path)).c_str());
  if (!credential_lines.empty()) {
    Result<std::string> stored = config::StoreCredentialLines(credential_lines);
    if (!stored.ok()) {
      // The configuration is already on disk at this point, so exit code 1 here means that only
      // the keys failed.
      writeLine(con.err, M().WriteEnvErr + " " + shown(stored.error().Text()));
      return 1;
    }
    // The path reported by the store is preferred; the resolved one stands in when it reports
    // none.
    const std::string& where = stored->empty() ? env_path : *stored;
    std::fprintf(con.out, "%s %s\n", success("✓").c_str(),
                 Sprintf(M().WroteFileFmt, displayPath(where)).c_str());
  }
  std::fprintf(con.out, "\n%s %s\n", accent("◆").c_str(), M().SetupComplete.c_str());
  std::fflush(con.out);
  return 0;
}

namespace {

constexpr const char* kSetupUsage =
    "Usage: vusk setup [--local | -l] [path]\n"
    "  Creates or rewrites the configuration file: the user file by default, vusk.toml with\n"
    "  --local, or the path given. On a terminal it asks for the language, providers, models\n"
    "  and keys; otherwise it writes the built-in defaults.\n";

}  // namespace

// Adds a third exit code to 0 and 1: 2 for an unknown flag.
int setupConfigOn(const setupConsole& con, const std::vector<std::string>& args, bool interactive) {
  // A request for help, or a flag this command does not have, is never taken for a file name
  // (a path that starts with "-" can be written "./-x").
  for (const std::string& arg : args) {
    // Arguments are scanned in order and the first decisive one wins: "--help -x" returns 0, "-x
    // --help" returns 2.
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kSetupUsage, con.out);
      std::fflush(con.out);
      return 0;
    }
    if (arg.starts_with("-") && arg != "-l" && arg != "--local") {
      writeLine(con.err, "flag provided but not defined: " + shown(arg));
      std::fputs(kSetupUsage, con.err);
      std::fflush(con.err);
      return 2;
    }
  }
  const setupTargets targets = resolveSetupTargets(args);
  if (Exists(targets.config)) {
    if (!interactive) {
      writeLine(con.err, Sprintf(M().NotOverwritingFmt, shown(targets.config)));
      return 1;
    }
    // Refused before any question: a file that does not load is left as it is.
    Result<config::Config> held = config::LoadForEditWithoutCredentials(targets.config);
    // The loaded value serves only as a check; interactiveSetup loads the file again for its own
    // use.
    if (!held.ok()) {
      writeLine(con.err, M().WriteConfigErr + " " + shown(held.error().Text()));
      return 1;
    }
    if (!confirmReconfigureExistingConfig(con, targets.config)) {
      writeLine(con.out, M().KeepingExisting);
      return 0;
    }
  }
  if (!interactive) return writeDefaultConfig(con, targets.config);
  int rc = interactiveSetup(con, targets.config, targets.env);
  if (rc != 0) return rc;
  writeLine(con.out, Sprintf(M().TryHintFmt, bold("vusk")));
  return 0;
}

int setupConfig(const std::vector<std::string>& args) {
  // The language is set from the environment first, so that even a refusal before the language
  // menu is worded in it.
  i18n::DetectLanguage("");
  setupConsole con;
  return setupConfigOn(con, args, isInteractive());
}

int initHint() {
  i18n::DetectLanguage("");
  std::printf("%s\n", M().InitHint.c_str());
  return 0;
}

}  // namespace vusk::cli
