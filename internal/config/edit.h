// Validated edits of the configuration document. Every change the system makes to settings
// (desktop settings, slash commands, the `config` sub-command, tool-server commands, the skill
// installer, remembered permission rules, migrations) goes through one of these functions: each
// takes the caller's raw value, normalises it, checks it against what the key allows and changes
// the document in memory. Nothing reaches a file but through EditFile (save.h), which runs the
// setter between loading and saving under the file's lock.
//
// Invariant: a failed edit leaves the document as it was, except SetNetwork (the section is
// stored before the proxy check) and SetDesktopAppearance (the theme is stored before the style
// check). Callers save only after success and otherwise discard the document.
//
//   VUSK_TRY(config::EditFile(path, [](config::Config* cfg) {
//     return config::SetPermissionMode(cfg, "deny");
//   }));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::config {

// ---- Choices (input trimmed and lower-cased before matching) -----------------------------

Status SetAutoPlan(Config* cfg, std::string_view value);            // agent.auto_plan
Status SetUIShortcutLayout(Config* cfg, std::string_view value);    // ui.shortcut_layout
Status SetLanguage(Config* cfg, std::string_view value);            // language
Status SetDesktopLanguage(Config* cfg, std::string_view value);     // desktop.language
Status SetReasoningLanguage(Config* cfg, std::string_view value);   // agent.reasoning_language
Status SetDesktopLayoutStyle(Config* cfg, std::string_view value);  // desktop.layout_style
Status SetDesktopCloseBehavior(Config* cfg, std::string_view value);  // desktop.close_behavior
Status SetUICloseBehavior(Config* cfg, std::string_view value);       // desktop.close_behavior
Status SetDesktopDisplayMode(Config* cfg, std::string_view value);    // desktop.display_mode
Status SetDesktopStatusBarStyle(Config* cfg, std::string_view value);  // desktop.status_bar_style
Status SetPermissionMode(Config* cfg, std::string_view value);         // permissions.mode

// desktop.theme and desktop.theme_style.
Status SetDesktopAppearance(Config* cfg, std::string_view theme, std::string_view style);
// desktop.status_bar_items; no item left stores the default list.
Status SetDesktopStatusBarItems(Config* cfg, const StringList& items);

// ---- Flags (never fail) ------------------------------------------------------------------

Status SetDesktopCheckUpdates(Config* cfg, bool on);
Status SetColdResumePrune(Config* cfg, bool on);
Status SetDesktopTelemetry(Config* cfg, bool on);
Status SetDesktopMetrics(Config* cfg, bool on);
Status SetExpandThinking(Config* cfg, bool on);
Status SetShowReasoning(Config* cfg, bool on);

// ---- Models and providers ----------------------------------------------------------------

Status SetDefaultModel(Config* cfg, std::string_view reference);
Status SetPlannerModel(Config* cfg, std::string_view provider_name);
Status SetProviderEffort(Config* cfg, std::string_view provider_name, std::string_view level);
Status SetProviderThinking(Config* cfg, std::string_view provider_name, std::string_view mode);
Status UpsertProvider(Config* cfg, ProviderEntry entry);
// Retargets the references to the removed provider to the first other usable provider.
Status RemoveProvider(Config* cfg, std::string_view name);
// The reference names the provider or "provider/..." (both trimmed, neither empty).
bool ModelRefsProvider(std::string_view reference, std::string_view provider);
bool modelRefTargetsProvider(const Config& cfg, std::string_view reference,
                             std::string_view provider);
Status validateProvider(const ProviderEntry& entry);
bool providerHasAnyModel(const ProviderEntry& entry);
// The first other provider that is configured and has a model; empty when none.
std::string providerRemovalFallback(const Config& cfg, std::string_view removed);

// ---- Permission rules --------------------------------------------------------------------

// The list selects permissions.allow, .ask or .deny by its trimmed, lower-cased name.
Status AddPermissionRule(Config* cfg, std::string_view list, std::string_view rule);
Result<bool> RemovePermissionRule(Config* cfg, std::string_view list, std::string_view rule);
Result<StringList*> ruleList(Config* cfg, std::string_view list);

// ---- Skill roots and disabled skills -----------------------------------------------------

// Trimmed, ${VAR} and ~ expanded, absolute, cleaned.
std::string CanonicalSkillPath(std::string_view path);
Status AddSkillPath(Config* cfg, std::string_view path);
Result<bool> RemoveSkillPath(Config* cfg, std::string_view path);
Status RestoreSkillPath(Config* cfg, std::string_view path);
Status ExcludeSkillPath(Config* cfg, std::string_view path);
Status SetSkillEnabled(Config* cfg, std::string_view name, bool enabled);

// ---- Tool servers ------------------------------------------------------------------------

Status UpsertPlugin(Config* cfg, PluginEntry entry);
bool RemovePlugin(Config* cfg, std::string_view name);
struct ClearedPlugin {
  PluginEntry entry;     // a copy of the updated entry
  bool changed = false;  // authentication material was removed
};
Result<ClearedPlugin> ClearPluginAuthentication(Config* cfg, std::string_view name);
// The TOML file whose own [[plugins]] defines `name`: the working directory's vusk.toml, then
// the user configuration files (userConfigCandidatePaths); empty when none does.
std::string pluginTOMLSourcePath(std::string_view name);
struct ClearedPluginSource {
  PluginEntry entry;
  bool changed = false;
  std::string path;  // the file that defines the server; empty when none was found
};
// Clears the server's authentication material in the file that defines it (a TOML file, else the
// working directory's .mcp.json, whose other bytes stay). A file is written only when something
// was removed. Errors: "clear plugin authentication: no plugin %q" and those of the file's edit.
Result<ClearedPluginSource> ClearPluginAuthenticationInSource(std::string_view name);

// ---- Network -----------------------------------------------------------------------------

// Stores the normalised section, then returns the proxy check's error unchanged.
Status SetNetwork(Config* cfg, const NetworkConfig& network);

}  // namespace vusk::config
