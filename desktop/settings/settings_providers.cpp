// Providers and their keys on the settings page. Removing a provider, or access to it, moves
// the open tabs that use it to a fallback model: their controllers are closed and built again
// in the background, their children stopped so the next turn starts on the fallback.
#include <algorithm>
#include <shared_mutex>

#include "desktop/settings/settings_app.h"
#include "desktop/settings/provider_key_check.h"
#include "desktop/settings/settings_checks.h"
#include "desktop/settings/settings_json.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/edit.h"
#include "internal/config/fetch.h"
#include "internal/config/paths.h"
#include "internal/config/provider_access.h"
#include "internal/config/save.h"
#include "internal/config/strutil.h"

namespace vusk::desktop {

namespace {

// FetchProviderModels uses this both as the context's deadline and as the client's timeout.
// Changing only one of them would let the shorter decide.
constexpr auto kFetchModelsTimeout = std::chrono::seconds(15);

// Names are trimmed and blank ones skipped. The lookup is built again on every pass, so it also
// sees names pushed earlier in the same call and a repeated name is not added twice.
void addProviderAccess(config::Config* cfg, const std::vector<std::string>& names) {
  for (const std::string& raw : names) {
    std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    if (!config::desktopProviderAccessMap(cfg->Desktop.ProviderAccess).count(name)) {
      cfg->Desktop.ProviderAccess.push_back(std::move(name));
    }
  }
}

// Every equal entry is erased, duplicates included. A blank name changes nothing.
void removeProviderAccess(config::Config* cfg, const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return;
  auto& list = cfg->Desktop.ProviderAccess;
  std::erase_if(list, [&](const std::string& n) { return n == name; });
}

// Asked before fallbackRef is used, since a provider with neither a list nor a single model has
// nothing to put after the slash.
bool hasModels(const config::ProviderEntry& p) { return !p.Models.empty() || !p.Model.empty(); }

// Provider "a" with default model "m" gives "a/m", the form in which models are referred to
// throughout.
std::string fallbackRef(const config::ProviderEntry& p) { return p.Name + "/" + p.DefaultModel(); }

// Takes the first provider in configuration order that is not the removed one, is configured and
// has a model. An empty result means there is nowhere to move tabs, and the caller must handle
// that before removing anything.
std::string providerRemovalFallbackRef(const config::Config& cfg, const std::string& removed) {
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (p.Name != removed && p.Configured() && hasModels(p)) return fallbackRef(p);
  }
  return {};
}

// Walks the access list in its own order, not the provider list, and skips names that have no
// provider entry. With access {"a", "b", "c"} and "a" removed, "b" is chosen if it has a model,
// otherwise "c". Unlike the fallback for a deletion, it does not ask whether the provider is
// configured.
std::string providerAccessFallbackRef(const config::Config& cfg, const std::string& removed) {
  for (const std::string& raw : cfg.Desktop.ProviderAccess) {
    const std::string name(TrimSpace(raw));
    if (name.empty() || name == removed) continue;
    if (const config::ProviderEntry* p = cfg.Provider(name); p && hasModels(*p)) return fallbackRef(*p);
  }
  return {};
}

void retargetProviderReferences(config::Config* cfg, const std::string& provider, const std::string& fallback) {
  // Without a fallback the references stay as they are; going on would blank them.
  if (TrimSpace(fallback).empty()) return;
  // Only references that resolve to the given provider are rewritten. With provider "a" and
  // fallback "b/m", a reference to a model of "a" becomes "b/m", and one to a model of "c" is
  // untouched.
  auto retarget = [&](std::string& ref) {
    if (config::modelRefTargetsProvider(*cfg, ref, provider)) ref = fallback;
  };
  retarget(cfg->DefaultModel);
  retarget(cfg->Agent.PlannerModel);
  retarget(cfg->Agent.SubagentModel);
  for (auto& [key, ref] : cfg->Agent.SubagentModels) retarget(ref);
}

// The wanted model is kept only if the list contains it. For {"x", "y"}, "y" stays "y" and "z"
// becomes "x"; an empty list gives an empty string.
std::string providerDefaultForModels(const std::string& wanted, const config::StringList& models) {
  const std::string w(TrimSpace(wanted));
  if (config::ListContains(models, w)) return w;
  return models.empty() ? std::string() : models.front();
}

Result<config::Config> loadUserConfig() {
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  return config::LoadForEdit(path);
}

// The provider key names a configuration declares, and the known one of the official template.
bool providerDeclaresKey(const config::Config& cfg, const std::string& name) {
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (TrimSpace(p.APIKeyEnv) == name) return true;
  }
  // The template's key name counts even when no provider entry uses it yet. That lets
  // SetProviderKey store the key first, after which ensureProviderAccessForKey adds the provider.
  // If the template cannot be had, the answer is simply no.
  auto tpl = officialProviderTemplate("deepseek");
  return tpl.ok() && tpl->keyName == name;
}

// Both setting and clearing a provider key pass through here, so neither can touch a credential
// that belongs to something else, such as a bot.
Status checkDeclaredProviderKey(const std::string& name) {
  VUSK_TRY(checkCredentialName(name));
  config::Config cfg = VUSK_TRY(loadDesktopUserConfigForView());
  if (!providerDeclaresKey(cfg, name)) return Error::New("provider key " + Quote(name) + " is not named by any provider");
  return Ok();
}

// A key about to be kept under `name` is checked at a provider that uses it and can check it (the
// official DeepSeek's balance address): as the first-use guide checks a key, never stored unchecked
// where it could be checked.
Status checkKeyAtItsProvider(const std::string& name, const std::string& key, const Context& ctx) {
  config::Config cfg = VUSK_TRY(loadDesktopUserConfigForView());
  // The first provider that uses the name and can be checked decides; others sharing the key are
  // not asked. If none can be checked, the key is accepted as it is.
  for (const config::ProviderEntry& p : cfg.Providers) {
    if (TrimSpace(p.APIKeyEnv) == name && providerKeyCheckable(p)) return checkProviderKey(p, key, ctx);
  }
  return Ok();
}

}  // namespace

namespace {

// An upper-case letter, then upper-case letters, digits and underscores; no longer than an
// environment name needs. A plain scan: a pattern matcher recurses once per character and a
// name the page sends may be megabytes long.
bool CredentialNameShape(std::string_view name) {
  constexpr size_t kMaxCredentialName = 128;
  // 128 characters pass and 129 do not. "A_1" is a valid name, while "_KEY", "1KEY" and "Key" are
  // not: the first two fail on the first character, the last on its lower-case letters.
  if (name.empty() || name.size() > kMaxCredentialName || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// Shape is tested first, then the reserved names, whole or by prefix. "DEEPSEEK_API_KEY" passes;
// "HOME" is refused as a whole name and "GIT_TOKEN" for its prefix. Bot and provider settings both
// rely on this before a name is saved or a secret stored under it.
Status checkCredentialName(std::string_view name) {
  static const std::set<std::string, std::less<>> kReserved = {
      "PATH",        "HOME",          "SHELL",         "USER",          "LOGNAME",      "PWD",
      "TMPDIR",      "TMP",           "TEMP",          "IFS",           "ENV",          "BASH_ENV",
      "CDPATH",      "DISPLAY",       "WAYLAND_DISPLAY", "TERM",        "LANG",         "LANGUAGE",
      "NODE_OPTIONS", "NODE_PATH",    "PYTHONPATH",    "PYTHONHOME",    "PYTHONSTARTUP", "PERL5LIB",
      "PERL5OPT",    "RUBYOPT",       "JAVA_TOOL_OPTIONS", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
      "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR",  "CURL_CA_BUNDLE", "EDITOR",      "VISUAL",
      "PAGER",       "BROWSER",       "PROMPT_COMMAND", "PS1",          "PS4",          "MAIL",
      "HOSTNAME",    "MODELSCOPE_CACHE"};
  // These match only at the start of a name: "SSH_KEY" is refused, "MY_SSH_KEY" is not.
  static const std::vector<std::string_view> kReservedPrefixes = {
      "LD_", "DYLD_", "XDG_", "LC_", "BRIMLOW_", "VUSK_", "GIT_", "SSH_", "DBUS_", "GTK_", "GDK_", "GIO_",
      "GLIB_", "WEBKIT_", "NPM_CONFIG_", "BASH_FUNC_"};
  const std::string n(name);
  // The name is cut to 64 characters in the message because it may be of any length at this point.
  // Past this test it has at most 128, so the later message can quote it whole.
  if (!CredentialNameShape(n)) return Error::New("invalid credential key " + Quote(name.substr(0, 64)));
  bool reserved = kReserved.count(n) > 0;
  for (std::string_view p : kReservedPrefixes) reserved = reserved || n.starts_with(p);
  if (reserved) return Error::New("credential key " + Quote(name) + " is a variable of the system");
  return Ok();
}

namespace {

Status checkProviderView(const json::Value& view) {
  VUSK_TRY(checkAll({checkText("服务商名称", textField(view, "name"), kMaxNameBytes),
                     checkText("接口类型", textField(view, "kind"), 64),
                     checkAddress("服务地址", textField(view, "baseUrl"), false),
                     checkAddress("模型列表地址", textField(view, "modelsUrl")),
                     checkAddress("余额查询地址", textField(view, "balanceUrl")),
                     checkRange("上下文长度", intField(view, "contextWindow"), 0, int64_t{1} << 30),
                     checkText("推理协议", textField(view, "reasoningProtocol"), 64),
                     checkText("默认推理强度", textField(view, "defaultEffort"), 64),
                     checkText("默认模型", textField(view, "default"), kMaxNameBytes)}));
  if (TrimSpace(textField(view, "name")).empty()) return Error::New("服务商名称不能为空");
  // "服务商/模型" is how a model is named everywhere: a slash in the name would split it wrongly.
  if (textField(view, "name").find('/') != std::string::npos) return Error::New("服务商名称不能含有“/”");
  for (const char* list : {"models", "visionModels", "supportedEfforts"}) {
    const std::vector<std::string> items = textsField(view, list);
    // Counted for each of the three lists separately, and before the entries are looked at one by
    // one.
    if (items.size() > 256) return Error::New("模型过多：最多 256 个");
    for (const std::string& m : items) VUSK_TRY(checkText("模型名称", m, kMaxNameBytes));
  }
  return Ok();
}

}  // namespace

Status DesktopSettings::SaveProvider(const json::Value& view) {
  VUSK_TRY(checkProviderView(view));
  const std::string name = textField(view, "name");
  const std::string key_env = textField(view, "apiKeyEnv");
  // A blank variable name means the provider has none set, so it skips the check instead of
  // failing it.
  if (!TrimSpace(key_env).empty()) VUSK_TRY(checkCredentialName(TrimSpace(key_env)));
  return applyConfigChange([&](config::Config* cfg) -> Status {
    config::ProviderEntry e;
    // Starting from the stored entry keeps the fields that the page does not send. A name not yet
    // known starts from an empty entry, so the same call both adds and updates.
    if (const config::ProviderEntry* have = cfg->Provider(name)) e = *have;
    e.Name = name;
    e.Kind = textField(view, "kind");
    e.BaseURL = textField(view, "baseUrl");
    e.ModelsURL = textField(view, "modelsUrl");
    e.APIKeyEnv = key_env;
    e.ContextWindow = intField(view, "contextWindow");
    e.ReasoningProtocol = textField(view, "reasoningProtocol");
    e.SupportedEfforts = textsField(view, "supportedEfforts");
    e.DefaultEffort = textField(view, "defaultEffort");
    e.BalanceURL = std::string(TrimSpace(textField(view, "balanceUrl")));
    // The model fields are emptied first so that the view replaces the old models instead of
    // mixing with them. If no model is left after filtering, the provider is saved without any.
    e.Model.clear();
    e.Models.clear();
    e.Default.clear();
    e.VisionModels.reset();
    // Model, Models and Default below are all taken from this filtered list, not from what the
    // page sent, so they agree with each other.
    const config::StringList models = chatProviderModels(textsField(view, "models"));
    const config::StringList vision = textsField(view, "visionModels");
    if (!models.empty()) {
      e.Model = models.front();
      e.Models = models;
      // VisionModels stays unset unless the page marks it as configured or names at least one
      // model; a configured but empty list is thus kept apart from "never set". Once the list is
      // used, the provider-wide flag is turned off. If neither condition holds, that flag keeps
      // the value copied from the stored entry.
      if (boolField(view, "visionModelsConfigured") || !vision.empty()) {
        e.Vision = false;
        e.VisionModels = providerVisionModels(models, vision);
      }
      // With a single model there is nothing to choose and Default stays empty. With {"x", "y"}
      // and a page default of "z", it becomes "x".
      if (models.size() > 1) e.Default = providerDefaultForModels(textField(view, "default"), models);
    } else {
      e.Vision = false;
    }
    VUSK_TRY(config::UpsertProvider(cfg, std::move(e)));
    // Part of the same edit, so a provider is not saved without also being on the access list.
    addProviderAccess(cfg, {name});
    return Ok();
  });
}

Status DesktopSettings::AddOfficialProviderAccess(const std::string& name, const std::string& key) {
  // The result is dropped on purpose: the call only makes sure the configuration can be loaded
  // before a key is checked and stored.
  VUSK_TRY(loadUserConfig());
  OfficialTemplate tpl = VUSK_TRY(officialProviderTemplate(name));
  VUSK_TRY(checkText("密钥", TrimSpace(key), 4096));
  {
    // The lock covers just this early test and is released before the key is checked, so waiting
    // for the provider's answer does not block other runtime changes.
    std::lock_guard lock(deps_.tabs.runtimeMutationMu);
    VUSK_TRY(ensureActiveTabRebuildAllowed("provider access"));
  }
  // With a blank key nothing is checked or stored; the access is still added below, and a key kept
  // earlier remains in place.
  if (!TrimSpace(key).empty() && !tpl.keyName.empty()) {
    const Context ctx = deps_.account.WindowContext().value_or(Context::Background());
    // The entries of a template share one key name, so a single check at the first entry able to
    // do it is enough. A failed check returns before the key is stored.
    for (const config::ProviderEntry& e : tpl.entries) {
      if (providerKeyCheckable(e)) {
        VUSK_TRY(checkProviderKey(e, key, ctx));
        break;
      }
    }
    VUSK_TRY(config::SetCredential(TrimSpace(tpl.keyName), TrimSpace(key)));
  }
  return applyConfigChange(
      [&](config::Config* cfg) -> Status {
        for (const config::ProviderEntry& e : tpl.entries) {
          VUSK_TRY(config::UpsertProvider(cfg, e));
          addProviderAccess(cfg, {e.Name});
        }
        return Ok();
      },
      "provider access");
}

// Works from the values in the form, not from the saved provider, so the models of an address can
// be listed before SaveProvider is called.
Result<config::StringList> DesktopSettings::FetchProviderModels(const json::Value& view) {
  config::ProviderEntry e;
  e.Name = textField(view, "name");
  e.BaseURL = textField(view, "baseUrl");
  e.ModelsURL = textField(view, "modelsUrl");
  e.APIKeyEnv = textField(view, "apiKeyEnv");
  VUSK_TRY(checkAll({checkAddress("服务地址", e.BaseURL, false), checkAddress("模型列表地址", e.ModelsURL)}));
  config::ResolveAPIKeyForRoot(&e, activeWorkspaceRoot());
  // A key kept for the provider's own address is not sent elsewhere: say so, not that it is missing.
  if (e.RequiresAPIKey() && e.APIKey().empty() && !TrimSpace(e.APIKeyEnv).empty()) {
    auto stored = config::ResolveCredentialForRootGlobalFirst(activeWorkspaceRoot(), TrimSpace(e.APIKeyEnv));
    if (stored.Set) return Error::New("密钥只会发送给该服务商自己的地址，不会发往这个服务地址：请检查服务地址");
  }
  const Context base = deps_.account.WindowContext().value_or(Context::Background());
  auto [ctx, cancel] = Context::WithTimeout(base, kFetchModelsTimeout);
  // The client's own shorter default would otherwise cut the wait before the deadline.
  auto models = config::FetchModels(e, ctx, {.Timeout = kFetchModelsTimeout});
  // The context is released before the result is looked at, so that the error path does not skip
  // it.
  cancel();
  if (!models.ok()) return models.error();
  // The same filter as in SaveProvider, so the page is not offered models that saving would drop.
  return chatProviderModels(*models);
}

// Collects the open tabs whose model belongs to the provider, then makes sure that none of them is
// working. Callers hold runtimeMutationMu from this check until the tabs have been moved.
Result<std::vector<DesktopSettings::MovedTab>> DesktopSettings::tabsUsingProvider(const config::Config& cfg,
                                                                                  const std::string& name,
                                                                                  const std::string& busy_text) {
  std::vector<MovedTab> out;
  {
    std::shared_lock lock(deps_.tabs.mu);
    for (const std::string& id : deps_.tabs.orderedTabIDsSnapshotLocked().ids) {
      auto it = deps_.tabs.tabs.find(id);
      if (it == deps_.tabs.tabs.end() || it->second->removed) continue;
      const WorkspaceTab& t = *it->second;
      // A tab without a model of its own runs on the default one. Such tabs must be counted too
      // when the default belongs to this provider.
      const std::string ref = TrimSpace(t.model).empty() ? cfg.DefaultModel : t.model;
      // The controller is remembered along with the tab so that moveTabsToFallback can tell later
      // whether the tab still holds the same one.
      if (config::modelRefTargetsProvider(cfg, ref, name)) out.push_back({it->second, t.Ctrl, t.ReadOnly});
    }
  }
  // Asked after tabs.mu has been released. One busy tab fails the whole call, at a point where the
  // callers have not yet changed anything.
  for (const MovedTab& m : out) {
    if (VUSK_TRY(deps_.turns.tabBusy(m.tab))) return Error::New(busy_text);
  }
  return out;
}

// Runs after the configuration is saved. Old controllers are closed first, then the tab records
// are switched under the lock, then shared hosts are released, and last the children are stopped
// and new builds started. The caller must hold runtimeMutationMu throughout.
void DesktopSettings::moveTabsToFallback(const std::vector<MovedTab>& moved, const std::string& fallback) {
  for (const MovedTab& m : moved) {
    if (!m.ctrl) continue;
    // The snapshot has to come before Close. Its result is ignored, so a failure does not hold up
    // the move; read-only tabs are closed without one.
    if (!m.readOnly) (void)m.ctrl->Snapshot();
    m.ctrl->Close();
  }
  const bool window = windowStarted();
  std::vector<std::string> hosts;
  {
    std::unique_lock lock(deps_.tabs.mu);
    for (const MovedTab& m : moved) {
      auto it = deps_.tabs.tabs.find(m.tab->ID);
      // The lock was not held while the controllers were closed, so a tab that has been removed,
      // or whose id now belongs to another tab, is left alone.
      if (it == deps_.tabs.tabs.end() || it->second != m.tab || m.tab->removed) continue;
      if (m.tab->Ctrl && m.tab->Ctrl == m.ctrl) {
        // The key is taken only if the tab still holds the controller closed above, and it is
        // emptied in the same step so that the host cannot be released a second time from this
        // tab.
        if (std::string host = std::exchange(m.tab->SharedHostKey, ""); !host.empty()) hosts.push_back(host);
      }
      m.tab->Ctrl = nullptr;
      m.tab->model = fallback;
      m.tab->Label = fallback;
      m.tab->StartupErr.clear();
      // With a window the tab is not ready until its new controller is built. Without one no build
      // is started here, so the tab counts as ready at once.
      m.tab->Ready = !window;
    }
    // One save for all tabs, made while the lock is still held.
    deps_.tabs.saveTabsLocked();
  }
  // The hosts were only collected under the lock; the hook is called after it is released.
  for (const std::string& host : hosts) {
    if (deps_.tabs.hooks().releaseSharedHost) deps_.tabs.hooks().releaseSharedHost(host);
  }
  for (const MovedTab& m : moved) {
    // The child was started on the removed provider; the next turn starts one on the fallback.
    deps_.serve.stop(m.tab->ID);
    if (window) deps_.tabs.startTabControllerBuild(m.tab);
  }
}

Status DesktopSettings::deleteProviderAndRetargetTabs(const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Error::New("remove provider: empty provider name");
  // Held from loading the configuration to moving the tabs, so the fallback and the list of tabs
  // still apply when they are used.
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  config::Config cfg = VUSK_TRY(loadUserConfig());
  const std::string fallback = providerRemovalFallbackRef(cfg, name);
  std::vector<MovedTab> moved = VUSK_TRY(
      tabsUsingProvider(cfg, name, "finish or cancel active work using " + Quote(name) + " before deleting the provider"));
  // Refused before the edit: with no other provider to take over, the open tabs would be left on
  // one that is gone.
  if (!moved.empty() && fallback.empty()) {
    return Error::New("remove provider: " + Quote(name) + " is used by open tabs and no other configured provider exists");
  }
  // With no tab to move, the save is followed by rebuildAfterSave. Whether that is allowed must be
  // known before the edit, not after it.
  if (moved.empty()) VUSK_TRY(ensureActiveTabRebuildAllowed("provider"));
  VUSK_TRY(editUserConfig([&](config::Config* c) -> Status {
    VUSK_TRY(config::RemoveProvider(c, name));
    removeProviderAccess(c, name);
    return Ok();
  }));
  if (moved.empty()) return rebuildAfterSave();
  moveTabsToFallback(moved, fallback);
  return Ok();
}

// The provider's entry stays in the configuration and only its place on the access list goes.
// Unlike a deletion, a missing fallback is no reason to refuse: no tab is collected, model
// references stay as they are and the tabs keep their model.
Status DesktopSettings::removeBuiltInProviderAccessAndRetargetTabs(const std::string& name) {
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  config::Config cfg = VUSK_TRY(loadUserConfig());
  const std::string fallback = providerAccessFallbackRef(cfg, name);
  std::vector<MovedTab> moved;
  if (!fallback.empty()) {
    moved = VUSK_TRY(tabsUsingProvider(
        cfg, name, "finish or cancel active work using " + Quote(name) + " before removing the provider access"));
  }
  if (moved.empty()) VUSK_TRY(ensureActiveTabRebuildAllowed("provider access"));
  VUSK_TRY(editUserConfig([&](config::Config* c) -> Status {
    // Done in the same edit as the removal, so the configuration is not saved with the access gone
    // and the references still pointing at the old provider.
    retargetProviderReferences(c, name, fallback);
    removeProviderAccess(c, name);
    return Ok();
  }));
  if (moved.empty()) return rebuildAfterSave();
  moveTabsToFallback(moved, fallback);
  return Ok();
}

Status DesktopSettings::DeleteProvider(const std::string& name) { return deleteProviderAndRetargetTabs(name); }

Status DesktopSettings::RemoveProviderAccess(const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Error::New("remove provider access: empty provider name");
  // This copy only serves to pick the path; the chosen method loads the configuration again under
  // the lock.
  config::Config cfg = VUSK_TRY(loadUserConfig());
  const config::ProviderEntry* p = cfg.Provider(name);
  // Official providers lose their access but keep their entry. Everything else, including a name
  // with no entry, goes through the full deletion.
  if (p && !officialProviderKindFromEntry(*p).empty()) return removeBuiltInProviderAccessAndRetargetTabs(name);
  return deleteProviderAndRetargetTabs(name);
}

Status DesktopSettings::ensureProviderAccessForKey(const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Ok();
  // Run twice: on a loaded copy to see whether an edit is needed at all, and again inside the edit
  // on the configuration that is really changed.
  auto additions = [&](config::Config* cfg) {
    std::vector<std::string> names;
    const std::set<std::string> have = config::desktopProviderAccessMap(cfg->Desktop.ProviderAccess);
    for (const config::ProviderEntry& p : cfg->Providers) {
      if (TrimSpace(p.APIKeyEnv) != name || !hasModels(p)) continue;
      // Official entries are listed under their canonical name and others under their own, so the
      // comparison with the access list uses the same names as the list.
      std::string access = officialProviderKindFromEntry(p).empty()
                               ? std::string(TrimSpace(p.Name))
                               : config::canonicalDesktopOfficialProviderName(p.Name);
      if (!have.count(access)) names.push_back(std::move(access));
    }
    return names;
  };
  config::Config current = VUSK_TRY(loadUserConfig());
  const bool official = name == "DEEPSEEK_API_KEY";
  if (additions(&current).empty() && !official) return Ok();
  return editUserConfig([&](config::Config* cfg) -> Status {
    std::vector<std::string> names = additions(cfg);
    // For the DeepSeek key, having nothing to add leads to the official template: its entries are
    // written and their names added. Names already on the list are skipped by addProviderAccess.
    if (names.empty() && official) {
      auto tpl = VUSK_TRY(officialProviderTemplate("deepseek"));
      for (const config::ProviderEntry& e : tpl.entries) {
        VUSK_TRY(config::UpsertProvider(cfg, e));
        names.push_back(e.Name);
      }
    }
    addProviderAccess(cfg, names);
    return Ok();
  });
}

Status DesktopSettings::SetProviderKey(const std::string& raw, const std::string& key) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Error::New("this provider has no api_key_env set");
  VUSK_TRY(checkDeclaredProviderKey(name));
  VUSK_TRY(checkText("密钥", TrimSpace(key), 4096));
  // The check may wait on the provider, so it runs before the lock is taken. A rejected key ends
  // here and the stored one stays in use.
  VUSK_TRY(checkKeyAtItsProvider(name, key, deps_.account.WindowContext().value_or(Context::Background())));
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  // Tested before the credential is replaced, so that a refusal leaves the old key in place.
  VUSK_TRY(ensureActiveTabRebuildAllowed("provider key"));
  VUSK_TRY(config::SetCredential(name, TrimSpace(key)));
  // The access follows the key and precedes the rebuild, so the rebuild already sees both.
  VUSK_TRY(ensureProviderAccessForKey(name));
  return rebuildAfterSave();
}

Status DesktopSettings::ClearProviderKey(const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Error::New("this provider has no api_key_env set");
  VUSK_TRY(checkDeclaredProviderKey(name));
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  VUSK_TRY(ensureActiveTabRebuildAllowed("provider key"));
  // Only the credential goes; the provider's entry and its access remain, so a new key can be set
  // later under the same name.
  VUSK_TRY(config::RemoveCredential(name));
  return rebuildAfterSave();
}

}  // namespace vusk::desktop
