// Bot connection views and the two stored edits of one connection.
#include "desktop/bots/bot_connection_app.h"

#include <chrono>

#include "desktop/bots/bot_runtime_app.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/bot/weixin/accounts.h"
#include "internal/config/stored_env.h"

namespace vusk::desktop {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Str(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return "";
  return v[key].get<std::string>();
}

// The mapping's own root when it has one, else its connection's.
std::string EffectiveRoot(std::string_view mapping_root, std::string_view connection_root) {
  return Trim(mapping_root).empty() ? std::string(connection_root) : std::string(mapping_root);
}

}  // namespace

std::string botNowText() { return FormatRFC3339Fixed(std::chrono::system_clock::now(), 0); }

std::string normalizeBotConnectionToolApprovalMode(std::string_view mode) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "ask" || m == "auto") return m;
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return "yolo";
  return "";
}

std::string botMappingScope(std::string_view scope, std::string_view root) {
  return TrimSpace(scope) == "project" || !TrimSpace(root).empty() ? "project" : "global";
}

std::string botMappingWorkspaceRoot(std::string_view scope, std::string_view root) {
  return botMappingScope(scope, root) == "project" ? Trim(root) : "";
}

std::vector<BotConnectionSessionMappingView> botSessionMappingViews(
    const std::vector<config::BotConnectionSessionMapping>& mappings, std::string_view connection_root) {
  std::vector<BotConnectionSessionMappingView> out;
  for (const config::BotConnectionSessionMapping& m : mappings) {
    const std::string root = EffectiveRoot(m.WorkspaceRoot, connection_root);
    const std::string scope = botMappingScope(m.Scope, root);
    out.push_back({m.RemoteID, m.SessionID, m.SessionSource, m.ChatType, m.UserID, m.ThreadID, scope,
                   botMappingWorkspaceRoot(scope, root), m.UpdatedAt});
  }
  return out;
}

std::optional<std::vector<config::BotConnectionSessionMapping>> botSessionMappingConfigs(
    const std::optional<std::vector<BotConnectionSessionMappingView>>& views, std::string_view connection_root) {
  if (!views) return std::nullopt;
  std::vector<config::BotConnectionSessionMapping> out;
  for (const BotConnectionSessionMappingView& v : *views) {
    const std::string root = Trim(EffectiveRoot(v.workspaceRoot, connection_root));
    const std::string scope = botMappingScope(v.scope, root);
    out.push_back({Trim(v.remoteId), Trim(v.sessionId), Trim(v.sessionSource), Trim(v.chatType), Trim(v.userId),
                   Trim(v.threadId), scope, botMappingWorkspaceRoot(scope, root), Trim(v.updatedAt)});
  }
  return out;
}

bool envIsSet(std::string_view name) {
  const std::string key = Trim(name);
  if (key.empty()) return false;
  const std::optional<std::string> v = config::envValue(key);
  return v && !TrimSpace(*v).empty();
}

bool botCredentialSecretSet(const config::BotConnectionConfig& c) {
  if (!Trim(c.Credential.AppSecretEnv).empty()) return envIsSet(c.Credential.AppSecretEnv);
  if (envIsSet(c.Credential.TokenEnv)) return true;
  if (c.Provider == "weixin") return bot::weixin::HasSavedAccount(c.Credential.AccountID);
  return false;
}

BotConnectionView botConnectionView(const config::BotConnectionConfig& c) {
  BotConnectionView v{c.ID, c.Provider, c.Domain, c.Label, c.Enabled, c.Status, c.Model,
                      normalizeBotConnectionToolApprovalMode(c.ToolApprovalMode), c.WorkspaceRoot};
  v.credential = {c.Credential.AppID, c.Credential.AppSecretEnv, c.Credential.AccountID, c.Credential.TokenEnv,
                  botCredentialSecretSet(c)};
  v.sessionMappings = botSessionMappingViews(c.SessionMappings, c.WorkspaceRoot);
  v.lastError = c.LastError;
  v.createdAt = c.CreatedAt;
  v.updatedAt = c.UpdatedAt;
  return v;
}

std::vector<BotConnectionView> botConnectionViews(const std::vector<config::BotConnectionConfig>& connections) {
  std::vector<BotConnectionView> out;
  for (const config::BotConnectionConfig& c : connections) out.push_back(botConnectionView(c));
  return out;
}

config::BotConnectionConfig botConnectionConfig(const BotConnectionView& v) {
  config::BotConnectionConfig c;
  c.ID = Trim(v.id);
  c.Provider = Trim(v.provider);
  c.Domain = Trim(v.domain);
  c.Label = Trim(v.label);
  c.Enabled = v.enabled;
  c.Status = Trim(v.status);
  c.Model = Trim(v.model);
  c.ToolApprovalMode = normalizeBotConnectionToolApprovalMode(v.toolApprovalMode);
  c.WorkspaceRoot = Trim(v.workspaceRoot);
  c.Credential = {Trim(v.credential.appId), Trim(v.credential.appSecretEnv), Trim(v.credential.accountId),
                  Trim(v.credential.tokenEnv)};
  c.SessionMappings = botSessionMappingConfigs(v.sessionMappings, c.WorkspaceRoot).value_or(
      std::vector<config::BotConnectionSessionMapping>{});
  c.LastError = Trim(v.lastError);
  c.CreatedAt = Trim(v.createdAt);
  c.UpdatedAt = Trim(v.updatedAt);
  return c;
}

std::optional<std::vector<config::BotConnectionConfig>> botConnectionConfigs(
    const std::optional<std::vector<BotConnectionView>>& views) {
  if (!views) return std::nullopt;
  std::vector<config::BotConnectionConfig> out;
  for (const BotConnectionView& v : *views) {
    if (TrimSpace(v.id).empty() || TrimSpace(v.provider).empty()) continue;
    out.push_back(botConnectionConfig(v));
  }
  return out;
}

std::string connectionID(std::string_view provider, std::string_view domain) {
  std::string id = ToLowerASCII(std::string(provider) + "-" + std::string(domain));
  const size_t first = id.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return id.substr(first, id.find_last_not_of('-') - first + 1);
}

json::Value toJSON(const BotConnectionView& v) {
  json::Value mappings = json::Value::array();
  for (const BotConnectionSessionMappingView& m : v.sessionMappings) {
    mappings.push_back({{"remoteId", m.remoteId},
                        {"sessionId", m.sessionId},
                        {"sessionSource", m.sessionSource},
                        {"chatType", m.chatType},
                        {"userId", m.userId},
                        {"threadId", m.threadId},
                        {"scope", m.scope},
                        {"workspaceRoot", m.workspaceRoot},
                        {"updatedAt", m.updatedAt}});
  }
  return {{"id", v.id},
          {"provider", v.provider},
          {"domain", v.domain},
          {"label", v.label},
          {"enabled", v.enabled},
          {"status", v.status},
          {"model", v.model},
          {"toolApprovalMode", v.toolApprovalMode},
          {"workspaceRoot", v.workspaceRoot},
          {"credential",
           {{"appId", v.credential.appId},
            {"appSecretEnv", v.credential.appSecretEnv},
            {"accountId", v.credential.accountId},
            {"tokenEnv", v.credential.tokenEnv},
            {"secretSet", v.credential.secretSet}}},
          {"sessionMappings", mappings},
          {"lastError", v.lastError},
          {"createdAt", v.createdAt},
          {"updatedAt", v.updatedAt}};
}

BotConnectionView botConnectionViewFromJSON(const json::Value& v) {
  BotConnectionView out{Str(v, "id"), Str(v, "provider"), Str(v, "domain"), Str(v, "label")};
  out.enabled = v.is_object() && v.contains("enabled") && v["enabled"].is_boolean() && v["enabled"].get<bool>();
  out.status = Str(v, "status");
  out.model = Str(v, "model");
  out.toolApprovalMode = Str(v, "toolApprovalMode");
  out.workspaceRoot = Str(v, "workspaceRoot");
  if (v.is_object() && v.contains("credential")) {
    const json::Value& c = v["credential"];
    out.credential = {Str(c, "appId"), Str(c, "appSecretEnv"), Str(c, "accountId"), Str(c, "tokenEnv"), false};
  }
  if (v.is_object() && v.contains("sessionMappings") && v["sessionMappings"].is_array()) {
    for (const json::Value& m : v["sessionMappings"]) {
      out.sessionMappings.push_back({Str(m, "remoteId"), Str(m, "sessionId"), Str(m, "sessionSource"), Str(m, "chatType"),
                                     Str(m, "userId"), Str(m, "threadId"), Str(m, "scope"), Str(m, "workspaceRoot"),
                                     Str(m, "updatedAt")});
    }
  }
  out.lastError = Str(v, "lastError");
  out.createdAt = Str(v, "createdAt");
  out.updatedAt = Str(v, "updatedAt");
  return out;
}

// ---- The two stored edits ---------------------------------------------------------------------

std::pair<BotConnectionView, Status> DesktopBots::upsertBotConnection(
    const std::function<Status(config::Config*)>& mutation, config::BotConnectionConfig record) {
  const std::string now = botNowText();
  if (record.CreatedAt.empty()) record.CreatedAt = now;
  record.UpdatedAt = now;
  if (record.Status.empty()) record.Status = "connected";
  if (record.ID.empty()) record.ID = connectionID(record.Provider, record.Domain);
  Status st = applyConfigOnly([&](config::Config* cfg) -> Status {
    if (mutation) VUSK_TRY(mutation(cfg));
    for (config::BotConnectionConfig& c : cfg->Bot.Connections) {
      if (c.ID != record.ID) continue;
      record.CreatedAt = firstNonEmptyBot({c.CreatedAt, record.CreatedAt});
      // A reinstall starts the connection afresh: model, mode, folder and mappings go.
      c = record;
      return Ok();
    }
    cfg->Bot.Connections.push_back(record);
    return Ok();
  });
  return {botConnectionView(record), st};
}

Status DesktopBots::rememberBotConnectionRemote(const std::string& id_in, const std::string& remote_in) {
  const std::string id = Trim(id_in), remote = Trim(remote_in);
  if (id.empty() || remote.empty()) return Ok();
  const std::string now = botNowText();
  return applyConfigOnly([&](config::Config* cfg) -> Status {
    for (config::BotConnectionConfig& c : cfg->Bot.Connections) {
      if (c.ID != id) continue;
      for (config::BotConnectionSessionMapping& m : c.SessionMappings) {
        if (m.RemoteID != remote) continue;
        const std::string root = EffectiveRoot(m.WorkspaceRoot, c.WorkspaceRoot);
        m.Scope = botMappingScope(m.Scope, root);
        m.WorkspaceRoot = botMappingWorkspaceRoot(m.Scope, root);
        m.UpdatedAt = now;
        c.UpdatedAt = now;
        return Ok();
      }
      config::BotConnectionSessionMapping m;
      m.RemoteID = remote;
      m.Scope = botMappingScope("", c.WorkspaceRoot);
      m.WorkspaceRoot = botMappingWorkspaceRoot(m.Scope, c.WorkspaceRoot);
      m.UpdatedAt = now;
      c.SessionMappings.push_back(std::move(m));
      c.UpdatedAt = now;
      return Ok();
    }
    return Ok();
  });
}

}  // namespace vusk::desktop
