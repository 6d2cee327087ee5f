// The window's own preferences and the bot section: saved only, no controller is rebuilt. Bot
// changes then refresh the bot runtime in the background.
#include "desktop/bots/bot_connection_app.h"
#include "desktop/settings/settings_app.h"
#include "desktop/settings/settings_checks.h"
#include "desktop/settings/settings_json.h"
#include "desktop/tabs/topic_titles.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/credentials.h"
#include "internal/config/edit.h"

namespace vusk::desktop {

namespace {

// Outer spaces are cut and blank entries dropped, while order and duplicates stay: {" a ", "",
// "a"} becomes {"a", "a"}. SetBotSettings passes every allowlist through here, so padding around
// an id is not saved with it.
std::vector<std::string> trimmedEntries(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    if (!TrimSpace(s).empty()) out.emplace_back(TrimSpace(s));
  }
  return out;
}

std::string trimmed(const json::Value& v, const char* key) { return std::string(TrimSpace(textField(v, key))); }

// Only "lark", compared without regard to case or outer spaces, selects lark. " Lark " gives
// "lark"; an empty or misspelt domain gives "feishu".
std::string botDomainOrDefault(const std::string& domain) {
  return ToLower(TrimSpace(domain)) == "lark" ? "lark" : "feishu";
}

// The variable names a bot section declares, and the ones the bots know by default.
bool botDeclaresSecret(const config::BotConfig& b, const std::string& name) {
  // The defaults count as declared too, so a secret can be stored under a default name even when
  // the saved section no longer mentions it.
  const config::BotConfig d = config::Default().Bot;
  std::vector<std::string> names = {b.QQ.AppSecretEnv,     b.Feishu.AppSecretEnv,  b.Feishu.VerificationTokenEnv,
                                    b.Feishu.EncryptKeyEnv, b.Weixin.TokenEnv,      d.QQ.AppSecretEnv,
                                    d.Feishu.AppSecretEnv,  d.Feishu.VerificationTokenEnv, d.Feishu.EncryptKeyEnv,
                                    d.Weixin.TokenEnv,      "QQ_SECRET",            "LARK_BOT_APP_SECRET"};
  for (const config::BotConnectionConfig& c : b.Connections) {
    names.push_back(c.Credential.AppSecretEnv);
    names.push_back(c.Credential.TokenEnv);
  }
  for (const std::string& n : names) {
    // Only the declared side is trimmed here, so the caller must pass a trimmed name. It must not
    // be empty either, or it would match any field left blank; both callers refuse an empty name
    // first.
    if (TrimSpace(n) == name) return true;
  }
  return false;
}

// The name must pass the general credential rules and then be named by a bot in the configuration
// as loaded now. A section that introduces a new variable name therefore has to be saved before
// its secret can be set.
Status checkDeclaredBotSecret(const std::string& name) {
  VUSK_TRY(checkCredentialName(name));
  config::Config cfg = VUSK_TRY(loadDesktopUserConfigForView());
  if (!botDeclaresSecret(cfg.Bot, name)) return Error::New("bot secret " + Quote(name) + " is not named by any bot");
  return Ok();
}

// An environment-name field of the section: empty, or a name a secret may be stored under.
Status checkEnvField(const std::string& value) {
  return value.empty() ? Ok() : checkCredentialName(value);
}

}  // namespace

Status DesktopSettings::SetCloseBehavior(const std::string& v) {
  // The value is not judged here: the config setter does that inside the edit, and its status goes
  // through choiceRefused together with the setting's label. The other choice setters below follow
  // the same pattern.
  return applyConfigOnly([&](config::Config* cfg) { return choiceRefused("关闭窗口时", config::SetDesktopCloseBehavior(cfg, v)); });
}

Status DesktopSettings::SetDisplayMode(const std::string& v) {
  return applyConfigOnly([&](config::Config* cfg) { return choiceRefused("显示密度", config::SetDesktopDisplayMode(cfg, v)); });
}

Status DesktopSettings::SetStatusBarStyle(const std::string& v) {
  return applyConfigOnly([&](config::Config* cfg) { return choiceRefused("状态栏样式", config::SetDesktopStatusBarStyle(cfg, v)); });
}

Status DesktopSettings::SetStatusBarItems(const std::vector<std::string>& items) {
  // The list is checked before the edit begins, so a refused list never reaches the configuration.
  VUSK_TRY(checkList("状态栏项目", items, 32, 64));
  return applyConfigOnly(
      [&](config::Config* cfg) { return choiceRefused("状态栏项目", config::SetDesktopStatusBarItems(cfg, items)); });
}

Status DesktopSettings::SetDesktopLanguage(const std::string& v) {
  VUSK_TRY(applyConfigOnly([&](config::Config* cfg) { return choiceRefused("界面语言", config::SetDesktopLanguage(cfg, v)); }));
  // Reached only when the edit succeeded, so a refused language leaves the tray labels as they
  // were.
  SetTrayLocale(v);
  return Ok();
}

void DesktopSettings::SetTrayLocale(const std::string& v) {
  // Only the exact value "zh" gives Chinese labels; everything else, an empty string included,
  // gives "en". The hook may be unset, and then nothing happens.
  if (deps_.relabelTray) deps_.relabelTray(v == "zh" ? "zh" : "en");
}

Status DesktopSettings::SetDesktopAppearance(const std::string& theme, const std::string& style) {
  // Held over both the edit and the marker write, so two appearance changes cannot interleave and
  // leave the marker with one choice and the configuration with the other.
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  std::string effective_theme, effective_style;
  VUSK_TRY(editUserConfig([&](config::Config* cfg) -> Status {
    VUSK_TRY(choiceRefused("外观", config::SetDesktopAppearance(cfg, theme, style)));
    // Read back through the accessors after the setter ran, so the marker receives what the
    // configuration now reports rather than the raw arguments.
    effective_theme = cfg->DesktopTheme();
    effective_style = cfg->DesktopThemeStyle();
    return Ok();
  }));
  // Written last, after the edit went through. If this write fails the caller gets its error,
  // although the new appearance is already in the configuration.
  return writeDesktopAppearanceSelectionMarker(effective_theme, effective_style);
}

Status DesktopSettings::SetDesktopLayoutStyle(const std::string& v) {
  std::string stored;
  VUSK_TRY(applyConfigOnly([&](config::Config* cfg) -> Status {
    VUSK_TRY(choiceRefused("布局", config::SetDesktopLayoutStyle(cfg, v)));
    // The layout is taken from the edited configuration in normalized form, because the test after
    // the edit has to see the style in effect, not the spelling that was passed in.
    stored = config::normalizeDesktopLayoutStyle(cfg->Desktop.LayoutStyle);
    return Ok();
  }));
  // Only a single-surface style touches the open tabs; any other style is just saved. A refused
  // value has already returned above and changes no tab.
  if (singleSurfaceLayoutStyle(stored)) return deps_.tabs.applySingleSurfaceTabPolicy();
  return Ok();
}

Status DesktopSettings::SetDesktopCheckUpdates(bool on) {
  return applyConfigOnly([&](config::Config* cfg) { return config::SetDesktopCheckUpdates(cfg, on); });
}

Status DesktopSettings::SetDesktopTelemetry(bool on) {
  VUSK_TRY(applyConfigOnly([&](config::Config* cfg) { return config::SetDesktopTelemetry(cfg, on); }));
  // Comes after the edit, so a failed save does not record a choice.
  return recordPrivacyChoice();
}

Status DesktopSettings::SetDesktopMetrics(bool on) {
  VUSK_TRY(applyConfigOnly([&](config::Config* cfg) { return config::SetDesktopMetrics(cfg, on); }));
  // The running switch follows the saved value: if the edit fails, it is left alone. The hook is
  // optional.
  if (deps_.switchMetrics) deps_.switchMetrics(on);
  return recordPrivacyChoice();
}

Status DesktopSettings::AnswerPrivacyQuestion(bool allow) {
  // Both values change in one edit. Calling SetDesktopTelemetry and then SetDesktopMetrics would
  // be two edits, and a failure between them would leave only half of the answer applied.
  VUSK_TRY(applyConfigOnly([&](config::Config* cfg) -> Status {
    VUSK_TRY(config::SetDesktopTelemetry(cfg, allow));
    return config::SetDesktopMetrics(cfg, allow);
  }));
  if (deps_.switchMetrics) deps_.switchMetrics(allow);
  return recordPrivacyChoice();
}

Status DesktopSettings::SetExpandThinking(bool on) {
  return applyConfigOnly([&](config::Config* cfg) { return config::SetExpandThinking(cfg, on); });
}

// Only the language is carried over; the other two arguments are accepted and ignored.
Status DesktopSettings::MigrateDesktopPreferences(const std::string& language, const std::string&, const std::string&) {
  return applyConfigOnly([&](config::Config* cfg) -> Status {
    // A language already set wins, so calling this again cannot overwrite a choice made since.
    // Only a blank setting takes the migrated value.
    if (!TrimSpace(cfg->Desktop.Language).empty()) return Ok();
    return config::SetDesktopLanguage(cfg, language);
  });
}

namespace {

// Everything here runs before SetBotSettings opens the configuration, so one bad field rejects the
// whole view. For connections only their number is checked; the variable names inside them are
// checked by the caller.
Status checkBotView(const json::Value& view) {
  const json::Value& feishu = field(view, "feishu");
  const json::Value& weixin = field(view, "weixin");
  const std::string base(TrimSpace(textField(weixin, "apiBase")));
  VUSK_TRY(checkAll({checkText("机器人模型", textField(view, "model"), kMaxNameBytes),
                     checkOneOf("机器人审批方式", textField(view, "toolApprovalMode"), {"", "ask", "auto", "yolo"}),
                     checkRange("机器人最大步数", intField(view, "maxSteps"), 0, 100000),
                     checkRange("消息合并等待（毫秒）", intField(view, "debounceMs"), 0, 600000),
                     checkText("QQ 应用 ID", textField(field(view, "qq"), "appId"), kMaxNameBytes),
                     checkText("飞书应用 ID", textField(feishu, "appId"), kMaxNameBytes),
                     checkText("飞书校验令牌", textField(feishu, "verificationToken"), 1024),
                     checkText("飞书接收方式", textField(feishu, "mode"), 64),
                     checkText("微信账号", textField(weixin, "accountId"), kMaxNameBytes),
                     checkAddress("微信接口地址", base)}));
  // The token goes to this address: only over an encrypted connection.
  if (!base.empty() && !ToLowerASCII(base).starts_with("https://")) return Error::New("微信接口地址必须以 https:// 开头");
  // A null port skips the check, because the range starts at 1 and has no value that means "not
  // set".
  if (const json::Value& port = field(feishu, "webhookPort"); !port.is_null()) {
    VUSK_TRY(checkRange("飞书回调端口", intField(feishu, "webhookPort"), 1, 65535));
  }
  const json::Value& allow = field(view, "allowlist");
  for (const char* list : {"qqUsers", "feishuUsers", "weixinUsers", "qqGroups", "feishuGroups", "weixinGroups"}) {
    const std::vector<std::string> ids = textsField(allow, list);
    // The limit applies to each list on its own and counts raw entries, before trimmedEntries
    // drops the blank ones. Six lists of 1000 pass; a single list of 1001 does not.
    if (ids.size() > 1000) return Error::New("允许名单过长：每类最多 1000 项");
    for (const std::string& id : ids) VUSK_TRY(checkText("允许名单中的账号", id, kMaxNameBytes));
  }
  // 64 connections pass and 65 are refused. A value that is not an array is let through, and
  // SetBotSettings then treats it as no list given.
  if (const json::Value& list = field(view, "connections"); list.is_array() && list.size() > 64) {
    return Error::New("机器人连接过多：最多 64 个");
  }
  return Ok();
}

}  // namespace

// The view is written over the bot section field by field and not merged with it: apart from the
// masked Feishu token, no field is kept because the page left it out. A caller must therefore send
// the complete section, not just what changed.
Status DesktopSettings::SetBotSettings(const json::Value& view) {
  VUSK_TRY(checkBotView(view));
  const json::Value& allow = field(view, "allowlist");
  const json::Value& qq = field(view, "qq");
  const json::Value& feishu = field(view, "feishu");
  const json::Value& weixin = field(view, "weixin");
  // These names are later used to store secrets, so they follow the same rules as any credential
  // name: "PATH" is refused here, before anything is saved. An empty name is accepted.
  for (const std::string& env : {trimmed(qq, "appSecretEnv"), trimmed(feishu, "appSecretEnv"), trimmed(weixin, "tokenEnv")}) {
    VUSK_TRY(checkEnvField(env));
  }
  // No value means the view held no array; an empty array gives an empty vector instead. The
  // difference is passed on to botConnectionConfigs.
  std::optional<std::vector<BotConnectionView>> connections;
  if (const json::Value& list = field(view, "connections"); list.is_array()) {
    connections.emplace();
    for (const json::Value& c : list) connections->push_back(botConnectionViewFromJSON(c));
  }
  for (const BotConnectionView& c : connections.value_or(std::vector<BotConnectionView>{})) {
    VUSK_TRY(checkEnvField(std::string(TrimSpace(c.credential.appSecretEnv))));
    VUSK_TRY(checkEnvField(std::string(TrimSpace(c.credential.tokenEnv))));
  }
  VUSK_TRY(applyConfigOnly([&](config::Config* cfg) -> Status {
    config::BotConfig& b = cfg->Bot;
    b.Enabled = boolField(view, "enabled");
    b.Model = trimmed(view, "model");
    b.ToolApprovalMode = normalizeBotConnectionToolApprovalMode(textField(view, "toolApprovalMode"));
    b.MaxSteps = intField(view, "maxSteps");
    b.DebounceMs = intField(view, "debounceMs");
    b.Allowlist.Enabled = boolField(allow, "enabled");
    b.Allowlist.AllowAll = boolField(allow, "allowAll");
    b.Allowlist.QQUsers = trimmedEntries(textsField(allow, "qqUsers"));
    b.Allowlist.FeishuUsers = trimmedEntries(textsField(allow, "feishuUsers"));
    b.Allowlist.WeixinUsers = trimmedEntries(textsField(allow, "weixinUsers"));
    b.Allowlist.QQGroups = trimmedEntries(textsField(allow, "qqGroups"));
    b.Allowlist.FeishuGroups = trimmedEntries(textsField(allow, "feishuGroups"));
    b.Allowlist.WeixinGroups = trimmedEntries(textsField(allow, "weixinGroups"));
    b.QQ.Enabled = boolField(qq, "enabled");
    b.QQ.Sandbox = boolField(qq, "sandbox");
    b.QQ.AppID = trimmed(qq, "appId");
    b.QQ.AppSecretEnv = trimmed(qq, "appSecretEnv");
    b.Feishu.Enabled = boolField(feishu, "enabled");
    b.Feishu.WebhookPort = intField(feishu, "webhookPort");
    b.Feishu.RequireMention = boolField(feishu, "requireMention");
    b.Feishu.Domain = botDomainOrDefault(textField(feishu, "domain"));
    b.Feishu.AppID = trimmed(feishu, "appId");
    b.Feishu.AppSecretEnv = trimmed(feishu, "appSecretEnv");
    // The mask the page was shown keeps the stored token.
    if (const std::string token = trimmed(feishu, "verificationToken"); token != kSecretMask) {
      // An empty token gets here as well and clears the stored one; only the mask leaves it
      // unchanged.
      b.Feishu.VerificationToken = token;
    }
    b.Feishu.Mode = trimmed(feishu, "mode");
    b.Weixin.Enabled = boolField(weixin, "enabled");
    b.Weixin.AccountID = trimmed(weixin, "accountId");
    b.Weixin.TokenEnv = trimmed(weixin, "tokenEnv");
    // Trailing slashes are cut, however many there are: an address ending in "/api//" is stored
    // ending in "/api".
    std::string base = trimmed(weixin, "apiBase");
    while (base.ends_with('/')) base.pop_back();
    b.Weixin.APIBase = base;
    // When the conversion yields no list, the stored connections are cleared rather than kept.
    if (auto configs = botConnectionConfigs(connections)) {
      b.Connections = std::move(*configs);
    } else {
      b.Connections.clear();
    }
    return Ok();
  }));
  // Runs only after a successful save, so the bot runtime is not refreshed for a rejected section.
  refreshBots();
  return Ok();
}

Status DesktopSettings::SetBotSecret(const std::string& raw, const std::string& secret) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Error::New("bot secret env name is empty");
  VUSK_TRY(checkDeclaredBotSecret(name));
  VUSK_TRY(checkText("机器人密钥", secret, 4096));
  // The secret goes into the credential store under the variable's name; the bot section itself
  // only carries that name. This is why the name must be declared first.
  VUSK_TRY(config::SetCredential(name, secret));
  refreshBots();
  return Ok();
}

Status DesktopSettings::ClearBotSecret(const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Error::New("bot secret env name is empty");
  // The same test as for setting. Without it this call could remove any stored credential, such as
  // a provider's key.
  VUSK_TRY(checkDeclaredBotSecret(name));
  VUSK_TRY(config::RemoveCredential(name));
  refreshBots();
  return Ok();
}

}  // namespace vusk::desktop
