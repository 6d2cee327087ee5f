#include "internal/botruntime/bindings.h"

#include "internal/base/strings.h"
#include "internal/bot/feishu/adapter.h"
#include "internal/bot/qq/adapter.h"
#include "internal/bot/session_key.h"
#include "internal/bot/weixin/adapter.h"
#include "internal/config/paths.h"

namespace vusk::botruntime {
namespace {

bool IsPlatform(std::string_view p) { return p == bot::kQQ || p == bot::kFeishu || p == bot::kWeixin; }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::shared_ptr<bot::Adapter> QQAdapter(const config::Config& cfg, config::QQBotConfig settings) {
  settings.Enabled = true;
  return bot::qq::New(settings, {.Proxy = cfg.NetworkProxySpec()});
}

std::shared_ptr<bot::Adapter> FeishuAdapter(const config::Config& cfg, config::FeishuBotConfig settings) {
  settings.Enabled = true;
  // One file per bot app: the platform numbers events per app.
  const std::string app = bot::feishu::feishuDomain(settings.Domain) + ":" + Trimmed(settings.AppID);
  const std::string seen = config::JoinPath({config::VUSKHomeDir(), "bot", "feishu-events-" + bot::hashID(app) + ".txt"});
  return bot::feishu::New(settings, {.Proxy = cfg.NetworkProxySpec(), .SeenEventsFile = seen});
}

std::shared_ptr<bot::Adapter> WeixinAdapter(const config::Config& cfg, config::WeixinBotConfig settings) {
  settings.Enabled = true;
  return bot::weixin::New(settings, {.Proxy = cfg.NetworkProxySpec()});
}

}  // namespace

bool PlatformConfigured(const config::Config& cfg, std::string_view platform) {
  const config::BotConfig& bot = cfg.Bot;
  if ((platform == bot::kQQ && bot.QQ.Enabled) || (platform == bot::kFeishu && bot.Feishu.Enabled) ||
      (platform == bot::kWeixin && bot.Weixin.Enabled)) {
    return true;
  }
  for (const config::BotConnectionConfig& c : bot.Connections) {
    if (c.Enabled && TrimSpace(c.Provider) == platform) return true;
  }
  return false;
}

PlatformMarks EnabledPlatforms(const config::Config& cfg, const std::vector<std::string>& requested) {
  PlatformMarks marks;
  if (requested.empty()) {
    for (std::string_view p : {bot::kQQ, bot::kFeishu, bot::kWeixin}) marks.enabled[std::string(p)] = PlatformConfigured(cfg, p);
    return marks;
  }
  for (const std::string& raw : requested) {
    const std::string name = Trimmed(raw);
    if (IsPlatform(name)) {
      marks.enabled[name] = PlatformConfigured(cfg, name);
    } else if (ToLowerASCII(name) == "lark") {
      marks.enabled[std::string(bot::kFeishu)] = PlatformConfigured(cfg, bot::kFeishu);
    } else if (!name.empty()) {
      marks.warnings.push_back(name);
    }
  }
  return marks;
}

bool HasEnabledPlatform(const std::map<std::string, bool>& enabled) {
  for (const auto& [p, on] : enabled) {
    if (on) return true;
  }
  return false;
}

size_t AllowlistUserCount(const config::BotAllowlist& a) {
  return a.QQUsers.size() + a.FeishuUsers.size() + a.WeixinUsers.size();
}

std::string feishuDomainKey(std::string_view domain) {
  return ToLowerASCII(TrimSpace(domain)) == "lark" ? "lark" : "feishu";
}

std::string normalizeToolApprovalMode(std::string_view text) {
  const std::string word = ToLowerASCII(TrimSpace(text));
  if (word == "ask" || word == "auto") return word;
  if (word == "yolo" || word == "full" || word == "full-access" || word == "bypass") return "yolo";
  return "";
}

std::string ConnectionRuntimeID(const config::BotConnectionConfig& c) {
  if (!TrimSpace(c.ID).empty()) return Trimmed(c.ID);
  if (TrimSpace(c.Provider).empty()) return "";
  std::string id = Trimmed(c.Provider);
  if (!TrimSpace(c.Domain).empty()) id += "-" + Trimmed(c.Domain);
  return id;
}

std::string ModelName(const config::Config& cfg, std::string_view override_model) {
  if (!TrimSpace(override_model).empty()) return Trimmed(override_model);
  if (!TrimSpace(cfg.Bot.Model).empty()) return Trimmed(cfg.Bot.Model);
  return Trimmed(cfg.DefaultModel);
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

std::optional<ChannelMap> ChannelConfigs(const std::vector<config::BotConnectionConfig>& connections,
                                         bool include_model, bool include_workspace_root) {
  if (connections.empty()) return std::nullopt;
  ChannelMap out;
  for (const config::BotConnectionConfig& c : connections) {
    const std::string platform = Trimmed(c.Provider);
    if (!c.Enabled || !IsPlatform(platform)) continue;
    bot::ChannelConfig entry = out.contains(platform) ? out[platform] : bot::ChannelConfig{};
    if (include_model) entry.Model = Trimmed(c.Model);
    if (include_workspace_root) entry.WorkspaceRoot = Trimmed(c.WorkspaceRoot);
    if (!c.ToolApprovalMode.empty()) entry.ToolApprovalMode = normalizeToolApprovalMode(c.ToolApprovalMode);
    if (!entry.Model.empty() || !entry.WorkspaceRoot.empty() || !entry.ToolApprovalMode.empty()) out[platform] = entry;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ChannelMap> ConnectionChannelConfigs(const std::vector<config::BotConnectionConfig>& connections,
                                                   bool include_model, bool include_workspace_root) {
  if (connections.empty()) return std::nullopt;
  ChannelMap out;
  for (const config::BotConnectionConfig& c : connections) {
    const std::string id = ConnectionRuntimeID(c);
    if (!c.Enabled || id.empty()) continue;
    bot::ChannelConfig entry;
    if (include_model) entry.Model = Trimmed(c.Model);
    if (include_workspace_root) entry.WorkspaceRoot = Trimmed(c.WorkspaceRoot);
    entry.ToolApprovalMode = normalizeToolApprovalMode(c.ToolApprovalMode);
    if (!entry.Model.empty() || !entry.WorkspaceRoot.empty() || !entry.ToolApprovalMode.empty()) out[id] = entry;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<bot::AdapterBinding> AdapterBindings(const config::Config& cfg, const std::map<std::string, bool>& enabled,
                                                 const std::optional<std::set<std::string>>& feishu_domains) {
  auto on = [&](const std::string& p) {
    auto it = enabled.find(p);
    return it != enabled.end() && it->second;
  };
  std::vector<bot::AdapterBinding> out;
  std::set<std::string> served;
  for (const config::BotConnectionConfig& c : cfg.Bot.Connections) {
    const std::string provider = Trimmed(c.Provider);
    if (!c.Enabled || !on(provider)) continue;
    const std::string id = ConnectionRuntimeID(c);
    if (provider == bot::kQQ) {
      config::QQBotConfig settings = cfg.Bot.QQ;
      settings.AppID = firstNonEmptyString({TrimSpace(c.Credential.AppID), cfg.Bot.QQ.AppID});
      settings.AppSecretEnv = firstNonEmptyString({TrimSpace(c.Credential.AppSecretEnv), cfg.Bot.QQ.AppSecretEnv});
      out.push_back({id, Trimmed(c.Domain), std::string(bot::kQQ), QQAdapter(cfg, settings)});
      served.insert(provider);
    }
    if (provider == bot::kFeishu) {
      config::FeishuBotConfig settings = cfg.Bot.Feishu;
      settings.Domain = firstNonEmptyString({TrimSpace(c.Domain), cfg.Bot.Feishu.Domain});
      if (feishu_domains && !feishu_domains->contains(feishuDomainKey(settings.Domain))) continue;
      settings.AppID = firstNonEmptyString({TrimSpace(c.Credential.AppID), cfg.Bot.Feishu.AppID});
      settings.AppSecretEnv = firstNonEmptyString({TrimSpace(c.Credential.AppSecretEnv), cfg.Bot.Feishu.AppSecretEnv});
      out.push_back({id, settings.Domain, std::string(bot::kFeishu), FeishuAdapter(cfg, settings)});
      served.insert(provider);
    }
    if (provider == bot::kWeixin) {
      config::WeixinBotConfig settings = cfg.Bot.Weixin;
      settings.AccountID = firstNonEmptyString({TrimSpace(c.Credential.AccountID), cfg.Bot.Weixin.AccountID});
      settings.TokenEnv = firstNonEmptyString({TrimSpace(c.Credential.TokenEnv), cfg.Bot.Weixin.TokenEnv});
      out.push_back({id, Trimmed(c.Domain), std::string(bot::kWeixin), WeixinAdapter(cfg, settings)});
      served.insert(provider);
    }
  }
  if (on(std::string(bot::kQQ)) && !served.contains(std::string(bot::kQQ))) {
    out.push_back({"qq", "", std::string(bot::kQQ), QQAdapter(cfg, cfg.Bot.QQ)});
  }
  if (on(std::string(bot::kFeishu)) && !served.contains(std::string(bot::kFeishu)) &&
      (!feishu_domains || feishu_domains->contains(feishuDomainKey(cfg.Bot.Feishu.Domain)))) {
    out.push_back({"feishu", cfg.Bot.Feishu.Domain, std::string(bot::kFeishu), FeishuAdapter(cfg, cfg.Bot.Feishu)});
  }
  if (on(std::string(bot::kWeixin)) && !served.contains(std::string(bot::kWeixin))) {
    out.push_back({"weixin", "weixin", std::string(bot::kWeixin), WeixinAdapter(cfg, cfg.Bot.Weixin)});
  }
  return out;
}

bot::AllowlistConfig AllowlistFromConfig(const config::BotAllowlist& a) {
  bot::AllowlistConfig out;
  out.Enabled = a.Enabled;
  out.AllowAll = a.AllowAll;
  out.Users = {{"qq", a.QQUsers}, {"feishu", a.FeishuUsers}, {"weixin", a.WeixinUsers}};
  out.Groups = {{"qq", a.QQGroups}, {"feishu", a.FeishuGroups}, {"weixin", a.WeixinGroups}};
  return out;
}

}  // namespace vusk::botruntime
