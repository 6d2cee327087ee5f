#include "internal/botgateway/botgateway.h"

#include "internal/base/strings.h"

namespace vusk::botgateway {
namespace {

// "qq", "feishu" or "weixin" for a platform word ("lark" in any case is Feishu), else "".
std::string PlatformOf(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed == kQQ || trimmed == kFeishu || trimmed == kWeixin) return std::string(trimmed);
  if (ToLowerASCII(trimmed) == "lark") return std::string(kFeishu);
  return "";
}

ChannelConfig FromConnection(const config::BotConnectionConfig& c, bool use_model,
                             bool use_workspace) {
  ChannelConfig ch;
  ch.Platform = PlatformOf(c.Provider);
  ch.ConnectionID = std::string(TrimSpace(c.ID));
  ch.Domain = std::string(TrimSpace(c.Domain));
  ch.ToolApprovalMode = std::string(TrimSpace(c.ToolApprovalMode));
  if (use_model) ch.Model = std::string(TrimSpace(c.Model));
  if (use_workspace) ch.WorkspaceRoot = std::string(TrimSpace(c.WorkspaceRoot));
  return ch;
}

Status Unavailable() { return Error::New(std::string(kUnavailable)); }

}  // namespace

Services& DefaultServices() {
  static Services services = [] {
    Services s;
    s.AdapterBindings = [](const config::Config&, const std::map<std::string, bool>&,
                           const std::optional<std::set<std::string>>&) { return AdapterList{}; };
    s.NewGateway = [](AdapterList, const GatewayConfig&) -> Result<std::unique_ptr<Gateway>> {
      return Unavailable().error();
    };
    s.RememberInbound = [](const InboundMessage&) { return Unavailable(); };
    s.RememberInboundSessionWorkspace = [](const std::string&, const std::string&,
                                           const InboundMessage&) { return Unavailable(); };
    s.HasSavedAccount = [](const std::string&) { return false; };
    s.StartLogin = [](const Context&) -> Result<LoginSession> { return Unavailable().error(); };
    s.PollLogin = [](const Context&, LoginSession*) -> Result<PollOutcome> {
      return Unavailable().error();
    };
    return s;
  }();
  return services;
}

bool PlatformConfigured(const config::Config& cfg, std::string_view platform) {
  const config::BotConfig& bot = cfg.Bot;
  if (platform == kQQ && bot.QQ.Enabled) return true;
  if (platform == kFeishu && bot.Feishu.Enabled) return true;
  if (platform == kWeixin && bot.Weixin.Enabled) return true;
  for (const config::BotConnectionConfig& c : bot.Connections) {
    if (c.Enabled && PlatformOf(c.Provider) == platform) return true;
  }
  return false;
}

PlatformMarks EnabledPlatforms(const config::Config& cfg, const std::vector<std::string>& names) {
  PlatformMarks marks;
  if (names.empty()) {
    for (std::string_view p : {kQQ, kFeishu, kWeixin})
      marks.Enabled[std::string(p)] = PlatformConfigured(cfg, p);
    return marks;
  }
  for (const std::string& raw : names) {
    const std::string platform = PlatformOf(raw);
    if (!platform.empty()) {
      marks.Enabled[platform] = PlatformConfigured(cfg, platform);
    } else if (!TrimSpace(raw).empty()) {
      marks.Unknown.emplace_back(TrimSpace(raw));
    }
  }
  return marks;
}

std::map<std::string, ChannelConfig> ChannelConfigs(const config::Config& cfg, bool use_model,
                                                    bool use_workspace) {
  std::map<std::string, ChannelConfig> out;
  for (const config::BotConnectionConfig& c : cfg.Bot.Connections) {
    if (!c.Enabled) continue;
    ChannelConfig ch = FromConnection(c, use_model, use_workspace);
    if (!ch.Platform.empty()) out.emplace(ch.Platform, std::move(ch));  // the first one wins
  }
  return out;
}

std::map<std::string, ChannelConfig> ConnectionChannelConfigs(const config::Config& cfg,
                                                              bool use_model, bool use_workspace) {
  std::map<std::string, ChannelConfig> out;
  for (const config::BotConnectionConfig& c : cfg.Bot.Connections) {
    if (!c.Enabled) continue;
    ChannelConfig ch = FromConnection(c, use_model, use_workspace);
    std::string key = ch.ConnectionID.empty() ? std::string(TrimSpace(c.Provider)) : ch.ConnectionID;
    if (!key.empty()) out.emplace(std::move(key), std::move(ch));
  }
  return out;
}

std::string ModelName(const config::Config& cfg, std::string_view model_flag) {
  for (std::string_view candidate : {model_flag, std::string_view(cfg.Bot.Model),
                                     std::string_view(cfg.DefaultModel)}) {
    if (!TrimSpace(candidate).empty()) return std::string(TrimSpace(candidate));
  }
  return "";
}

}  // namespace vusk::botgateway
