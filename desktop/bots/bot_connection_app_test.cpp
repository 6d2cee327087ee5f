// The bot connections' record shapes and the pure helpers of the install and the diagnosis.
#include <gtest/gtest.h>

#include "desktop/bots/bot_connection_app.h"
#include "internal/config/credentials.h"
#include "internal/config/test_home.h"

namespace vusk::desktop {
namespace {

TEST(BotConnectionViews, ModesScopesAndRoots) {
  struct ModeCase {
    std::string in, want;
  };
  for (const ModeCase& c : std::vector<ModeCase>{{" Full-Access ", "yolo"}, {"deny", ""}, {"ASK", "ask"}, {"auto", "auto"},
                                                  {"bypass", "yolo"}, {"full", "yolo"}, {"", ""}}) {
    EXPECT_EQ(normalizeBotConnectionToolApprovalMode(c.in), c.want) << c.in;
  }
  struct ScopeCase {
    std::string scope, root, want_scope, want_root;
  };
  for (const ScopeCase& c : std::vector<ScopeCase>{{"", "", "global", ""},
                                                    {"", " /w ", "project", "/w"},
                                                    {" project ", "", "project", ""},
                                                    {"global", "/w", "project", "/w"}}) {
    EXPECT_EQ(botMappingScope(c.scope, c.root), c.want_scope) << c.scope << "|" << c.root;
    EXPECT_EQ(botMappingWorkspaceRoot(c.scope, c.root), c.want_root) << c.scope << "|" << c.root;
  }
  // A mapping without root of its own follows its connection's.
  config::BotConnectionConfig conn{.ID = "feishu-feishu", .Provider = "feishu", .ToolApprovalMode = "Full",
                                   .WorkspaceRoot = "/w"};
  conn.SessionMappings = {{.RemoteID = "oc_1"}, {.RemoteID = "oc_2", .Scope = "project"}};
  BotConnectionView v = botConnectionView(conn);
  EXPECT_EQ(v.toolApprovalMode, "yolo");
  ASSERT_EQ(v.sessionMappings.size(), 2u);
  EXPECT_EQ(v.sessionMappings[0].scope, "project");
  EXPECT_EQ(v.sessionMappings[0].workspaceRoot, "/w");
  conn.WorkspaceRoot = "";
  v = botConnectionView(conn);
  EXPECT_EQ(v.sessionMappings[0].scope, "global");
  EXPECT_EQ(v.sessionMappings[0].workspaceRoot, "");
  EXPECT_EQ(v.sessionMappings[1].scope, "project");
  EXPECT_EQ(v.sessionMappings[1].workspaceRoot, "");
  // The page always gets a list, never null.
  EXPECT_EQ(toJSON(botConnectionView({.ID = "x"}))["sessionMappings"], json::Value::array());
  EXPECT_TRUE(botConnectionViews({}).empty());
}

TEST(BotConnectionViews, StoredFormTrimsAndDropsNamelessEntries) {
  EXPECT_FALSE(botConnectionConfigs(std::nullopt));
  std::vector<BotConnectionView> views(4);
  views[0] = {.id = " a ", .provider = " feishu ", .domain = "Lark", .model = " m ", .toolApprovalMode = "deny"};
  views[1] = {.id = "  ", .provider = "feishu"};
  views[2] = {.id = "c", .provider = ""};
  views[3] = {.id = "d", .provider = "weixin", .workspaceRoot = " /w "};
  views[3].sessionMappings = {{.remoteId = " r ", .scope = ""}};
  views[3].credential.secretSet = true;
  std::optional<std::vector<config::BotConnectionConfig>> stored = botConnectionConfigs(views);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].ID, "a");
  EXPECT_EQ((*stored)[0].Provider, "feishu");
  EXPECT_EQ((*stored)[0].Domain, "Lark");  // case kept
  EXPECT_EQ((*stored)[0].Model, "m");
  EXPECT_EQ((*stored)[0].ToolApprovalMode, "");
  EXPECT_EQ((*stored)[1].ID, "d");
  ASSERT_EQ((*stored)[1].SessionMappings.size(), 1u);
  EXPECT_EQ((*stored)[1].SessionMappings[0].RemoteID, "r");
  EXPECT_EQ((*stored)[1].SessionMappings[0].Scope, "project");
  EXPECT_EQ((*stored)[1].SessionMappings[0].WorkspaceRoot, "/w");
  // The page's JSON comes back as the same record; secretSet is never taken from the page.
  json::Value want = toJSON(views[3]);
  want["credential"]["secretSet"] = false;
  EXPECT_EQ(toJSON(botConnectionViewFromJSON(toJSON(views[3]))), want);
}

TEST(BotConnectionViews, SecretAvailabilityReadsTheCredentialsStore) {
  config::testing_support::TestHome home;
  ASSERT_TRUE(config::SetCredential("BOT_TOKEN_SET", "tok").ok());
  ASSERT_TRUE(config::SetCredential("BOT_SECRET_BLANK", "   ").ok());
  struct Case {
    config::BotConnectionCredential cred;
    std::string provider;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           // A named app-secret variable decides alone, whatever the token says.
           {{.AppSecretEnv = "BOT_SECRET_UNSET", .TokenEnv = "BOT_TOKEN_SET"}, "feishu", false},
           {{.AppSecretEnv = "BOT_SECRET_BLANK"}, "feishu", false},
           {{.AppSecretEnv = " BOT_TOKEN_SET "}, "feishu", true},
           {{.TokenEnv = "BOT_TOKEN_SET"}, "weixin", true},
           {{.AccountID = "bot-none", .TokenEnv = "BOT_TOKEN_UNSET"}, "weixin", false},
           {{}, "qq", false},
       }) {
    config::BotConnectionConfig conn{.Provider = c.provider, .Credential = c.cred};
    EXPECT_EQ(botCredentialSecretSet(conn), c.want) << c.cred.AppSecretEnv << "|" << c.cred.TokenEnv;
  }
}

TEST(BotInstallHelpers, TargetsValuesAndLinks) {
  struct Target {
    std::string provider, domain, want_provider, want_domain;
  };
  for (const Target& t : std::vector<Target>{{"qq", "", "feishu", "feishu"},
                                             {"", "LARK", "feishu", "lark"},
                                             {" WeChat ", "", "weixin", "weixin"},
                                             {"lark", "feishu", "feishu", "lark"},
                                             {"feishu", "other", "feishu", "feishu"}}) {
    BotInstallTarget got = normalizeBotInstallTarget(t.provider, t.domain);
    EXPECT_EQ(got.provider + "/" + got.domain, t.want_provider + "/" + t.want_domain) << t.provider << "|" << t.domain;
  }
  struct IntCase {
    json::Value v;
    int64_t want;
  };
  for (const IntCase& c : std::vector<IntCase>{{json::Value(7), 7},
                                               {json::Value("7"), 7},
                                               {json::Value("12s"), 12},
                                               {json::Value(-1), 5},
                                               {json::Value(2.9), 2},
                                               {json::Value("x"), 5},
                                               {json::Value("99999999999999999999"), 5},
                                               {json::Value(), 5}}) {
    EXPECT_EQ(intValue(c.v, 5), c.want) << c.v.dump();
  }
  // expires_in counts only when the reply has no expire_in at all.
  const json::Value both = json::Value::parse(R"({"expire_in":0,"expires_in":600})");
  EXPECT_EQ(intValue(firstAny(both, {"expire_in", "expires_in"}), 300), 300);
  const json::Value only = json::Value::parse(R"({"expires_in":600})");
  EXPECT_EQ(intValue(firstAny(only, {"expire_in", "expires_in"}), 300), 600);

  EXPECT_EQ(stringValue(json::Value()), "");
  EXPECT_EQ(stringValue(json::Value(5)), "5");
  EXPECT_EQ(stringValue(json::Value(" a ")), "a");
  EXPECT_EQ(appendUniqueBotString({" u1 "}, "u1"), (std::vector<std::string>{" u1 "}));
  EXPECT_EQ(appendUniqueBotString({"u1"}, " u2 "), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(appendUniqueBotString({}, "  "), std::vector<std::string>{});
  EXPECT_EQ(firstNonEmptyBot({" ", " b ", "c"}), " b ");
  EXPECT_EQ(connectionID("Feishu", "Lark"), "feishu-lark");
  EXPECT_EQ(connectionID("weixin", ""), "weixin");
  EXPECT_EQ(connectionID("", ""), "");
  EXPECT_EQ(encodeForm({{"b", "x y"}, {"a", "1&2"}}), "a=1%262&b=x+y");
  EXPECT_EQ(randomInstallID().size(), 24u);

  Result<std::string> qr = feishuRegistrationQRCodeURL(
      "https://open.feishu.cn/page/launcher?user_code=UC%201&from=web&tp=x#top", "vusk-desktop");
  ASSERT_TRUE(qr.ok()) << qr.error().Text();
  EXPECT_EQ(*qr, "https://open.feishu.cn/page/launcher?from=sdk&source=vusk-desktop&tp=sdk&user_code=UC+1#top");
  EXPECT_FALSE(feishuRegistrationQRCodeURL("https://open.feishu.cn/?a=%zz", "s").ok());
  EXPECT_FALSE(feishuRegistrationQRCodeURL("not a url", "s").ok());
  EXPECT_FALSE(feishuRegistrationQRCodeURL("file://host/etc/passwd", "s").ok());

  const json::Value lark = json::Value::parse(R"({"user_info":{"tenant_brand":"Lark","union_id":"on_2"}})");
  EXPECT_EQ(feishuInstallDomain("feishu", lark), "lark");
  EXPECT_EQ(feishuInstallDomain("lark", json::Value::parse(R"({"user_info":{}})")), "feishu");
  EXPECT_EQ(feishuInstallDomain(" LARK ", json::Value::object()), "lark");
  EXPECT_EQ(feishuInstallUserID(lark), "on_2");
  EXPECT_EQ(feishuInstallUserID(json::Value::parse(R"({"user_info":"ou_1"})")), "");
  EXPECT_EQ(weixinInstallStatusMessage("scaned"), "已扫码，请在微信里确认。");
  EXPECT_EQ(weixinInstallStatusMessage("scaned_but_redirect"), "已扫码，正在切换微信授权节点。");
  EXPECT_EQ(weixinInstallStatusMessage("wait"), "等待扫码。");
}

TEST(BotDiagnosticReports, SafeSegmentsLabelsAndSummaries) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"Feishu / Lark!", "feishu.lark"},
                                         {"飞书", "unknown"},
                                         {"", "unknown"},
                                         {"weixin-weixin", "weixin-weixin"},
                                         {"a飞b", "a.b"},
                                         {"..x__y..", "x__y"}}) {
    EXPECT_EQ(safeBotReportSegment(c.in), c.want) << c.in;
  }
  EXPECT_EQ(safeBotReportValue(std::string(100, 'a')).size(), 80u);
  EXPECT_EQ(botConnectionReportLabel("Feishu", "", "send"), "bot.feishu.unknown.send");
  EXPECT_EQ(botConnectionReportSummary("secret_missing", "X 未设置。"), "required bot credential is not available");
  EXPECT_EQ(botConnectionReportSummary(" other ", " "), "other");
  const std::string bearer = "Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789";
  for (const std::string code : {"test_send_failed", "config_load_failed", "connection_not_connected", "other"}) {
    const std::string summary = botConnectionReportSummary(code, bearer);
    EXPECT_EQ(summary.find("abcdefghijklmnop"), std::string::npos) << code << ": " << summary;
  }

  config::BotConnectionConfig conn{.ID = "feishu-feishu", .Provider = "feishu", .Domain = "Feishu", .Enabled = true,
                                   .Status = "error", .WorkspaceRoot = "/w"};
  conn.Credential.AppID = "cli_1";
  conn.SessionMappings = {{.RemoteID = "oc_1"}};
  const BotConnectionDiagnostic d =
      botConnectionDiagnostic(&conn, " asked ", "error", "install", "connection_not_connected", " " + bearer + " ", true);
  EXPECT_EQ(d.id, "feishu-feishu");
  EXPECT_EQ(d.message, bearer);
  EXPECT_EQ(d.reportKind, "bot");
  const json::Value payload = json::Value::parse(d.reportDetail);
  EXPECT_EQ(payload["schemaVersion"], 2);
  EXPECT_EQ(payload["label"], "bot.feishu.feishu.install");
  EXPECT_EQ(payload["topFrame"], "bot.install");
  EXPECT_TRUE(payload["breadcrumbs"].is_null());
  EXPECT_EQ(payload["occurredAt"], d.occurredAt);
  const std::string text = payload["message"];
  EXPECT_EQ(text.substr(0, text.find("\nsummary:")),
            "Bot connection diagnostic\n\nconnection_id: feishu-feishu\nprovider: feishu\ndomain: feishu\n"
            "status: error\nphase: install\ncode: connection_not_connected\nenabled: true\nconfigured_status: error\n"
            "app_id_set: true\napp_secret_env_configured: false\ntoken_env_configured: false\nsecret_available: false\n"
            "workspace_scope: project\nsession_mappings: 1\n");
  EXPECT_EQ(d.reportDetail.find("abcdefghijklmnop"), std::string::npos);
  // Without a connection every flag is false.
  const BotConnectionDiagnostic none = botConnectionDiagnostic(nullptr, " x ", "missing", "config", "connection_missing", "未找到连接。", true);
  EXPECT_EQ(none.id, "x");
  const std::string none_text = json::Value::parse(none.reportDetail)["message"];
  EXPECT_NE(none_text.find("provider: unknown\ndomain: unknown\n"), std::string::npos);
  EXPECT_NE(none_text.find("configured_status: unknown\n"), std::string::npos);
  EXPECT_NE(none_text.find("workspace_scope: global\nsession_mappings: 0\n\nsummary: bot connection record was not found"),
            std::string::npos);
}

}  // namespace
}  // namespace vusk::desktop
