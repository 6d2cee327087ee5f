// Adding a bot connection by QR code: a Feishu/Lark app registered through the platform's
// device-code exchange, or a WeChat bot account through the iLink QR login. Sessions live in
// memory only; every network exchange runs outside the table's lock with a 15 s deadline.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "desktop/bots/bot_runtime_app.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/config/credentials.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::chrono::seconds kInstallExchangeTimeout{15};
constexpr std::chrono::seconds kWeixinInstallLifetime{120};
constexpr size_t kMaxInstallReply = 1 << 20;
// The platform's polling interval and code lifetime, held to what a QR login takes: a reply that
// names days (or a count past the clock's range) would stall the page or overflow the deadline.
constexpr int64_t kMaxInstallInterval = 60;
constexpr int64_t kMaxInstallLifetime = 1800;
constexpr std::string_view kDefaultVerificationTokenEnv = "FEISHU_BOT_VERIFICATION_TOKEN";

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct FormReply {
  json::Value body;
  int status = 0;
};

// One POST of the registration exchange; the reply decoded whatever its status.
Result<FormReply> postFeishuInstallFormResult(const std::string& base_in, const std::map<std::string, std::string>& fields) {
  std::string base = base_in;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto [ctx, done] = Context::WithTimeout(Context::Background(), kInstallExchangeTimeout);
  AtExit end{done};
  std::shared_ptr<netclient::HttpClient> client =
      VUSK_TRY(netclient::NewHTTPClient({}, {.DialTimeout = std::chrono::seconds(10), .Timeout = kInstallExchangeTimeout}));
  netclient::HttpRequest req{.Method = "POST",
                             .URL = base + "/oauth/v1/app/registration",
                             .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .Body = encodeForm(fields)};
  std::unique_ptr<netclient::HttpResponse> resp = VUSK_TRY(client->Do(ctx, req));
  AtExit close{[&] { resp->Close(); }};
  const std::string text = VUSK_TRY(netclient::ReadAll(*resp, kMaxInstallReply));
  json::Value body = VUSK_TRY(json::Parse(text, {.max_bytes = kMaxInstallReply}));
  if (!body.is_object()) return Error::New("registration reply is not a JSON object");
  return FormReply{std::move(body), resp->Status()};
}

Result<json::Value> postFeishuInstallForm(const std::string& base, const std::map<std::string, std::string>& fields) {
  FormReply r = VUSK_TRY(postFeishuInstallFormResult(base, fields));
  if (r.status >= 400) {
    return Error::New("HTTP " + std::to_string(r.status) + ": " +
                      firstNonEmptyBot({stringValue(r.body.value("error_description", json::Value())),
                                        stringValue(r.body.value("message", json::Value()))}));
  }
  return std::move(r.body);
}

json::Value Field(const json::Value& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? obj[key] : json::Value();
}

json::Value PollResult(bool done, const json::Value& connection, std::string_view status, std::string_view message,
                       std::string_view error) {
  return {{"done", done},
          {"connection", connection},
          {"status", std::string(status)},
          {"message", std::string(message)},
          {"error", std::string(error)}};
}

json::Value PollError(std::string_view status, std::string_view error) {
  return PollResult(false, toJSON(BotConnectionView{}), status, "", error);
}

json::Value StartResult(bool ok, std::string_view provider, std::string_view domain, std::string_view id,
                        std::string_view url, std::string_view device, std::string_view user, int64_t interval,
                        int64_t expire_in, std::string_view message) {
  return {{"ok", ok},
          {"provider", std::string(provider)},
          {"domain", std::string(domain)},
          {"installId", std::string(id)},
          {"url", std::string(url)},
          {"deviceCode", std::string(device)},
          {"userCode", std::string(user)},
          {"interval", interval},
          {"expireIn", expire_in},
          {"message", std::string(message)}};
}

json::Value StartFailed(std::string_view provider, std::string_view domain, std::string_view message) {
  return StartResult(false, provider, domain, "", "", "", "", 0, 0, message);
}

// The installing user may use the bot at once: added to the platform's list, and the list
// switched on when nobody was let in yet (a disabled list with allow_all off admits no one).
void AllowInstallingUser(config::BotAllowlist& a, config::StringList& users, std::string_view user) {
  users = appendUniqueBotString(std::move(users), user);
  if (!a.AllowAll && !Trim(user).empty()) a.Enabled = true;
}

// An explicit bot save moves a token an older file still holds into the credentials store.
Status MoveVerificationTokenToCredentials(config::FeishuBotConfig& f) {
  if (f.VerificationToken.empty()) return Ok();
  if (Trim(f.VerificationTokenEnv).empty()) f.VerificationTokenEnv = std::string(kDefaultVerificationTokenEnv);
  VUSK_TRY(config::SetCredential(Trim(f.VerificationTokenEnv), f.VerificationToken));
  f.VerificationToken.clear();
  return Ok();
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------

BotInstallEndpoints DefaultBotInstallEndpoints() {
  BotInstallEndpoints e;
  if (const char* v = std::getenv("VUSK_FEISHU_ACCOUNTS_ORIGIN"); v != nullptr && *v != '\0') e.feishuAccounts = v;
  if (const char* v = std::getenv("VUSK_LARK_ACCOUNTS_ORIGIN"); v != nullptr && *v != '\0') e.larkAccounts = v;
  return e;
}

BotInstallTarget normalizeBotInstallTarget(std::string_view provider_in, std::string_view domain_in) {
  const std::string provider = ToLowerASCII(TrimSpace(provider_in));
  const std::string domain = ToLowerASCII(TrimSpace(domain_in));
  if (provider == "lark") return {"feishu", "lark"};
  if (provider == "weixin" || provider == "wechat") return {"weixin", "weixin"};
  return {"feishu", domain == "lark" ? "lark" : "feishu"};
}

std::string encodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  return out;
}

Result<std::string> feishuRegistrationQRCodeURL(std::string_view link_in, std::string_view source) {
  const std::string link(TrimSpace(link_in));
  const netclient::ParsedURL parsed = VUSK_TRY(netclient::ParseURL(link));
  // The page draws it as a QR code the phone opens: only a web link.
  if (parsed.scheme != "https" && parsed.scheme != "http") return Error::New("unsupported QR link scheme " + Quote(parsed.scheme));
  std::string head = link, fragment;
  if (size_t hash = head.find('#'); hash != std::string::npos) {
    fragment = head.substr(hash);
    head.resize(hash);
  }
  std::string query;
  if (size_t q = head.find('?'); q != std::string::npos) {
    query = head.substr(q + 1);
    head.resize(q);
  }
  std::map<std::string, std::vector<std::string>> values;
  for (size_t start = 0; start <= query.size() && !query.empty();) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair = std::string_view(query).substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = VUSK_TRY(QueryUnescape(pair.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? "" : VUSK_TRY(QueryUnescape(pair.substr(eq + 1)));
    values[key].push_back(std::move(value));
    if (amp == query.size()) break;
  }
  values["from"] = {"sdk"};
  values["tp"] = {"sdk"};
  values["source"] = {std::string(source)};
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) encoded += (encoded.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  }
  return head + "?" + encoded + fragment;
}

std::string feishuInstallDomain(std::string_view domain, const json::Value& reply) {
  const json::Value info = Field(reply, "user_info");
  if (info.is_object()) return ToLowerASCII(stringValue(Field(info, "tenant_brand"))) == "lark" ? "lark" : "feishu";
  return ToLowerASCII(TrimSpace(domain)) == "lark" ? "lark" : "feishu";
}

std::string feishuInstallUserID(const json::Value& reply) {
  const json::Value info = Field(reply, "user_info");
  if (!info.is_object()) return "";
  return firstNonEmptyBot(
      {stringValue(Field(info, "open_id")), stringValue(Field(info, "union_id")), stringValue(Field(info, "user_id"))});
}

std::string weixinInstallStatusMessage(std::string_view status) {
  if (status == "scaned") return "已扫码，请在微信里确认。";
  if (status == "scaned_but_redirect") return "已扫码，正在切换微信授权节点。";
  return "等待扫码。";
}

std::vector<std::string> appendUniqueBotString(std::vector<std::string> list, std::string_view value_in) {
  const std::string value = Trim(value_in);
  if (value.empty()) return list;
  for (const std::string& v : list) {
    if (TrimSpace(v) == value) return list;
  }
  list.push_back(value);
  return list;
}

std::string firstNonEmptyBot(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

json::Value firstAny(const json::Value& reply, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (reply.is_object() && reply.contains(k)) return reply[k];
  }
  return json::Value();
}

std::string stringValue(const json::Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return Trim(v.get<std::string>());
  return Trim(v.dump());
}

int64_t intValue(const json::Value& v, int64_t fallback) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return d > 0 && d < 9.2e18 && static_cast<int64_t>(d) > 0 ? static_cast<int64_t>(d) : fallback;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    int64_t n = 0;
    bool digits = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      if (n > (INT64_MAX - 9) / 10) return fallback;
      n = n * 10 + (s[i] - '0');
      digits = true;
    }
    if (digits && s[0] != '-' && n > 0) return n;
  }
  return fallback;
}

std::string randomInstallID() {
  if (Result<std::string> hex = RandomHex(12); hex.ok()) return *hex;
  return "install-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         Clock::now().time_since_epoch()).count());
}

// ---- Start ----------------------------------------------------------------------------------

json::Value DesktopBots::StartBotConnectionInstall(const std::string& provider, const std::string& domain) {
  const BotInstallTarget t = normalizeBotInstallTarget(provider, domain);
  if (t.provider == "weixin") return startWeixinInstall();
  return startFeishuConnectionInstall(t.domain);
}

json::Value DesktopBots::startWeixinInstall() {
  auto [ctx, done] = Context::WithTimeout(Context::Background(), kInstallExchangeTimeout);
  Result<bot::weixin::LoginSession> login = bot::weixin::StartLogin(ctx);
  done();
  if (!login.ok()) return StartFailed("weixin", "weixin", login.error().Text());
  const std::string id = randomInstallID();
  {
    std::unique_lock lock(installs_mu_);
    installs_[id] = {"weixin", "weixin", "", login->QRCode, "", login->StartedAt, now() + kWeixinInstallLifetime, *login};
  }
  const std::string url = Trim(login->QRCodeURL).empty() ? login->QRCode : login->QRCodeURL;
  return StartResult(true, "weixin", "weixin", id, url, login->QRCode, "", 3, kWeixinInstallLifetime.count(),
                     "请使用微信扫码完成连接。");
}

json::Value DesktopBots::startFeishuConnectionInstall(const std::string& domain) {
  // The registration always begins at the Feishu endpoint; a Lark tenant shows in the poll.
  Result<json::Value> reply = postFeishuInstallForm(endpoints_.feishuAccounts, {{"action", "begin"},
                                                                               {"archetype", "PersonalAgent"},
                                                                               {"auth_method", "client_secret"},
                                                                               {"request_user_info", "open_id"}});
  if (!reply.ok()) return StartFailed("feishu", domain, reply.error().Text());
  const std::string device = stringValue(Field(*reply, "device_code"));
  const std::string link = stringValue(Field(*reply, "verification_uri_complete"));
  const std::string user = stringValue(Field(*reply, "user_code"));
  if (device.empty() || link.empty()) return StartFailed("feishu", domain, "飞书/Lark 授权响应缺少 device_code 或二维码 URL。");
  Result<std::string> qr = feishuRegistrationQRCodeURL(link, endpoints_.qrSource);
  if (!qr.ok()) return StartFailed("feishu", domain, qr.error().Text());
  const std::string id = randomInstallID();
  const int64_t interval = std::min(intValue(Field(*reply, "interval"), 5), kMaxInstallInterval);
  const int64_t lifetime = std::min(intValue(firstAny(*reply, {"expire_in", "expires_in"}), 300), kMaxInstallLifetime);
  {
    std::unique_lock lock(installs_mu_);
    const Clock::time_point at = now();
    installs_[id] = {"feishu", domain, "feishu", device, user, at, at + std::chrono::seconds(lifetime), {}};
  }
  return StartResult(true, "feishu", domain, id, *qr, device, user, interval, lifetime, "");
}

// ---- Poll -----------------------------------------------------------------------------------

void DesktopBots::deleteBotInstall(const std::string& id) {
  std::unique_lock lock(installs_mu_);
  installs_.erase(id);
}

json::Value DesktopBots::PollBotConnectionInstall(const std::string& id_in) {
  const std::string id = Trim(id_in);
  botInstallSession s;
  {
    std::shared_lock lock(installs_mu_);
    auto it = installs_.find(id);
    if (it == installs_.end()) return PollError("", "install session not found");
    s = it->second;
  }
  if (now() > s.expireAt) {
    deleteBotInstall(id);
    return PollError("expired", "install session expired");
  }
  if (s.provider == "weixin") return pollWeixinInstall(id, s);
  return pollFeishuConnectionInstall(id, s);
}

json::Value DesktopBots::pollWeixinInstall(const std::string& id, const botInstallSession& s) {
  bot::weixin::LoginSession login = s.weixin;
  auto [ctx, done] = Context::WithTimeout(Context::Background(), kInstallExchangeTimeout);
  bot::weixin::PollOutcome polled = bot::weixin::PollLogin(ctx, &login);
  done();
  {
    // A redirect moves the next poll to the new host.
    std::unique_lock lock(installs_mu_);
    if (auto it = installs_.find(id); it != installs_.end()) it->second.weixin = login;
  }
  if (!polled.Err.ok()) return PollError(polled.Status, polled.Err.error().Text());
  if (!polled.Result) {
    return PollResult(false, toJSON(BotConnectionView{}), polled.Status, weixinInstallStatusMessage(polled.Status), "");
  }
  deleteBotInstall(id);
  const bot::weixin::LoginResult r = *polled.Result;
  config::BotConnectionConfig record;
  record.ID = connectionID("weixin", "weixin");
  record.Provider = "weixin";
  record.Domain = "weixin";
  record.Label = "微信";
  record.Enabled = true;
  record.Status = "connected";
  record.Credential.AccountID = r.AccountID;
  record.Credential.TokenEnv = "WEIXIN_BOT_TOKEN";
  auto [view, st] = upsertBotConnection(
      [&](config::Config* cfg) -> Status {
        config::BotConfig& b = cfg->Bot;
        b.Enabled = true;
        b.Weixin.Enabled = true;
        b.Weixin.AccountID = r.AccountID;
        b.Weixin.APIBase = r.BaseURL;
        if (b.Weixin.TokenEnv.empty()) b.Weixin.TokenEnv = "WEIXIN_BOT_TOKEN";
        AllowInstallingUser(b.Allowlist, b.Allowlist.WeixinUsers, r.UserID);
        return MoveVerificationTokenToCredentials(b.Feishu);
      },
      record);
  if (!st.ok()) return PollError("error", st.error().Text());
  refreshBotRuntimeAsync();
  return PollResult(true, toJSON(view), "connected", "微信已连接。", "");
}

json::Value DesktopBots::pollFeishuConnectionInstall(const std::string& id, const botInstallSession& s) {
  const std::string polled_domain = firstNonEmptyBot({s.pollDomain, s.domain, "feishu"});
  const std::string base = polled_domain == "lark" ? endpoints_.larkAccounts : endpoints_.feishuAccounts;
  Result<FormReply> got = postFeishuInstallFormResult(base, {{"action", "poll"}, {"device_code", s.deviceCode}});
  if (!got.ok()) return PollError("error", got.error().Text());
  const json::Value& reply = got->body;
  if (const std::string err = stringValue(Field(reply, "error")); !err.empty()) {
    if (err == "authorization_pending" || err == "slow_down") {
      return PollResult(false, toJSON(BotConnectionView{}), "pending", "等待扫码授权。", "");
    }
    deleteBotInstall(id);
    return PollError("error", firstNonEmptyBot({stringValue(Field(reply, "error_description")), err}));
  }
  if (got->status >= 400) {
    deleteBotInstall(id);
    return PollError("error", "HTTP " + std::to_string(got->status));
  }
  if (feishuInstallDomain(s.domain, reply) == "lark" && polled_domain != "lark") {
    {
      std::unique_lock lock(installs_mu_);
      if (auto it = installs_.find(id); it != installs_.end()) it->second.pollDomain = "lark";
    }
    return PollResult(false, toJSON(BotConnectionView{}), "pending", "已识别为 Lark 授权，继续等待授权完成。", "");
  }
  const std::string client_id = stringValue(Field(reply, "client_id"));
  const std::string client_secret = stringValue(Field(reply, "client_secret"));
  if (client_id.empty() || client_secret.empty()) {
    return PollResult(false, toJSON(BotConnectionView{}), "pending", "等待授权完成。", "");
  }
  deleteBotInstall(id);
  const std::string domain = feishuInstallDomain(firstNonEmptyBot({polled_domain, s.domain}), reply);
  const std::string user = feishuInstallUserID(reply);
  const std::string secret_env = domain == "lark" ? "LARK_BOT_APP_SECRET" : "FEISHU_BOT_APP_SECRET";
  // Into the credentials file only; the process reads it back through the store.
  if (Result<std::string> stored = config::SetCredential(secret_env, client_secret); !stored.ok()) {
    return PollError("error", stored.error().Text());
  }
  const std::string label = domain == "lark" ? "Lark" : "飞书";
  config::BotConnectionConfig record;
  record.ID = connectionID("feishu", domain);
  record.Provider = "feishu";
  record.Domain = domain;
  record.Label = label;
  record.Enabled = true;
  record.Status = "connected";
  record.Credential.AppID = client_id;
  record.Credential.AppSecretEnv = secret_env;
  auto [view, st] = upsertBotConnection(
      [&](config::Config* cfg) -> Status {
        config::BotConfig& b = cfg->Bot;
        b.Enabled = true;
        b.Feishu.Enabled = true;
        b.Feishu.Domain = domain;
        b.Feishu.AppID = client_id;
        b.Feishu.AppSecretEnv = secret_env;
        b.Feishu.Mode = "websocket";
        b.Feishu.RequireMention = true;
        AllowInstallingUser(b.Allowlist, b.Allowlist.FeishuUsers, user);
        return MoveVerificationTokenToCredentials(b.Feishu);
      },
      record);
  if (!st.ok()) return PollError("error", st.error().Text());
  refreshBotRuntimeAsync();
  return PollResult(true, toJSON(view), "connected", label + " 已连接。", "");
}

}  // namespace vusk::desktop
