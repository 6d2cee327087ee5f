/*
 * Implements two legal lookup tools that turn model arguments into one HTTP query to a configured
 * database and wrap the outcome in text. Execute decodes the arguments leniently, reads the
 * settings afresh, and either returns the unconfigured notice or hands a parameter map to
 * callLegalAPI. That function builds a GET or a JSON POST, follows redirects itself so it can
 * decide at every hop whether the key goes along and whether the target is allowed, and returns a
 * bounded, trimmed body. Errors travel back as Result values until Execute turns them into output
 * with advice to fall back on web search.
 */
#include "internal/tool/builtin/statute.h"

#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/stored_env.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/url.h"
#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::builtin {
namespace {

constexpr size_t kMaxAnswerBytes = 1048576;
constexpr size_t kErrorBodyBytes = 200;
// Counts redirect responses: nine are followed and the tenth ends the call, so at most ten
// requests are sent.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kNationalLawDatabase = "https://flk.npc.gov.cn";
constexpr std::string_view kVerifiedHeader =
    "检索后端返回（须据此核对条号与内容一致后方可标 [法律法规库]）：\n";
constexpr std::string_view kFallbackAdvice = "\n请降级为 WebSearch 核对，取不到则标 [模型知识-待核实]。";

// The credentials file's value (read once, when the configuration was loaded), else the process
// environment's.
std::string EnvTrimmed(const char* name) {
  // An unset variable and one holding only blanks both come out empty, so callers need just one
  // emptiness test.
  const std::optional<std::string> v = config::envValue(name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

// Form encoding of one value: unreserved bytes stay, a space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: bytes of 0x80 and above would be negative as a signed char and
  // format wrongly. "民" is the bytes E6 B0 91 and becomes "%E6%B0%91".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {  // std::map keeps the keys in byte order
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// The redirect target of `location` seen from `base`: absolute URLs stay, a path that begins
// with "/" keeps the scheme and authority of `base`, anything else replaces its last segment.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme_end = base.find("://");
  const size_t auth_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t path_start = base.find_first_of("/?#", auth_start);
  if (path_start == std::string::npos) path_start = base.size();
  if (location.rfind("//", 0) == 0) return base.substr(0, auth_start - 2) + location;
  if (!location.empty() && location[0] == '/') return base.substr(0, path_start) + location;
  std::string path = base.substr(path_start);
  const size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return base.substr(0, path_start) + path + location;
}

// Lower-cases the host because host names ignore case, and includes the port so that two servers
// on one machine count as different. An unparsable URL gives "", which never equals the origin in
// callLegalAPI, as the base address has already been parsed there.
std::string HostOf(const std::string& url) {
  auto parsed = netclient::ParseURL(url);
  if (!parsed.ok()) return "";
  return ToLowerASCII(parsed->host) + ":" + netclient::PortOrDefault(*parsed);
}

// A redirect away from the database: only to http or https, and only to a host whose every
// address web fetch would connect to.
Status CheckRedirectTarget(const FetchGuard& guard, const std::string& url) {
  auto parsed = netclient::ParseURL(url);
  if (!parsed.ok()) return Error::New("redirect to an invalid address");
  // Comes before the address check, so a "file:" target is refused without any name lookup.
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error::New("redirect to a " + parsed->scheme + " address refused");
  }
  const int port = std::atoi(netclient::PortOrDefault(*parsed).c_str());
  VUSK_TRY(CheckedAddress(guard, parsed->host, port));
  return Ok();
}

// Other 3xx statuses, such as 304, are not followed; callLegalAPI reports them as an error status.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Arguments decode field by field; a field of the wrong type keeps its empty value, and a key
// given twice keeps its last value.
json::Value LenientArgs(std::string_view args) {
  json::ReadOptions options;
  options.allow_duplicate_keys = true;
  auto parsed = json::Parse(args, options);
  // Broken JSON or a non-object becomes an empty object, so the call still goes out with empty
  // texts and the default limit instead of failing.
  if (!parsed.ok() || !parsed->is_object()) return json::Value::object();
  return *parsed;
}

std::string StringField(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t IntField(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // A string such as "3" or a fraction gives 0, the same as a missing key; Execute then falls back
  // to its default limit.
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

// "第585条" becomes "585", while an article written in Chinese numerals gives an empty string. Going
// byte by byte works on UTF-8 because every byte of a multi-byte character is 0x80 or higher and
// cannot look like a digit.
std::string DigitsOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// The body up to kMaxAnswerBytes; a read that fails midway keeps the bytes that came before it.
std::string ReadKeepingWhatCame(netclient::HttpResponse& resp) {
  std::string out;
  std::string chunk;
  while (out.size() < kMaxAnswerBytes) {
    chunk.clear();
    auto more = resp.Read(chunk);
    // Appends before looking at the read result, which is what keeps bytes delivered along with a
    // failure. The subtraction cannot wrap, since the loop condition holds `out` below the limit.
    out.append(chunk, 0, std::min(chunk.size(), kMaxAnswerBytes - out.size()));
    if (!more.ok() || !*more) break;
  }
  return out;
}

// One class serves both tools: `article_` is fixed at construction and selects the name,
// description, schema, parameters and failure wording. No member changes afterwards, and Execute
// keeps its working data in locals.
class StatuteTool : public tool::Tool {
 public:
  StatuteTool(bool article, netclient::ProxySpec proxy) : article_(article), proxy_(std::move(proxy)) {}

  std::string Name() const override { return article_ ? "get_article" : "search_statute"; }
  bool ReadOnly() const override { return true; }
  bool TalksOutside() const override { return true; }

  std::string Description() const override {
    if (article_) return "按法律名称与条号精确取回单条条文原文，用于核实条号与内容是否一致。需配置 LEGAL_API_BASE。";
    return "检索中国现行法律/行政法规/司法解释条文。引用法条前用它核对条号与内容一致。返回命中的条文及来源。"
           "需用户在 ~/.vusk/.env 配置 LEGAL_API_BASE 指向在线法律数据库。";
  }

  // The order in which keys are inserted is the order in which they are written, and a test
  // compares the text exactly, so moving these assignments changes the output.
  std::string Schema() const override {
    json::Value props = json::Value::object();
    json::Value required = json::Value::array();
    if (article_) {
      props["law"] = {{"type", "string"}, {"description", "法律名称，如 '中华人民共和国民法典'"}};
      props["article"] = {{"type", "string"}, {"description", "条号，如 '585' 或 '第585条'"}};
      required = {"law", "article"};
    } else {
      props["query"] = {{"type", "string"},
                        {"description", "检索词，如 '民法典 违约金' 或 '个人信息保护法 第38条'"}};
      props["limit"] = {{"type", "integer"}, {"description", "返回条数上限，默认 5"}};
      required = {"query"};
    }
    json::Value schema = {{"type", "object"}, {"properties", props}, {"required", required}};
    // A literal schema of strings: the writer never refuses it.
    return json::Write(schema).value();
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    const json::Value obj = LenientArgs(args);
    const LegalAPIConfig cfg = legalAPIConfig();
    std::map<std::string, std::string> params;
    std::string label;
    if (article_) {
      const std::string law = StringField(obj, "law");
      const std::string article = StringField(obj, "article");
      label = law + " " + article;
      // The request gets the digits alone, while `label` keeps the article as the model wrote it
      // for the notice.
      params = {{"law", law}, {"article", DigitsOnly(article)}};
    } else {
      const std::string query = StringField(obj, "query");
      const int64_t limit = IntField(obj, "limit");
      label = query;
      // A missing, zero or negative limit becomes "5". The value is text because the parameter map
      // holds strings, so the JSON style sends "limit":"3" with quotes.
      params = {{"q", query}, {"limit", limit > 0 ? std::to_string(limit) : "5"}};
    }
    // Tested after the label is built, because the notice quotes it; nothing is sent in this case.
    if (cfg.Base.empty()) return legalUnconfiguredNotice(label);
    auto answer = callLegalAPI(ctx.ctx, cfg, params, proxy_);
    if (!answer.ok()) {
      return std::string(article_ ? "取条失败：" : "检索失败：") + answer.error().Text() +
             std::string(kFallbackAdvice);
    }
    return std::string(kVerifiedHeader) + *answer;
  }

 private:
  bool article_;
  netclient::ProxySpec proxy_;
};

netclient::ProxySpec EnvProxy() {
  netclient::ProxySpec spec;
  spec.Mode = "env";
  return spec;
}

}  // namespace

LegalAPIConfig legalAPIConfig() {
  return {EnvTrimmed("LEGAL_API_BASE"), EnvTrimmed("LEGAL_API_KEY"), EnvTrimmed("LEGAL_API_STYLE")};
}

std::string legalUnconfiguredNotice(std::string_view label) {
  return fmt::format(
      "未配置在线法律数据库（LEGAL_API_BASE 为空），无法核实「{}」。\n请改用 WebSearch/WebFetch 检索 {} "
      "核对；若仍取不到原文，引用只能标注 [模型知识-待核实]，严禁标注 [法律法规库]。",
      TrimSpace(label), kNationalLawDatabase);
}

// Sends the request and follows redirects by hand. `req` is the keyless request that evolves from
// hop to hop, while `origin` stays the host and port of the configured address throughout.
// Building, transport and redirect errors return early through VUSK_TRY.
Result<std::string> callLegalAPI(const Context& ctx, const LegalAPIConfig& cfg,
                                 const std::map<std::string, std::string>& params,
                                 const netclient::ProxySpec& proxy, const FetchGuard& guard) {
  netclient::HttpRequest req;
  // The comparison is exact: "JSON" in capitals selects GET.
  if (cfg.Style == "json") {
    json::Value body = json::Value::object();
    for (const auto& [k, v] : params) body[k] = v;
    req.Method = "POST";
    req.URL = cfg.Base;
    req.Body = VUSK_TRY(json::Write(body));
    req.Headers.emplace_back("Content-Type", "application/json");
  } else {
    req.Method = "GET";
    // A base that already has a query is extended: "/api?token=t" continues with "&article=585".
    req.URL = cfg.Base + (cfg.Base.find('?') != std::string::npos ? "&" : "?") + FormEncode(params);
  }
  req.Headers.emplace_back("Accept", "application/json");
  auto parsed = netclient::ParseURL(cfg.Base);
  if (!parsed.ok()) return parsed.error();
  const std::string origin = HostOf(cfg.Base);

  netclient::TransportOptions options;
  options.Timeout = std::chrono::seconds(20);
  auto client = VUSK_TRY(netclient::NewHTTPClient(proxy, options));

  for (int redirects = 0;; ++redirects) {
    // The key is added to this copy and never to `req`; otherwise it would still be among the
    // headers when the next hop goes to another host.
    netclient::HttpRequest sent = req;
    // The key belongs to the configured database only: a redirect elsewhere goes without it.
    if (!cfg.Key.empty() && HostOf(sent.URL) == origin) {
      sent.Headers.emplace_back("Authorization", "Bearer " + cfg.Key);
    }
    auto resp = VUSK_TRY(client->Do(ctx, sent));
    const int status = resp->Status();
    // A redirect status without a Location cannot be followed and falls through to the error
    // status below.
    if (IsRedirect(status) && !resp->Header("Location").empty()) {
      // Resolved against the address of the current hop, not the configured base, so relative
      // targets stay correct along a chain.
      const std::string next = ResolveLocation(req.URL, resp->Header("Location"));
      resp->Close();
      if (redirects + 1 >= kMaxRedirects) return Error::New("stopped after 10 redirects");
      // The configured database may live on the user's own network; where it sends the call
      // elsewhere, the address rules of web fetch hold.
      if (HostOf(next) != origin) VUSK_TRY(CheckRedirectTarget(guard, next));
      // These three statuses turn a POST into a GET without body, and Content-Type goes with the
      // body it described. 307 and 308 repeat the method and body unchanged. In either case the
      // new URL replaces the old one whole, so query parameters are not added again.
      if (status == 301 || status == 302 || status == 303) {
        if (req.Method != "GET") {
          req.Method = "GET";
          req.Body.clear();
          std::erase_if(req.Headers, [](const auto& h) { return h.first == "Content-Type"; });
        }
      }
      req.URL = next;
      continue;
    }
    const std::string body = ReadKeepingWhatCame(*resp);
    resp->Close();
    // Trimming follows the size cut, so blanks at the edges count towards the limit.
    const std::string text(TrimSpace(body));
    if (status >= 200 && status <= 299) return text;
    return Error::New(fmt::format("后端 HTTP {}: {}", status, text.substr(0, std::min(text.size(), kErrorBodyBytes))));
  }
}

tool::ToolPtr NewSearchStatute() { return NewSearchStatuteWithProxy(EnvProxy()); }
tool::ToolPtr NewGetArticle() { return NewGetArticleWithProxy(EnvProxy()); }
// The second argument is unnamed because these tools have no use for the workspace roots; only the
// proxy settings are taken over.
tool::ToolPtr BindSearchStatute(const Workspace& ws, const std::vector<std::string>&) {
  return NewSearchStatuteWithProxy(ws.ProxySpec);
}
tool::ToolPtr BindGetArticle(const Workspace& ws, const std::vector<std::string>&) {
  return NewGetArticleWithProxy(ws.ProxySpec);
}
tool::ToolPtr NewSearchStatuteWithProxy(netclient::ProxySpec proxy) {
  return std::make_shared<StatuteTool>(false, std::move(proxy));
}
tool::ToolPtr NewGetArticleWithProxy(netclient::ProxySpec proxy) {
  return std::make_shared<StatuteTool>(true, std::move(proxy));
}

}  // namespace vusk::builtin
