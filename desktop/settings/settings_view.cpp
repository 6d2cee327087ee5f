// The settings view and the start-up settings the window reads before its first paint. Both
// only read. A configuration that does not load is never shown as the defaults: the view is then
// only what is wrong with it (the start-up settings keep the window's defaults). No stored
// secret is in either: the page gets a mask and a flag.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <shared_mutex>

#include "desktop/account/tabs.h"
#include "desktop/bots/bot_connection_app.h"
#include "desktop/core/config_fault.h"
#include "desktop/settings/settings_app.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/models.h"
#include "internal/config/paths.h"
#include "internal/config/provider_access.h"
#include "internal/config/provider_names.h"
#include "internal/config/save.h"
#include "internal/config/edit.h"
#include "internal/config/strutil.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/permission/permission.h"
#include "internal/provider/provider.h"

namespace vusk::desktop {

namespace {

// File in the desktop config directory that holds the theme and style last settled by
// ensureDesktopAppearanceSelection, in the form desktopAppearanceMarkerText gives. Renaming it
// makes the marker count as absent, and a configuration with another theme is then set to light
// again.
constexpr std::string_view kAppearanceMarker = ".desktop-appearance-selection-v2";
// Written once the lawyer answered whether reports and statistics may be sent.
constexpr std::string_view kPrivacyMarker = ".desktop-privacy-choice-v1";

// Starts from an explicit array, so an empty list reaches the page as [] and not as null.
json::Value strings(const config::StringList& list) {
  json::Value out = json::Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// The mask is the same constant for every secret, so neither its text nor its length gets through.
// A secret of blanks only counts as not set and gives an empty string, in step with the flags
// beside it, which trim in the same way.
std::string masked(const std::string& secret) { return TrimSpace(secret).empty() ? "" : std::string(kSecretMask); }

std::set<std::string> accessSet(const config::Config& cfg) { return config::desktopProviderAccessMap(cfg.Desktop.ProviderAccess); }

// Collects kinds, not entry names: an entry counts when it is an official one and its trimmed name
// is in the access set. Two entries of the same kind give one element. A null configuration gives
// an empty set.
std::set<std::string> officialAddedSet(const config::Config* cfg) {
  std::set<std::string> out;
  if (cfg == nullptr) return out;
  const std::set<std::string> access = accessSet(*cfg);
  for (const config::ProviderEntry& p : cfg->Providers) {
    const std::string kind = officialProviderKindFromEntry(p);
    if (!kind.empty() && access.count(std::string(TrimSpace(p.Name)))) out.insert(kind);
  }
  return out;
}

// Shows the built-in template entries, not the stored ones, so the page can offer an official
// provider that is not in the configuration yet. Whether it is added is looked up by kind in the
// set from officialAddedSet. A template error gives an empty array.
json::Value officialProviderViews(const std::set<std::string>& added, config::CredentialResolver* resolver) {
  json::Value out = json::Value::array();
  auto tpl = officialProviderTemplate("deepseek");
  if (!tpl.ok()) return out;
  for (const config::ProviderEntry& e : tpl->entries) {
    out.push_back(providerView(true, added.count(officialProviderKindFromEntry(e)) > 0, resolver, e));
  }
  return out;
}

// Sorted here so that the page's order does not hang on the order in which the kinds are returned.
json::Value providerKinds() {
  std::vector<std::string> kinds = provider::Kinds();
  std::sort(kinds.begin(), kinds.end());
  return strings(kinds);
}

bool envSet(const std::string& name) { return envIsSet(name); }

// A blank mode is shown as "ask"; any other is passed on as written, without trimming. An
// unreadable rule stays in its own list as well, so the page can match the two by text.
json::Value permissionsView(const config::PermissionsConfig& p) {
  // A rule written by hand that the engine cannot read holds nothing: the page says so beside it.
  json::Value unreadable = json::Value::array();
  for (const config::StringList* list : {&p.Allow, &p.Ask, &p.Deny}) {
    for (const std::string& rule : *list) {
      if (permission::CheckRuleText(rule) != permission::RuleFault::kNone) unreadable.push_back(rule);
    }
  }
  return {{"mode", TrimSpace(p.Mode).empty() ? std::string("ask") : p.Mode},
          {"allow", strings(p.Allow)},
          {"ask", strings(p.Ask)},
          {"deny", strings(p.Deny)},
          {"unreadable", std::move(unreadable)}};
}

// Only a truly empty value gets its default here. Nothing is trimmed, so a value of blanks is
// passed on as it stands.
json::Value sandboxView(const config::Config& c) {
  return {{"bash", c.Sandbox.Bash.empty() ? std::string("enforce") : c.Sandbox.Bash},
          {"network", c.Sandbox.Network},
          {"workspaceRoot", c.Sandbox.WorkspaceRoot},
          {"allowWrite", strings(c.Sandbox.AllowWrite)},
          {"shell", c.Tools.Shell.Prefer.empty() ? std::string("auto") : c.Tools.Shell.Prefer}};
}

// Two forms of proxy setting go out side by side: the URL, with its password masked inside it, and
// the separate fields, where the password becomes a mask plus passwordSet.
json::Value networkView(const config::NetworkConfig& n) {
  const config::NetworkProxyConfig& p = n.Proxy;
  return {{"proxyMode", netclient::NormalizeMode(n.ProxyMode)},
          {"proxyUrl", maskURLPassword(n.ProxyURL)},
          {"noProxy", n.NoProxy},
          {"proxy",
           {{"type", TrimSpace(p.Type).empty() ? std::string("socks5") : p.Type},
            {"server", p.Server},
            {"port", p.Port},
            {"username", p.Username},
            {"password", masked(p.Password)},
            {"passwordSet", !TrimSpace(p.Password).empty()}}}};
}

json::Value agentView(const config::Config& c) {
  return {{"temperature", c.Agent.Temperature},
          {"maxSteps", c.Agent.MaxSteps},
          {"plannerMaxSteps", c.Agent.PlannerMaxSteps},
          {"systemPrompt", c.Agent.SystemPrompt},
          {"coldResumePrune", c.ColdResumePruneEnabled()},
          {"reasoningLanguage", c.ReasoningLanguage()}};
}

// The preferences both records share.
void putDesktopPreferences(json::Value& v, const config::Config& c) {
  v["privacyAsked"] = privacyChoiceMade();
  v["telemetry"] = c.DesktopTelemetry();
  v["metrics"] = c.DesktopMetrics();
  v["desktopLanguage"] = c.DesktopLanguage();
  v["desktopLayoutStyle"] = c.DesktopLayoutStyle();
  v["desktopTheme"] = c.DesktopTheme();
  v["desktopThemeStyle"] = c.DesktopThemeStyle();
  v["displayMode"] = c.DesktopDisplayMode();
  v["statusBarStyle"] = c.DesktopStatusBarStyle();
  v["statusBarItems"] = strings(c.DesktopStatusBarItems());
  v["checkUpdates"] = c.DesktopCheckUpdates();
}

// Used when no configuration can be read. Telemetry and metrics are false because there is then no
// stored answer to rely on.
void putDefaultDesktopPreferences(json::Value& v) {
  v["privacyAsked"] = privacyChoiceMade();
  v["telemetry"] = false;
  v["metrics"] = false;
  v["desktopLanguage"] = "";
  v["desktopLayoutStyle"] = "classic";
  v["desktopTheme"] = "light";
  v["desktopThemeStyle"] = "graphite";
  v["displayMode"] = "standard";
  v["statusBarStyle"] = "text";
  v["statusBarItems"] = strings(config::DefaultDesktopStatusBarItems());
  v["checkUpdates"] = false;
}

}  // namespace

// Keeps the order of first appearance and compares names after trimming: if "a" passes as a chat
// model, {" a ", "", "a"} gives {"a"}.
config::StringList chatProviderModels(const config::StringList& models) {
  config::StringList out;
  for (const std::string& raw : models) {
    std::string m(TrimSpace(raw));
    if (m.empty() || config::ListContains(out, m) || !config::IsLikelyChatModel(m)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// The intersection of both lists, in the order of the candidates. The candidates are cleaned here
// but chat is not, so pass a list that chatProviderModels has already been through, or untrimmed
// names will not match.
config::StringList providerVisionModels(const config::StringList& chat, const config::StringList& candidates) {
  config::StringList out;
  for (const std::string& m : chatProviderModels(candidates)) {
    if (config::ListContains(chat, m)) out.push_back(m);
  }
  return out;
}

// Name and host must both fit. An entry with the official name whose base URL points to another
// host gives an empty string and is treated as an ordinary provider.
std::string officialProviderKindFromEntry(const config::ProviderEntry& entry) {
  if (config::canonicalDesktopOfficialProviderName(entry.Name) != "deepseek") return {};
  return config::officialProviderHost(entry.BaseURL) == config::kDeepSeekAPIHost ? "deepseek" : "";
}

// Case and surrounding blanks do not matter, so " DeepSeek " is accepted. The error quotes the
// name as it was given.
Result<OfficialTemplate> officialProviderTemplate(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  if (n != "deepseek" && n != "deepseek-official") {
    return Error::New("unknown official provider template " + Quote(name));
  }
  config::ProviderEntry e = config::builtinDeepSeekOfficialProvider();
  // Copied before the entry is moved into the result on the next line; read afterwards, the field
  // would be in a moved-from state.
  std::string key = e.APIKeyEnv;
  return OfficialTemplate{{std::move(e)}, std::move(key)};
}

// Builds the page's record for one provider, stored or template. Of the credential only its state
// and source are used, never its value, and passwords inside the URLs are masked.
// visionModelsConfigured tells a vision list that was set to empty from one that was never set,
// since both show no vision models.
json::Value providerView(bool built_in, bool added, config::CredentialResolver* resolver,
                         const config::ProviderEntry& e) {
  const config::StringList models = chatProviderModels(e.ChatModelList());
  // The Vision flag covers every chat model and overrides the list. Without it only the listed
  // models count, and providerVisionModels then drops those that are not among the chat models.
  const config::StringList candidates = e.Vision ? models : e.VisionModels.value_or(config::StringList{});
  const config::CredentialResolution key = config::ResolveGlobalFirst(resolver, e.APIKeyEnv);
  const bool requires_key = e.RequiresAPIKey();
  std::string def = e.Default;
  // The fallback runs from the stored default to the first chat model and then to the entry's
  // single model. With no default and models {"a", "b"} the page gets "a". A stored default is not
  // checked against the list.
  if (def.empty()) def = models.empty() ? e.Model : models.front();
  json::Value v = {{"name", e.Name},
                   {"displayName", config::ProviderDisplayName(e)},
                   {"builtIn", built_in},
                   {"added", added},
                   {"kind", e.Kind},
                   {"baseUrl", maskURLPassword(e.BaseURL)},
                   {"models", strings(models)},
                   {"visionModels", strings(providerVisionModels(models, candidates))},
                   {"visionModelsConfigured", e.Vision || e.VisionModels.has_value()},
                   {"modelsUrl", maskURLPassword(e.ModelsURL)},
                   {"default", def},
                   {"apiKeyEnv", e.APIKeyEnv},
                   {"keySet", key.Set},
                   {"requiresKey", requires_key},
                   {"configured", requires_key ? key.Set : true},
                   {"balanceUrl", maskURLPassword(e.BalanceURL)},
                   {"contextWindow", e.ContextWindow},
                   {"reasoningProtocol", e.ReasoningProtocol},
                   {"supportedEfforts", strings(e.SupportedEfforts)},
                   {"defaultEffort", e.DefaultEffort}};
  // Both source keys are left out, not sent empty, when there is no key or the source is unknown,
  // so the page must allow for their absence.
  if (key.Set && !key.Source.Label.empty()) v["keySource"] = key.Source.Label;
  if (key.Set && !key.Source.Path.empty()) v["keySourcePath"] = key.Source.Path;
  return v;
}

// Secrets are handled in two ways. Those kept in the environment go out as the variable's name and
// a flag whether it is set; the verification token is stored in the configuration and goes out as
// a mask and a flag. Domain and mode are trimmed before their defaults apply, so blanks give
// "feishu" and "webhook". It also takes a default BotConfig, which the start-up fallback relies
// on.
json::Value botSettingsView(const config::BotConfig& b) {
  const config::BotAllowlist& a = b.Allowlist;
  const std::string domain(TrimSpace(b.Feishu.Domain));
  const std::string mode(TrimSpace(b.Feishu.Mode));
  json::Value connections = json::Value::array();
  for (const BotConnectionView& c : botConnectionViews(b.Connections)) connections.push_back(toJSON(c));
  return {{"enabled", b.Enabled},
          {"model", b.Model},
          {"toolApprovalMode", normalizeBotConnectionToolApprovalMode(b.ToolApprovalMode)},
          {"maxSteps", b.MaxSteps},
          {"debounceMs", b.DebounceMs},
          {"allowlist",
           {{"enabled", a.Enabled},
            {"allowAll", a.AllowAll},
            {"qqUsers", strings(a.QQUsers)},
            {"feishuUsers", strings(a.FeishuUsers)},
            {"weixinUsers", strings(a.WeixinUsers)},
            {"qqGroups", strings(a.QQGroups)},
            {"feishuGroups", strings(a.FeishuGroups)},
            {"weixinGroups", strings(a.WeixinGroups)}}},
          {"qq",
           {{"enabled", b.QQ.Enabled},
            {"appId", b.QQ.AppID},
            {"appSecretEnv", b.QQ.AppSecretEnv},
            {"secretSet", envSet(b.QQ.AppSecretEnv)},
            {"sandbox", b.QQ.Sandbox}}},
          {"feishu",
           {{"enabled", b.Feishu.Enabled},
            {"domain", domain.empty() ? std::string("feishu") : domain},
            {"appId", b.Feishu.AppID},
            {"appSecretEnv", b.Feishu.AppSecretEnv},
            {"secretSet", envSet(b.Feishu.AppSecretEnv)},
            {"verificationToken", masked(b.Feishu.VerificationToken)},
            {"verificationTokenSet", !TrimSpace(b.Feishu.VerificationToken).empty()},
            {"mode", mode.empty() ? std::string("webhook") : mode},
            {"webhookPort", b.Feishu.WebhookPort},
            {"requireMention", b.Feishu.RequireMention}}},
          {"weixin",
           {{"enabled", b.Weixin.Enabled},
            {"accountId", b.Weixin.AccountID},
            {"tokenEnv", b.Weixin.TokenEnv},
            {"tokenSet", envSet(b.Weixin.TokenEnv)},
            {"apiBase", maskURLPassword(b.Weixin.APIBase)}}},
          {"connections", connections}};
}

// Reads the configuration once and builds every section from that copy, so the sections agree with
// one another. Only the tool approval state comes from the running session.
json::Value DesktopSettings::Settings() {
  auto loaded = loadDesktopUserConfigForView();
  if (!loaded.ok()) {
    std::string said = configFaultText(loaded.error().Text());
    if (said.empty()) said = "配置文件无法读取";
    // configFault is the only key in this result, so the page must test for it before it reads any
    // other.
    return {{"configFault", said + "，以下设置未能读取"}};
  }
  const config::Config& c = *loaded;
  auto resolver = config::NewCredentialResolverForRoot(activeWorkspaceRoot());
  const std::set<std::string> access = accessSet(c);
  json::Value providers = json::Value::array();
  for (const config::ProviderEntry& p : c.Providers) {
    json::Value view = providerView(!officialProviderKindFromEntry(p).empty(),
                                    access.count(std::string(TrimSpace(p.Name))) > 0, resolver.get(), p);
    // Runs parallel to models: the label at index i belongs to the model at index i. It is built
    // from the finished view because providerView has already filtered and deduplicated the names.
    // ModelLabel also gets the full provider list, not just this entry.
    json::Value labels = json::Value::array();
    for (const json::Value& m : view["models"]) labels.push_back(config::ModelLabel(c.Providers, p, m.get<std::string>()));
    view["modelLabels"] = std::move(labels);
    providers.push_back(std::move(view));
  }
  // The page knows only two states, so "ask" is shown as "on". " ASK " gives "on"; an empty or
  // unknown value gives "off".
  const std::string auto_plan = ToLower(TrimSpace(c.Agent.AutoPlan));
  json::Value v = {{"defaultModel", c.DefaultModel},
                   {"plannerModel", c.Agent.PlannerModel},
                   {"subagentModel", c.Agent.SubagentModel},
                   {"subagentEffort", c.Agent.SubagentEffort},
                   {"autoPlan", auto_plan == "on" || auto_plan == "ask" ? "on" : "off"},
                   {"providers", providers},
                   {"officialProviders", officialProviderViews(officialAddedSet(&c), resolver.get())}};
  v["permissions"] = permissionsView(c.Permissions);
  v["sandbox"] = sandboxView(c);
  v["network"] = networkView(c.Network);
  v["agent"] = agentView(c);
  v["bot"] = botSettingsView(c.Bot);
  putDesktopPreferences(v, c);
  v["closeBehavior"] = c.DesktopCloseBehavior();
  v["expandThinking"] = c.Desktop.ExpandThinking;
  v["configPath"] = config::userConfigPath();
  v["providerKinds"] = providerKinds();
  bool auto_approve = false;
  if (TabPtr tab = deps_.tabs.activeTab()) {
    std::shared_ptr<control::SessionAPI> ctrl;
    {
      // The lock covers only the copy of the pointer. The copy keeps the session alive, so
      // AutoApproveTools can run after mu is released even if the tab drops its controller
      // meanwhile.
      std::shared_lock lock(deps_.tabs.mu);
      ctrl = tab->Ctrl;
    }
    auto_approve = ctrl && ctrl->AutoApproveTools();
  }
  // Both keys carry the same value. It is false when there is no active tab or the tab has no
  // controller yet.
  v["autoApproveTools"] = auto_approve;
  v["bypass"] = auto_approve;
  return v;
}

// The fallback is built first so that every failure below can return a complete record. Unlike
// Settings, it reports no fault to the page.
json::Value DesktopSettings::DesktopStartupSettings() {
  json::Value fallback = {{"bot", botSettingsView({})}};
  putDefaultDesktopPreferences(fallback);
  // Must come before the load: this step may store a new theme and write the marker, and the load
  // then picks up the result. Any error from it, a failed marker write included, gives the
  // defaults.
  if (!ensureDesktopAppearanceSelection().ok()) return fallback;
  auto loaded = loadDesktopUserConfigForView();
  if (!loaded.ok()) return fallback;
  json::Value v = {{"bot", botSettingsView(loaded->Bot)}};
  putDesktopPreferences(v, *loaded);
  return v;
}

// Only the presence of the file counts, its content is not read. lstat does not follow links, so a
// link or a directory of that name does not count as an answer. Without a config directory the
// answer is false, and no path at the root is tried.
bool privacyChoiceMade() {
  const std::string dir = desktopConfigDir();
  struct stat st {};
  return !dir.empty() && ::lstat((dir + "/" + std::string(kPrivacyMarker)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status recordPrivacyChoice() {
  const std::string dir = desktopConfigDir();
  if (dir.empty()) return Error::New("cannot resolve desktop config directory");
  std::error_code ec;
  // The error code is not looked at; the status returned is that of the write below. This overload
  // reports through ec instead of throwing.
  std::filesystem::create_directories(dir, ec);
  return fileutil::AtomicWriteFile(dir + "/" + std::string(kPrivacyMarker), "v1\n", 0600);
}

// For light and graphite the text is "v2\ntheme=light\nstyle=graphite\n".
// ensureDesktopAppearanceSelection compares it byte for byte, so any change to the format makes
// existing markers differ and sets other themes back to light once more.
std::string desktopAppearanceMarkerText(std::string_view theme, std::string_view style) {
  return "v2\ntheme=" + std::string(theme) + "\nstyle=" + std::string(style) + "\n";
}

Status writeDesktopAppearanceSelectionMarker(std::string_view theme, std::string_view style) {
  const std::string dir = desktopConfigDir();
  if (dir.empty()) return Error::New("cannot resolve desktop config directory");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return fileutil::AtomicWriteFile(dir + "/" + std::string(kAppearanceMarker), desktopAppearanceMarkerText(theme, style),
                                   0600);
}

// Returns early when the marker matches the stored theme and style. Otherwise a theme other than
// light is set to light, the style is kept, and the marker is rewritten. Code that stores a new
// theme must therefore write the marker too: with "dark" stored and a marker saying light, the
// next call goes back to light. The lock is held from the first read to the last write.
Status DesktopSettings::ensureDesktopAppearanceSelection() {
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  config::Config cfg = VUSK_TRY(config::LoadForEditWithoutCredentials(path));
  const std::string want = desktopAppearanceMarkerText(cfg.DesktopTheme(), cfg.DesktopThemeStyle());
  auto have = fileutil::ReadRegularFile(desktopConfigDir() + "/" + std::string(kAppearanceMarker),
                                        {.max_bytes = 4096, .follow_links = false});
  if (have.ok() && *have == want) return Ok();
  // Only a missing file counts as no marker. Any other read error ends here, before the
  // configuration is touched, so a marker that cannot be read does not cost the stored theme.
  if (!have.ok() && fileutil::ErrnoOf(have.error()) != ENOENT) return have.error();
  if (cfg.DesktopTheme() != "light") {
    const std::string style = cfg.DesktopThemeStyle();
    // A failed edit returns at once and leaves the marker as it was, so the next call tries again.
    VUSK_TRY(editUserConfig([&](config::Config* c) { return config::SetDesktopAppearance(c, "light", style); }));
    // Loaded again because cfg still holds the old theme. The marker has to record what is now
    // stored, or the next call would find a mismatch.
    cfg = VUSK_TRY(config::LoadForEditWithoutCredentials(path));
  }
  return writeDesktopAppearanceSelectionMarker(cfg.DesktopTheme(), cfg.DesktopThemeStyle());
}

}  // namespace vusk::desktop
