/*
 * Builds the built-in settings record and answers basic questions about it. Default() fills a
 * fresh Config, using a local helper for its two provider entries; lookups then walk that ordered
 * provider list. The host helpers feed one another: a base address is reduced to a lower-case
 * host, and that host decides the provider kind. The ToJSON overloads nest, so a resolution writes
 * its sources through the simpler one.
 */
#include "internal/config/config.h"

#include "internal/config/pricing.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// Models stays empty, so ModelList() falls back to the single Model. Only the name of the key's
// environment variable is set here, not a key.
ProviderEntry BuiltinDeepSeekEntry(std::string name, std::string model, provider::Pricing price) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = std::string(kDeepSeekAPIBaseURL);
  e.Model = std::move(model);
  e.APIKeyEnv = "DEEPSEEK_API_KEY";
  e.BalanceURL = std::string(kDeepSeekAPIBaseURL) + "/user/balance";
  e.ContextWindow = 1000000;
  e.Price = std::move(price);
  return e;
}

}  // namespace

Config Default() {
  Config c;
  c.ConfigVersion = 3;
  c.DefaultModel = "deepseek-flash";
  c.CredentialsStore = "auto";

  c.UI.Theme = "auto";

  c.Desktop.LayoutStyle = "workbench";
  c.Desktop.PrimaryLegalSource = "pkulaw";

  c.Notifications.Enabled = false;
  c.Notifications.TurnDone = true;
  c.Notifications.ApprovalRequest = true;
  c.Notifications.AskRequest = true;

  c.Agent.SystemPrompt = BuiltinSystemPrompt();
  c.Agent.AutoPlan = "off";
  c.Agent.SoftCompactRatio = 0.5;
  c.Agent.CompactRatio = 0.8;
  c.Agent.CompactForceRatio = 0.9;

  // DefaultModel above names this entry by its Name, "deepseek-flash", not by its model id
  // "deepseek-v4-flash"; rename both together.
  c.Providers.push_back(
      BuiltinDeepSeekEntry("deepseek-flash", "deepseek-v4-flash", deepSeekV4FlashPrice()));
  c.Providers.push_back(
      BuiltinDeepSeekEntry("deepseek-pro", "deepseek-v4-pro", deepSeekV4ProPrice()));

  c.Permissions.Mode = "ask";

  c.Sandbox.Bash = "enforce";
  c.Sandbox.Network = true;

  c.Network.ProxyMode = "auto";

  c.LSP.Enabled = true;

  c.Bot.ToolApprovalMode = "ask";
  c.Bot.MaxSteps = 25;
  c.Bot.DebounceMs = 1500;
  c.Bot.Allowlist.Enabled = true;
  c.Bot.QQ.AppSecretEnv = "QQ_BOT_APP_SECRET";
  c.Bot.Feishu.Domain = "feishu";
  c.Bot.Feishu.AppSecretEnv = "FEISHU_BOT_APP_SECRET";
  c.Bot.Feishu.VerificationTokenEnv = "FEISHU_BOT_VERIFICATION_TOKEN";
  c.Bot.Feishu.EncryptKeyEnv = "FEISHU_BOT_ENCRYPT_KEY";
  c.Bot.Feishu.Mode = "webhook";
  c.Bot.Feishu.WebhookPort = 8080;
  c.Bot.Feishu.RequireMention = true;
  c.Bot.Weixin.AccountID = "default";
  c.Bot.Weixin.TokenEnv = "WEIXIN_BOT_TOKEN";
  c.Bot.Weixin.APIBase = std::string(kWeixinILinkBaseURL);
  return c;
}

// The pointer refers into the Providers vector, so adding or removing entries can leave it
// dangling.
ProviderEntry* Config::Provider(std::string_view name) {
  for (ProviderEntry& e : Providers) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

const ProviderEntry* Config::Provider(std::string_view name) const {
  // The cast is sound only while the non-const overload does not modify the record.
  return const_cast<Config*>(this)->Provider(name);
}

StringList ProviderEntry::ModelList() const {
  // The two fields are not merged: Models {a, b} with Model c gives {a, b}.
  if (!Models.empty()) return Models;
  if (!Model.empty()) return {Model};
  return {};
}

std::string officialProviderHost(std::string_view base_url) {
  std::optional<std::string> host = ParseURLHost(TrimSpace(base_url));
  return host ? ToLower(*host) : std::string();
}

std::string officialProviderKind(const ProviderEntry* entry) {
  if (entry == nullptr) return {};
  std::string host = officialProviderHost(entry->BaseURL);
  return !host.empty() && host == kDeepSeekAPIHost ? "deepseek" : "";
}

bool isOpenAIProviderKind(const ProviderEntry* entry) {
  return entry != nullptr && EqualFold(TrimSpace(entry->Kind), "openai");
}

json::Value ToJSON(const CredentialSource& source) {
  json::Value v = json::Value::object();
  v["kind"] = source.Kind;
  if (!source.Path.empty()) v["path"] = source.Path;
  if (!source.Label.empty()) v["label"] = source.Label;
  return v;
}

json::Value ToJSON(const CredentialResolution& resolution) {
  json::Value v = json::Value::object();
  v["name"] = resolution.Name;
  v["set"] = resolution.Set;
  // Written even when nothing was found; an empty source then becomes {"kind": ""}.
  v["source"] = ToJSON(resolution.Source);
  if (!resolution.Shadowed.empty()) {
    json::Value list = json::Value::array();
    for (const CredentialSource& s : resolution.Shadowed) list.push_back(ToJSON(s));
    v["shadowed"] = std::move(list);
  }
  return v;
}

}  // namespace vusk::config
