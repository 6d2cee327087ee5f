// The backend of the settings page: the settings view, and every change the page makes to the
// user's config.toml (models, providers and keys, permissions, sandbox, network, agent limits,
// desktop preferences, bots).
//
// A change that concerns turns is saved under the desktop's settings lock and then reaches
// every open tab: the in-process controllers are built anew and the tabs' `vusk serve` children
// reload their configuration in two phases, so a saved "deny" holds where turns run. A busy
// active tab refuses before anything is written; another tab at work takes the change once its
// turn is over, and the setter's answer names it. Preferences and bot settings are only saved
// (bot settings then refresh the bot runtime).
//
// Secrets never reach the page: a stored proxy password or verification token is shown as
// kSecretMask with a flag, and a setter given the mask back keeps what is stored. Keys are set
// only under a variable name a provider or bot entry declares (or a known one), never PATH,
// HOME, LD_* and the like. Older settings are adopted only from the user's own legacy
// configuration file, never from a project's vusk.toml.
//
//   DesktopSettings settings(deps);
//   json::Value view = settings.Settings();
//   VUSK_TRY(settings.SetPermissionMode("deny"));
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/bots/bot_runtime_app.h"
#include "desktop/core/shell_settings.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/serve/tab_turns.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/credentials.h"

namespace vusk::desktop {

class BoundMethods;

// What a stored secret shows as on the page.
inline constexpr std::string_view kSecretMask = "********";

using ConfigMutation = std::function<Status(config::Config*)>;

// ---- Loading with the one-time adoptions ---------------------------------------------------

// The user's own older configuration file that a missing config.toml adopts; empty when none.
std::string legacyUserConfigSource();
// Fills an empty provider-access list from the providers the configuration uses, unless the
// file at `path` assigns provider_access itself.
void normalizeLegacyDesktopProviderAccessForSettings(config::Config* cfg, const std::string& path);
// The file has a line assigning provider_access (comments cut, the section not looked at).
bool configDeclaresProviderAccess(const std::string& path);
// The adoptions, inside an edit of the user file: a missing user file starts from the legacy
// file (config_version made current), then the legacy provider access is filled in.
Status adoptLegacyUserSettings(config::Config* cfg, bool user_file_exists);
// The user file for display: nothing resolved, nothing written.
Result<config::Config> loadDesktopUserConfigForView();

// ---- The view's pieces -----------------------------------------------------------------------

// Trimmed, distinct chat models in order.
config::StringList chatProviderModels(const config::StringList& models);
// The candidates that are chat models among `chat`, in the candidates' order.
config::StringList providerVisionModels(const config::StringList& chat, const config::StringList& candidates);
// "deepseek" for a provider named deepseek on the official host; else empty.
std::string officialProviderKindFromEntry(const config::ProviderEntry& entry);
struct OfficialTemplate {
  std::vector<config::ProviderEntry> entries;
  std::string keyName;
};
// "deepseek" and "deepseek-official" (trimmed, any case); else "unknown official provider template %q".
Result<OfficialTemplate> officialProviderTemplate(std::string_view name);
json::Value providerView(bool built_in, bool added, config::CredentialResolver* resolver,
                         const config::ProviderEntry& entry);
json::Value botSettingsView(const config::BotConfig& bot);
// The four-line marker text for a theme and style.
std::string desktopAppearanceMarkerText(std::string_view theme, std::string_view style);
Status writeDesktopAppearanceSelectionMarker(std::string_view theme, std::string_view style);

// Whether the lawyer answered the one question about sending reports and statistics; the
// answer (or either switch) records it.
bool privacyChoiceMade();
Status recordPrivacyChoice();

// The address with the password of its user part shown as the mask.
std::string maskURLPassword(const std::string& url);

// ---- Hooks ---------------------------------------------------------------------------------

struct HooksScope {
  std::string scope;        // "global" or "project"
  std::string path;         // the settings file; empty for the project scope without a project
  std::string projectRoot;  // empty for the global scope
};
// "project" in any case (trimmed) is the project scope; anything else the global one.
HooksScope normalizeHooksScope(std::string_view scope, std::string_view root);

// ---- Key names -------------------------------------------------------------------------------

// `^[A-Z][A-Z0-9_]*$` and not a variable of the system, the loader or the program.
Status checkCredentialName(std::string_view name);

// What the settings use of the program, given when the App registers them.
struct SettingsDeps {
  TabRegistry& tabs;
  TabTurns& turns;
  TabServe& serve;
  Account& account;
  DesktopBots& bots;
  const ShellSettings& settings;
  // Refuses while any tab's controller or child works (the label names the change).
  std::function<Status(std::string_view label)> liveGuard;
  // Relabels the status-area menu; unset where there is none.
  std::function<void(std::string_view language)> relabelTray;
  // Installs a fresh usage-metrics aggregator or drops it.
  std::function<void(bool on)> switchMetrics;
};

class DesktopSettings {
 public:
  explicit DesktopSettings(SettingsDeps deps);

  // ---- views (never fail) ----
  json::Value Settings();
  json::Value DesktopStartupSettings();
  // Resets the theme to light once per marker version; the marker records the state.
  Status ensureDesktopAppearanceSelection();

  // ---- applying ----
  // Settings lock; active-tab guard; load with adoptions; mutate; save; every open tab's
  // controller and child take the saved configuration.
  Status applyConfigChange(const ConfigMutation& mutation, std::string_view label = "settings");
  // Settings lock; load with adoptions; mutate; save.
  Status applyConfigOnly(const ConfigMutation& mutation);
  // A change of the permissions or the sandbox: saved also while the active tab works, since what
  // a permission change narrows reaches the working conversations at once (their children narrow
  // live) and the rest waits for their turn's end, when a working child ends with its sandbox
  // and the next one starts on the saved settings.
  Status applyChangeToWorkingTabs(const ConfigMutation& mutation);
  Status ensureActiveTabRebuildAllowed(std::string_view label);
  std::string activeWorkspaceRoot();

  // ---- providers and keys ----
  Status SaveProvider(const json::Value& view);
  Status AddOfficialProviderAccess(const std::string& name, const std::string& key);
  Result<config::StringList> FetchProviderModels(const json::Value& view);
  Status DeleteProvider(const std::string& name);
  Status RemoveProviderAccess(const std::string& name);
  Status SetProviderKey(const std::string& name, const std::string& key);
  Status ClearProviderKey(const std::string& name);

  // ---- models, agent and policy ----
  Status SetDefaultModel(const std::string& ref);
  Status SetPlannerModel(const std::string& ref);
  Status SetSubagentModel(const std::string& ref);
  Status SetSubagentEffort(const std::string& level);
  Status SetAutoPlan(const std::string& mode);
  Status SetPermissionMode(const std::string& mode);
  Status AddPermissionRule(const std::string& list, const std::string& rule);
  Status RemovePermissionRule(const std::string& list, const std::string& rule);
  Status SetSandbox(const std::string& bash, bool network, const std::string& root,
                    const std::vector<std::string>& allow_write, const std::string& shell);
  Status SetNetwork(const json::Value& view);
  Status SetAgentParams(double temperature, int64_t max_steps, int64_t planner_max_steps,
                        const std::string& system_prompt);
  Status SetColdResumePrune(bool on);
  Status SetReasoningLanguage(const std::string& language);

  // ---- desktop preferences ----
  Status SetCloseBehavior(const std::string& v);
  Status SetDisplayMode(const std::string& v);
  Status SetStatusBarStyle(const std::string& v);
  Status SetStatusBarItems(const std::vector<std::string>& items);
  Status SetDesktopLanguage(const std::string& v);
  void SetTrayLocale(const std::string& v);
  Status SetDesktopAppearance(const std::string& theme, const std::string& style);
  Status SetDesktopLayoutStyle(const std::string& v);
  Status SetDesktopCheckUpdates(bool on);
  Status SetDesktopTelemetry(bool on);
  Status SetDesktopMetrics(bool on);
  // The answer to the page's one question: both switches, and the question is not asked again.
  Status AnswerPrivacyQuestion(bool allow);
  Status SetExpandThinking(bool on);
  Status MigrateDesktopPreferences(const std::string& language, const std::string& theme, const std::string& style);

  // ---- hooks ----
  json::Value HooksSettings(const std::string& scope);
  Status SaveHooksSettings(const std::string& scope, const json::Value& hooks);
  Status SaveHooksSettingsForRoot(const std::string& scope, const std::string& root, const json::Value& hooks);
  Status TrustProjectHooks();
  Status TrustProjectHooksForRoot(const std::string& root);
  std::string activeHookProjectRoot();

  // ---- bots ----
  Status SetBotSettings(const json::Value& view);
  Status SetBotSecret(const std::string& name, const std::string& secret);
  Status ClearBotSecret(const std::string& name);

 private:
  bool windowStarted() const;
  // Saves under the lock the caller holds.
  Status editUserConfig(const ConfigMutation& mutation);
  // Every open tab's controller built anew inside one reload of the children; a failure after
  // the save says the settings were saved.
  Status rebuildAfterSave();
  Status deleteProviderAndRetargetTabs(const std::string& name);
  Status removeBuiltInProviderAccessAndRetargetTabs(const std::string& name);
  struct MovedTab {
    TabPtr tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    bool readOnly = false;
  };
  // The open tabs whose model refers to the provider; the busy text when one of them works.
  Result<std::vector<MovedTab>> tabsUsingProvider(const config::Config& cfg, const std::string& name,
                                                  const std::string& busy_text);
  void moveTabsToFallback(const std::vector<MovedTab>& moved, const std::string& fallback);
  Status ensureProviderAccessForKey(const std::string& name);
  void applyLiveToControllers(bool auto_plan, const std::string& value);
  void refreshBots();

  SettingsDeps deps_;
};

// The titles of the open tabs that were working when this thread's last change was saved:
// each takes it once its turn is over. Taking clears them.
std::vector<std::string> takeTabsTakingChangeLater();
// Set by a setter whose change only narrows the permissions (只读, a new ask or deny rule): the
// working tabs hold it at once rather than after their turn.
void markChangeHeldAtOnce();
bool takeChangeHeldAtOnce();

// The settings page's bound methods.
void RegisterSettingsMethods(BoundMethods& methods, SettingsDeps deps);

}  // namespace vusk::desktop
