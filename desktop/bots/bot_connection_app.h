// The desktop's bot connections: one Feishu/Lark app or WeChat bot account each, stored as
// [[bot.connections]] in the user config.toml and shown to the settings page as views. This file
// holds the two record shapes the page sees and their conversions, the install's and the
// diagnosis's pure helpers, and the diagnostic record.
//
// Invariant: no record here ever carries a secret; the connections name the variables of the
// credentials store, and `secretSet` is computed from that store, never saved.
//
//   json::Value page = botConnectionViewsJSON(cfg.Bot.Connections);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::desktop {

// ---- Views ---------------------------------------------------------------------------------

struct BotConnectionCredentialView {
  std::string appId, appSecretEnv, accountId, tokenEnv;
  bool secretSet = false;
};

struct BotConnectionSessionMappingView {
  std::string remoteId, sessionId, sessionSource, chatType, userId, threadId, scope, workspaceRoot, updatedAt;
};

struct BotConnectionView {
  std::string id, provider, domain, label;
  bool enabled = false;
  std::string status, model, toolApprovalMode, workspaceRoot;
  BotConnectionCredentialView credential;
  std::vector<BotConnectionSessionMappingView> sessionMappings;
  std::string lastError, createdAt, updatedAt;
};

json::Value toJSON(const BotConnectionView& v);
// A view from the page's JSON; absent or mistyped fields read as empty.
BotConnectionView botConnectionViewFromJSON(const json::Value& v);

std::vector<BotConnectionView> botConnectionViews(const std::vector<config::BotConnectionConfig>& connections);
BotConnectionView botConnectionView(const config::BotConnectionConfig& c);
// Entries whose trimmed id or provider is empty are dropped; absent stays absent.
std::optional<std::vector<config::BotConnectionConfig>> botConnectionConfigs(
    const std::optional<std::vector<BotConnectionView>>& views);
config::BotConnectionConfig botConnectionConfig(const BotConnectionView& v);

// "ask", "auto", "yolo" (also full, bypass, full-access), or empty for anything else.
std::string normalizeBotConnectionToolApprovalMode(std::string_view mode);
std::string botMappingScope(std::string_view scope, std::string_view root);
std::string botMappingWorkspaceRoot(std::string_view scope, std::string_view root);
std::vector<BotConnectionSessionMappingView> botSessionMappingViews(
    const std::vector<config::BotConnectionSessionMapping>& mappings, std::string_view connection_root);
std::optional<std::vector<config::BotConnectionSessionMapping>> botSessionMappingConfigs(
    const std::optional<std::vector<BotConnectionSessionMappingView>>& views, std::string_view connection_root);

// Whether the connection's secret can be read now: its app-secret variable when it names one,
// else its token variable, else (WeChat) a saved login for its account.
bool botCredentialSecretSet(const config::BotConnectionConfig& c);
// A non-blank value under the trimmed name, in the credentials store or the environment.
bool envIsSet(std::string_view name);
// "feishu-lark", "weixin-weixin": provider-domain, lower case, outer hyphens removed.
std::string connectionID(std::string_view provider, std::string_view domain);
// The current time as the connections write it: UTC, whole seconds, "Z".
std::string botNowText();

// ---- Install helpers -----------------------------------------------------------------------

struct BotInstallTarget {
  std::string provider, domain;
};
BotInstallTarget normalizeBotInstallTarget(std::string_view provider, std::string_view domain);
// The verification link with from=sdk, tp=sdk and source set, its query re-encoded in key order.
Result<std::string> feishuRegistrationQRCodeURL(std::string_view verification_link, std::string_view source);
// "lark" when the reply's user_info names the Lark brand (or, without user_info, the domain is
// lark), else "feishu".
std::string feishuInstallDomain(std::string_view domain, const json::Value& reply);
std::string feishuInstallUserID(const json::Value& reply);
std::string weixinInstallStatusMessage(std::string_view status);
std::vector<std::string> appendUniqueBotString(std::vector<std::string> list, std::string_view value);
std::string firstNonEmptyBot(std::initializer_list<std::string_view> texts);
// The reply's value under the first key it holds at all; null when none.
json::Value firstAny(const json::Value& reply, std::initializer_list<const char*> keys);
// Absent or null: ""; a string trimmed; anything else its JSON text.
std::string stringValue(const json::Value& v);
// A number above 0, or a text whose leading integer is above 0; else `fallback`.
int64_t intValue(const json::Value& v, int64_t fallback);
// 24 lower-case hex digits from the secure random source; "install-<unix ns>" when it fails.
std::string randomInstallID();
// Fields as an application/x-www-form-urlencoded body, keys in order.
std::string encodeForm(const std::map<std::string, std::string>& fields);

// ---- Diagnosis -----------------------------------------------------------------------------

inline constexpr std::string_view kBotTestMessage = "VUSK bot 测试消息：连接和发送链路可用。";

struct BotConnectionDiagnostic {
  std::string id, label, status, message, messageId, phase, code, reportKind, reportDetail, occurredAt;
};
json::Value toJSON(const BotConnectionDiagnostic& d);

// The record for one finding; the report payload only when `report`.
BotConnectionDiagnostic botConnectionDiagnostic(const config::BotConnectionConfig* c, std::string_view id,
                                                std::string_view status, std::string_view phase, std::string_view code,
                                                std::string_view message, bool report);
std::string botConnectionReportDetail(const config::BotConnectionConfig* c, std::string_view id, std::string_view status,
                                      std::string_view phase, std::string_view code, std::string_view message,
                                      std::string_view occurred_at);
std::string botConnectionReportSummary(std::string_view code, std::string_view message);
std::string botConnectionReportLabel(std::string_view provider, std::string_view domain, std::string_view phase);
// Lower-case letters, digits, "-" and "_", other runs as one "."; "unknown" when nothing is left.
std::string safeBotReportSegment(std::string_view text);
std::string safeBotReportValue(std::string_view text);
std::string firstSessionRemoteID(const std::vector<config::BotConnectionSessionMapping>& mappings);
// The finding of the stored connection `id` (matched byte for byte), without network traffic.
BotConnectionDiagnostic diagnoseStoredBotConnection(const config::Config& cfg, std::string_view id);

}  // namespace vusk::desktop
