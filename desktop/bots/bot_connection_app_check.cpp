// Checking a saved bot connection: the diagnosis reads only the stored configuration and the
// credentials store; the test sends one fixed message. A failure worth filing carries a ready
// crash-report payload whose every free text is scrubbed.
#include <chrono>

#include "desktop/bots/bot_runtime_app.h"
#include "desktop/core/crash_scrub.h"
#include "internal/base/strings.h"
#include "internal/bot/feishu/adapter.h"
#include "internal/bot/weixin/adapter.h"

namespace vusk::desktop {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }
std::string Flag(bool b) { return b ? "true" : "false"; }

const config::BotConnectionConfig* FindConnection(const config::Config& cfg, std::string_view id) {
  for (const config::BotConnectionConfig& c : cfg.Bot.Connections) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

BotConnectionDiagnostic Finding(const config::BotConnectionConfig* c, std::string_view id, std::string_view code) {
  struct Row {
    std::string_view code, status, phase, message;
    bool report;
  };
  static constexpr Row kRows[] = {
      {"connection_missing", "missing", "config", "未找到连接。", true},
      {"connection_disabled", "disabled", "config", "连接已保存但未启用。", false},
      {"config_ok", "ok", "config", "连接配置已保存。", false},
      {"test_send_unsupported", "warning", "send",
       "当前渠道暂不支持桌面端主动发送测试消息，可使用诊断检查基础配置。", false},
      {"test_target_missing", "warning", "send", "请输入测试会话 ID 后再发送测试消息。", false},
  };
  for (const Row& r : kRows) {
    if (r.code == code) return botConnectionDiagnostic(c, id, r.status, r.phase, r.code, r.message, r.report);
  }
  return botConnectionDiagnostic(c, id, "error", "config", code, "", true);
}

}  // namespace

json::Value toJSON(const BotConnectionDiagnostic& d) {
  return {{"id", d.id},           {"label", d.label},
          {"status", d.status},   {"message", d.message},
          {"messageId", d.messageId}, {"phase", d.phase},
          {"code", d.code},       {"reportKind", d.reportKind},
          {"reportDetail", d.reportDetail}, {"occurredAt", d.occurredAt}};
}

std::string safeBotReportSegment(std::string_view text) {
  const std::string lower = ToLowerASCII(TrimSpace(text));
  std::string out;
  for (unsigned char ch : lower) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else if (!out.empty() && out.back() != '.' && (ch < 0x80 || (ch & 0xC0) == 0xC0)) {
      // One dot per character: a UTF-8 character's continuation bytes add none.
      out.push_back('.');
    }
  }
  const size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return "unknown";
  return out.substr(first, out.find_last_not_of('.') - first + 1);
}

std::string safeBotReportValue(std::string_view text) { return safeBotReportSegment(text).substr(0, 80); }

std::string botConnectionReportLabel(std::string_view provider, std::string_view domain, std::string_view phase) {
  std::string label = "bot." + safeBotReportSegment(provider) + "." + safeBotReportSegment(domain) + "." +
                      safeBotReportSegment(phase);
  const size_t first = label.find_first_not_of('.');
  if (first == std::string::npos) return "";
  return label.substr(first, label.find_last_not_of('.') - first + 1);
}

std::string botConnectionReportSummary(std::string_view code_in, std::string_view message) {
  const std::string code = Trim(code_in);
  const std::string scrubbed = Trim(ScrubSensitiveText(message));
  if (code == "secret_missing") return "required bot credential is not available";
  if (code == "test_send_failed") return "bot test message failed: " + scrubbed;
  if (code == "config_load_failed") return "desktop bot config could not be loaded: " + scrubbed;
  if (code == "connection_missing") return "bot connection record was not found";
  if (code == "connection_not_connected") return "bot connection is not connected: " + scrubbed;
  return scrubbed.empty() ? code : scrubbed;
}

std::string botConnectionReportDetail(const config::BotConnectionConfig* c, std::string_view id, std::string_view status,
                                      std::string_view phase, std::string_view code, std::string_view message,
                                      std::string_view occurred_at) {
  const std::string summary = botConnectionReportSummary(code, message);
  const std::string provider = c ? c->Provider : "";
  const std::string domain = c ? c->Domain : "";
  const std::vector<std::string> lines = {
      "Bot connection diagnostic",
      "",
      "connection_id: " + safeBotReportValue(id),
      "provider: " + safeBotReportValue(provider),
      "domain: " + safeBotReportValue(domain),
      "status: " + safeBotReportValue(status),
      "phase: " + safeBotReportValue(phase),
      "code: " + safeBotReportValue(code),
      "enabled: " + Flag(c && c->Enabled),
      "configured_status: " + safeBotReportValue(c ? c->Status : ""),
      "app_id_set: " + Flag(c && !TrimSpace(c->Credential.AppID).empty()),
      "app_secret_env_configured: " + Flag(c && !TrimSpace(c->Credential.AppSecretEnv).empty()),
      "token_env_configured: " + Flag(c && !TrimSpace(c->Credential.TokenEnv).empty()),
      "secret_available: " + Flag(c && botCredentialSecretSet(*c)),
      "workspace_scope: " + std::string(c && !TrimSpace(c->WorkspaceRoot).empty() ? "project" : "global"),
      "session_mappings: " + std::to_string(c ? c->SessionMappings.size() : 0),
      "",
      "summary: " + summary,
  };
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  json::Value payload = {{"schemaVersion", 2},
                         {"kind", "bot"},
                         {"source", "bot.runtime"},
                         {"label", botConnectionReportLabel(provider, domain, phase)},
                         {"message", text},
                         {"errorType", "BotConnectionDiagnostic"},
                         {"errorMessage", summary},
                         {"stack", ""},
                         {"componentStack", ""},
                         {"topFrame", "bot." + safeBotReportSegment(phase)},
                         {"buildCommit", ""},
                         {"channel", ""},
                         {"language", ""},
                         {"view", ""},
                         {"breadcrumbs", nullptr},
                         {"occurredAt", std::string(occurred_at)}};
  Result<std::string> encoded = json::Write(payload);
  return encoded.ok() ? *encoded : "";
}

BotConnectionDiagnostic botConnectionDiagnostic(const config::BotConnectionConfig* c, std::string_view id,
                                                std::string_view status, std::string_view phase, std::string_view code,
                                                std::string_view message, bool report) {
  BotConnectionDiagnostic d;
  d.id = c && !TrimSpace(c->ID).empty() ? Trim(c->ID) : Trim(id);
  d.label = c ? Trim(c->Label) : "";
  d.status = Trim(status);
  d.message = Trim(message);
  d.phase = Trim(phase);
  d.code = Trim(code);
  d.occurredAt = botNowText();
  if (report) {
    d.reportDetail = botConnectionReportDetail(c, d.id, d.status, d.phase, d.code, d.message, d.occurredAt);
    d.reportKind = d.reportDetail.empty() ? "" : "bot";
  }
  return d;
}

std::string firstSessionRemoteID(const std::vector<config::BotConnectionSessionMapping>& mappings) {
  for (const config::BotConnectionSessionMapping& m : mappings) {
    if (!TrimSpace(m.RemoteID).empty()) return Trim(m.RemoteID);
  }
  return "";
}

BotConnectionDiagnostic diagnoseStoredBotConnection(const config::Config& cfg, std::string_view id) {
  const config::BotConnectionConfig* c = FindConnection(cfg, id);
  if (c == nullptr) return Finding(nullptr, id, "connection_missing");
  if (!c->Enabled) return Finding(c, id, "connection_disabled");
  if (c->Status != "connected") {
    const bool has_error = !TrimSpace(c->LastError).empty();
    return botConnectionDiagnostic(c, id, firstNonEmptyBot({c->Status, "pending"}), "install", "connection_not_connected",
                                   has_error ? c->LastError : "连接还未完成。", c->Status == "error" || has_error);
  }
  const config::BotConnectionCredential& cred = c->Credential;
  auto missing = [&](const std::string& message) {
    return botConnectionDiagnostic(c, id, "warning", "credential", "secret_missing", message, true);
  };
  if (!TrimSpace(cred.AppSecretEnv).empty() && !envIsSet(cred.AppSecretEnv)) return missing(Trim(cred.AppSecretEnv) + " 未设置。");
  if (!TrimSpace(cred.TokenEnv).empty() && !botCredentialSecretSet(*c)) {
    return missing(Trim(cred.TokenEnv) + " 未设置，且未找到已保存的登录凭据。");
  }
  if (c->Provider == "weixin" && !botCredentialSecretSet(*c)) return missing("未找到已保存的微信登录凭据。");
  return Finding(c, id, "config_ok");
}

BotConnectionDiagnostic DesktopBots::DiagnoseBotConnection(const std::string& id) {
  Result<config::Config> cfg = loadDesktopBotConfig();
  if (!cfg.ok()) {
    return botConnectionDiagnostic(nullptr, id, "error", "config", "config_load_failed", cfg.error().Text(), true);
  }
  return diagnoseStoredBotConnection(*cfg, id);
}

BotConnectionDiagnostic DesktopBots::TestBotConnection(const std::string& id_in, const std::string& target_in) {
  Result<config::Config> cfg = loadDesktopBotConfig();
  if (!cfg.ok()) {
    return botConnectionDiagnostic(nullptr, id_in, "error", "config", "config_load_failed", cfg.error().Text(), true);
  }
  const std::string id = Trim(id_in);
  const config::BotConnectionConfig* found = FindConnection(*cfg, id);
  if (found == nullptr) return Finding(nullptr, id, "connection_missing");
  const config::BotConnectionConfig c = *found;
  std::string target = Trim(target_in);
  if (target.empty()) target = firstSessionRemoteID(c.SessionMappings);
  if (c.Provider != "feishu" && c.Provider != "weixin") return Finding(&c, id, "test_send_unsupported");
  if (target.empty()) return Finding(&c, id, "test_target_missing");

  auto [ctx, done] = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
  Result<bot::SendResult> sent = Error::New("unsent");
  if (c.Provider == "feishu") {
    config::FeishuBotConfig f = cfg->Bot.Feishu;
    f.Enabled = true;
    f.Domain = firstNonEmptyBot({c.Domain, f.Domain});
    f.AppID = firstNonEmptyBot({c.Credential.AppID, f.AppID});
    f.AppSecretEnv = firstNonEmptyBot({c.Credential.AppSecretEnv, f.AppSecretEnv});
    sent = bot::feishu::SendText(ctx, f, target, std::string(kBotTestMessage));
  } else {
    config::WeixinBotConfig w = cfg->Bot.Weixin;
    w.Enabled = true;
    w.AccountID = firstNonEmptyBot({c.Credential.AccountID, w.AccountID});
    w.TokenEnv = firstNonEmptyBot({c.Credential.TokenEnv, w.TokenEnv});
    sent = bot::weixin::SendText(ctx, w, target, std::string(kBotTestMessage));
  }
  done();
  if (!sent.ok()) return botConnectionDiagnostic(&c, id, "error", "send", "test_send_failed", sent.error().Text(), true);
  (void)rememberBotConnectionRemote(c.ID, target);
  const std::string message_id = Trim(sent->MessageID);
  BotConnectionDiagnostic d = botConnectionDiagnostic(
      &c, id, "ok", "send", "test_send_ok",
      "测试消息已发送。" + (message_id.empty() ? std::string() : " Message ID: " + message_id), false);
  d.messageId = message_id;
  return d;
}

}  // namespace vusk::desktop
