// The send side: the tenant access token (cached until shortly before it expires), messages as
// rich-text posts, plain text or interactive cards, new or as replies, and the "OnIt" reaction.
#include <re2/re2.h>

#include <cctype>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/feishu/adapter_impl.h"
#include "internal/config/stored_env.h"
#include "internal/provider/retry.h"

namespace vusk::bot::feishu {
namespace {

// One MiB, the cap both for reading an answer and for parsing it.
constexpr size_t kMaxAnswer = 1 << 20;

// Anything missing or not a number reads as 0. For "code" that means success, so callers that need
// more than a code must check for it themselves, as tenantToken does with the token.
int64_t Int(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return 0;
  if (obj[key].is_number_float()) return SaturatingSeconds(obj[key].get<double>());
  if (obj[key].is_number_unsigned()) return SaturatingSeconds(static_cast<double>(obj[key].get<uint64_t>()));
  return obj[key].get<int64_t>();
}
std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// A platform id as one path segment: anything but letters, digits, "_", "-" and "." escaped.
std::string PathSegment(std::string_view id) {
  // The loop takes bytes as unsigned char, since isalnum is undefined for negative values and c >>
  // 4 has to stay a valid index. An id "a/b" becomes "a%2Fb" and so cannot add a segment to the
  // path.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// One line of a post: links and mentions as their elements, the rest as text.
Json Paragraph(std::string_view line) {
  // Compiled once and shared by later calls. Two alternatives: groups 1 to 3 are a link with its
  // label and target, groups 4 to 6 a mention with its user id and name. A link target ends at a
  // space or a closing bracket.
  static const RE2 kToken(R"re((\[([^\]]*)\]\(([^)\s]*)\))|(<at\s+user_id\s*=\s*"([^"]*)"\s*>([^<]*)</at>))re");
  Json out = Json::array();
  re2::StringPiece rest(line.data(), line.size());
  re2::StringPiece whole, link, label, href, at, user, name;
  while (!rest.empty()) {
    re2::StringPiece before = rest;
    // A match moves rest past itself, so the loop goes on behind it; without a match the remainder
    // is one text element and the line is done.
    if (!RE2::FindAndConsume(&rest, kToken, &link, &label, &href, &at, &user, &name)) {
      out.push_back({{"tag", "text"}, {"text", std::string(rest)}});
      break;
    }
    // The alternative that did not match leaves its groups empty, and a matched link is at least
    // "[]()", so emptiness tells the two apart. For "see [a](b)!" the text "see " goes out first,
    // then the link, and the next pass adds "!".
    const char* start = !link.empty() ? link.data() : at.data();
    if (start > before.data()) out.push_back({{"tag", "text"}, {"text", std::string(before.data(), start - before.data())}});
    if (!link.empty()) {
      out.push_back({{"tag", "a"}, {"text", std::string(label)}, {"href", std::string(href)}});
    } else {
      out.push_back({{"tag", "at"}, {"user_id", std::string(user)}, {"user_name", std::string(name)}});
    }
  }
  // A blank line still gets one element, so it stays a paragraph of its own in the post.
  if (out.empty()) out.push_back({{"tag", "text"}, {"text", ""}});
  return out;
}

}  // namespace

// The code is added only when it is not zero: a blank message with code 7 gives "unknown error
// (code 7)".
std::string feishuCodeError(int64_t code, std::string_view msg) {
  std::string text(TrimSpace(msg));
  if (text.empty()) text = "unknown error";
  if (code != 0) text += " (code " + std::to_string(code) + ")";
  return text;
}

// Each line becomes one paragraph, with a trailing carriage return dropped: "a\r\nb" gives two. A
// text that ends in a newline gets an empty last paragraph.
Result<Json> markdownToPost(std::string_view text) {
  Json paragraphs = Json::array();
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    paragraphs.push_back(Paragraph(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Json{{"zh_cn", {{"content", paragraphs}}}};
}

Json cardJSON(const InteractiveCard& card) {
  Json elements = Json::array();
  for (const InteractiveCardElement& e : card.Elements) {
    Json el = {{"tag", e.Tag}};
    if (!e.Content.empty()) el["content"] = e.Content;
    // An action element takes only "actions" from Extra. Other elements take every key, laid over
    // what is already there, so a "content" in Extra replaces e.Content.
    if (e.Tag == "action" && e.Extra.is_object() && e.Extra.contains("actions")) {
      el["actions"] = e.Extra["actions"];
    } else if (e.Extra.is_object()) {
      for (const auto& [k, v] : e.Extra.items()) el[k] = v;
    }
    elements.push_back(std::move(el));
  }
  return {{"header", {{"title", {{"tag", "plain_text"}, {"content", card.Header}}}}}, {"elements", elements}};
}

// Returns the body whatever the HTTP status, so callers judge success by the "code" in the JSON.
// Only a busy status is retried; a failed transport or a failed body read is returned at once. The
// last attempt hands back its body even if the platform is still busy.
Result<std::string> adapter::exchange(const Context& ctx, const netclient::HttpRequest& req) {
  if (!http_) return httpErr_.ok() ? Error::New("feishu: no http client") : httpErr_.error();
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets its own time limit under ctx; the wait between attempts runs on ctx itself
    // and is not cut short by that limit.
    auto [bounded, done] = Context::WithTimeout(ctx, kRequestTimeout);
    Result<std::unique_ptr<netclient::HttpResponse>> resp = http_->Do(bounded, req);
    if (!resp.ok()) {
      done();
      return resp.error();
    }
    const int status = (*resp)->Status();
    const std::chrono::milliseconds retry_after = provider::ParseRetryAfter(**resp);
    // Read in full before the response is closed and the attempt's context is released.
    Result<std::string> body = netclient::ReadAll(**resp, kMaxAnswer);
    (*resp)->Close();
    done();
    // Busy for now (429, 5xx): the same request once the platform's wait has passed.
    if ((status != 429 && status < 500) || attempt == kSendAttempts) return body;
    const std::chrono::milliseconds wait = SendRetryWait(retry_after);
    log::Warn(kLog, "feishu request refused for now, trying again",
              {{"platform", "feishu"}, {"status", std::to_string(status)}, {"wait_ms", std::to_string(wait.count())}});
    if (!SleepCtx(ctx, wait)) return Error::New("feishu: cancelled while waiting to retry");
  }
}

// The configuration holds the name of an environment variable, not the secret. A blank app id, a
// blank name and an unset or empty variable all give the same error, which names the variable and
// never shows a value.
Result<std::string> adapter::appSecret() const {
  const std::string env(TrimSpace(cfg_.AppSecretEnv));
  std::optional<std::string> value = env.empty() ? std::nullopt : config::envValue(env);
  if (TrimSpace(cfg_.AppID).empty() || !value || value->empty()) {
    return Error::New("feishu app_id or " + env + " is not configured");
  }
  return *value;
}

// Trailing slashes are cut because the paths appended here begin with one. A domain that does not
// resolve to "lark" uses the FeishuOpen endpoint.
std::string adapter::openBase() const {
  std::string base = feishuDomain(cfg_.Domain) == "lark" ? endpoints_.LarkOpen : endpoints_.FeishuOpen;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The lock covers reading and storing the token but not the request, so a slow fetch does not hold
// up the others. Callers that find no valid token at the same moment each fetch one, and the last
// one stored stays.
Result<std::string> adapter::tenantToken(const Context& ctx) {
  {
    std::lock_guard lock(tokenMu_);
    if (!token_.empty() && Clock::now() < tokenExpiry_) return token_;
  }
  const std::string secret = VUSK_TRY(appSecret());
  netclient::HttpRequest req{.Method = "POST", .URL = openBase() + "/open-apis/auth/v3/tenant_access_token/internal",
                             .Headers = {{"Content-Type", "application/json; charset=utf-8"}},
                             .Body = VUSK_TRY(json::Write(Json{{"app_id", std::string(TrimSpace(cfg_.AppID))}, {"app_secret", secret}}))};
  Result<std::string> body = exchange(ctx, req);
  if (!body.ok()) return body.error();
  // A service that echoes the secret must not put it into an error text.
  for (size_t at; (at = body->find(secret)) != std::string::npos;) body->replace(at, secret.size(), "[redacted]");
  Result<Json> v = json::ParsePeer(*body, kMaxAnswer);
  if (!v.ok()) return Error::Wrap("feishu tenant token", v.error());
  // An answer with code 0 but no token is an error too; otherwise an empty token would be stored.
  if (Int(*v, "code") != 0 || Str(*v, "tenant_access_token").empty()) {
    return Error::New("feishu tenant token error: " + feishuCodeError(Int(*v, "code"), Str(*v, "msg")));
  }
  const int64_t expire = Int(*v, "expire");
  std::lock_guard lock(tokenMu_);
  token_ = Str(*v, "tenant_access_token");
  // An answer without "expire" reads as 0 and takes the short branch, so its token is kept for 60
  // seconds.
  tokenExpiry_ = Clock::now() + (expire > 120 ? PlatformTokenLifetime(expire) : std::chrono::seconds(60));
  return token_;
}

// Missing credentials carry kNoCredentialsCode, so a caller can tell them from a platform that
// refused or could not be reached.
Status adapter::CheckToken(const Context& ctx) {
  if (Result<std::string> secret = appSecret(); !secret.ok()) {
    return Error::New(secret.error().Text(), std::string(kNoCredentialsCode));
  }
  // Always asks the platform: a cached token proves nothing.
  {
    // Held only for this block, since tenantToken locks tokenMu_ itself.
    std::lock_guard lock(tokenMu_);
    token_.clear();
  }
  Result<std::string> token = tenantToken(ctx);
  if (!token.ok()) return token.error();
  return Ok();
}

// The shared path of sends, replies and reactions: fetch the token, post the body, parse the
// answer. It does not judge the platform's code; that is left to the caller.
Result<Json> adapter::call(const Context& ctx, const std::string& path, const Json& body) {
  const std::string token = VUSK_TRY(tenantToken(ctx));
  netclient::HttpRequest req{.Method = "POST", .URL = openBase() + path,
                             .Headers = {{"Content-Type", "application/json; charset=utf-8"},
                                         {"Authorization", "Bearer " + token},
                                         {"User-Agent", "vusk"}},
                             .Body = VUSK_TRY(json::Write(body))};
  Result<std::string> text = exchange(ctx, req);
  if (!text.ok()) return text.error();
  // A blank answer becomes a null value, which callers report as "empty response".
  if (TrimSpace(*text).empty()) return Json();
  Result<Json> v = json::ParsePeer(netclient::WithoutKeys(std::move(*text), req), kMaxAnswer);
  if (!v.ok()) return v.error();
  // The refusal is still returned as it came and the request is not repeated, so this call fails
  // in the caller's code check.
  if (v->is_object() && (*v)["code"].is_number() && Int(*v, "code") == 99991663) {
    // The platform refused the token itself: the next call fetches a fresh one.
    std::lock_guard lock(tokenMu_);
    token_.clear();
  }
  return *v;
}

// The content is already serialized JSON and goes into the body as a string, so it is encoded a
// second time there. With a ReplyToMsgID the message id alone picks the target and ChatID is not
// read.
Result<SendResult> adapter::sendContent(const Context& ctx, const OutboundMessage& msg, const std::string& msg_type,
                                        const std::string& content) {
  const bool reply = !msg.ReplyToMsgID.empty();
  const std::string what = reply ? "feishu reply error: " : "feishu send error: ";
  Json resp;
  if (reply) {
    resp = VUSK_TRY(call(ctx, "/open-apis/im/v1/messages/" + PathSegment(msg.ReplyToMsgID) + "/reply",
                         {{"content", content}, {"msg_type", msg_type}}));
  } else {
    const std::string chat(TrimSpace(msg.ChatID));
    if (chat.empty()) return Error::New("feishu chat_id is empty");
    // The app secret is checked before anything is sent.
    VUSK_TRY(appSecret());
    resp = VUSK_TRY(call(ctx, "/open-apis/im/v1/messages?receive_id_type=chat_id",
                         {{"receive_id", chat}, {"msg_type", msg_type}, {"content", content}}));
  }
  if (!resp.is_object()) return Error::New(what + "empty response");
  if (int64_t code = Int(resp, "code"); code != 0) return Error::New(what + feishuCodeError(code, Str(resp, "msg")));
  // An accepted send without data still succeeds, with an empty message id.
  const Json data = resp.contains("data") ? resp["data"] : Json();
  return SendResult{std::string(TrimSpace(Str(data, "message_id")))};
}

// A card goes first, and msg.Text is not sent along with it.
Result<SendResult> adapter::Send(const Context& ctx, const OutboundMessage& msg) {
  if (msg.Card) return sendContent(ctx, msg, "interactive", VUSK_TRY(json::Write(cardJSON(*msg.Card))));
  Result<Json> post = markdownToPost(msg.Text);
  if (!post.ok()) {
    log::Warn(kLog, "format feishu markdown failed, falling back to text", {{"platform", "feishu"}, {"err", post.error().Text()}});
    return sendContent(ctx, msg, "text", VUSK_TRY(json::Write(Json{{"text", msg.Text}})));
  }
  return sendContent(ctx, msg, "post", VUSK_TRY(json::Write(*post)));
}

Status adapter::AddPendingReaction(const Context& ctx, const std::string& message_id) {
  const std::string id(TrimSpace(message_id));
  // Nothing to react to counts as success, without a request.
  if (id.empty()) return Ok();
  Json resp = VUSK_TRY(call(ctx, "/open-apis/im/v1/messages/" + PathSegment(id) + "/reactions", {{"reaction_type", {{"emoji_type", "OnIt"}}}}));
  if (!resp.is_object()) return Error::New("feishu reaction error: empty response");
  if (int64_t code = Int(resp, "code"); code != 0) return Error::New("feishu reaction error: " + feishuCodeError(code, Str(resp, "msg")));
  return Ok();
}

Result<SendResult> SendText(const Context& ctx, const config::FeishuBotConfig& cfg, const std::string& chat_id,
                            const std::string& text, Options options) {
  // The adapter lives for this one send, so a token it fetches is not kept for the next.
  adapter once(cfg, std::move(options));
  return once.Send(ctx, {.ChatID = chat_id, .Text = text});
}

}  // namespace vusk::bot::feishu
