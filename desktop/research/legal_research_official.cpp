/*
 * Searches an official law source over HTTPS and returns only records whose details it could
 * fetch. searchOfficialLaws turns a query into several strategies, runs them on threads that share
 * three slots, merges the rows by record id, scores them and checks the best five one after
 * another through fetchNPCDetail. Both kinds of request go through requestNPCJSON, which follows
 * redirects under one deadline; Hop resolves the host and PerformAt dials one admitted address at
 * a time. The search threads share the client without a lock, so it must stay unchanged while a
 * search runs.
 */
#include "desktop/research/legal_research_official.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/strings.h"
#include "internal/netclient/redirect.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// One byte above 2 MiB. A longer body is cut at this size and still handed on, so the JSON parser
// decides whether it can be used.
constexpr size_t kMaxReplyBytes = 2 * 1024 * 1024 + 1;
// Limits connecting to a single address, so one dead address need not use up the whole request's
// time.
constexpr auto kDialLimit = std::chrono::seconds(8);
constexpr int kMaxRedirects = 2;
constexpr size_t kMaxRowsPerSearch = 20;
constexpr size_t kMaxVerified = 5;
constexpr size_t kSearchSlots = 3;
// A row in force (0.28) found by one strategy (0.055) and of kind 法律 (0.125) reaches 0.46 and
// passes without any title match; a 地方政府规章 row with the same merits reaches 0.385 and is dropped.
constexpr double kMinScore = 0.45;

// The leading 第 is optional, so 577条 matches as well as 第五百七十七条. The expression is compiled once,
// on first use, and then shared by later calls.
const RE2& ArticleNumber() {
  static const RE2 re("第?\\s*[零〇一二三四五六七八九十百千万两\\d]+\\s*条");
  return re;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The replacement matters to the callers: a space keeps the words on both sides apart in a search
// text, while an empty one joins them for comparing with a title.
std::string RemoveArticleNumbers(std::string_view text, std::string_view with) {
  std::string out(text);
  RE2::GlobalReplace(&out, ArticleNumber(), re2::StringPiece(with.data(), with.size()));
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so 合同 with its six bytes
  // gives 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A value that is absent, of another type or not inside an object reads as empty text, so an
// unexpected reply shape leads to blank fields and not to an exception.
std::string JSONText(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null stands for both an absent key and a non-object, so callers test the type of the result
// before using it.
json::Value JSONAny(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() ? *it : json::Value();
}

// Encodes byte by byte in the form style, where a space becomes a plus sign: 法 becomes %E6%B3%95.
// The unsigned type keeps bytes above 127 valid for isalnum.
std::string QueryComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

npcContentNode ContentNode(const json::Value& v, int depth) {
  npcContentNode node;
  node.title = JSONText(v, "title");
  // The depth limit bounds the recursion on a deeply nested reply. A node beyond it keeps its
  // title but loses its children.
  if (depth > 64 || !v.is_object()) return node;
  auto it = v.find("children");
  if (it != v.end() && it->is_array()) {
    for (const auto& c : *it) node.children.push_back(ContentNode(c, depth + 1));
  }
  return node;
}

// Lower case on both sides lets the redirect rule compare hosts with plain equality. An address
// that cannot be parsed gives an empty host.
std::string HostOf(std::string_view url) {
  auto p = netclient::ParseURL(url);
  return p.ok() ? ToLowerASCII(p->host) : std::string();
}

// ---- the exchange ----

struct Transfer {
  // The callbacks of one transfer share this object through a raw pointer, so it must outlive
  // curl_easy_perform. The context and guard are borrowed, not owned.
  const Context* ctx = nullptr;
  const builtin::FetchGuard* guard = nullptr;
  builtin::IPAddr dial;
  // Set when OnOpenSocket turns an address down. libcurl reports that only as a failed connection,
  // so the real reason has to be kept here.
  std::optional<std::string> refused;
  int status = 0;
  std::string location;
  std::string body;
  // Tells a stop made on purpose at the size limit from a real write error, as libcurl gives the
  // same code for both.
  bool capped = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new set of headers, for instance after an interim reply, so a Location
  // from an earlier set must not survive.
  if (line.rfind("HTTP/", 0) == 0) {
    t->location.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (ToLowerASCII(line.substr(0, colon)) == "location") t->location = Trimmed(line.substr(colon + 1));
  }
  // Any other count would make libcurl abort the transfer, so lines of no interest are reported as
  // consumed too.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Cannot wrap around, because the body is never grown beyond the limit. A chunk that fits
  // exactly is taken whole and does not count as capped.
  const size_t room = kMaxReplyBytes - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    // Taking fewer bytes than offered ends the transfer with CURLE_WRITE_ERROR, which PerformAt
    // accepts when capped is set.
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result aborts the transfer. libcurl also calls this while no data arrives, so a
  // cancelled search does not have to wait for the timeout.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The socket goes only to the address chosen for this attempt, and only when the rule admits it.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const auto endpoint = builtin::SocketAddressEndpoint(&addr->addr);
  if (!endpoint) {
    t->refused = "官方法规域名未解析到可用的公网地址";
    return CURL_SOCKET_BAD;
  }
  const builtin::IPAddr& ip = endpoint->ip;
  const int port = endpoint->port;
  // Hop has already applied the rule to the address it chose; here it is applied to what libcurl
  // is really about to dial. Any other address is refused before a socket exists.
  if (!(ip == t->dial) || !builtin::AddressAllowed(*t->guard, ip, port)) {
    t->refused = "官方法规域名未解析到可用的公网地址";
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

// One deleter serves the easy handle and the header lists, since overloads pick the matching
// libcurl call.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string HostPort(const builtin::IPAddr& ip, int port) {
  // The square brackets keep the colons inside an IPv6 address apart from the one before the port.
  return ip.v6 ? fmt::format("[{}]:{}", ip.String(), port) : fmt::format("{}:{}", ip.String(), port);
}

// A failed transfer in the lawyer's words; libcurl's own text is English and names internals.
std::string TransferFailure(CURLcode rc) {
  // The texts are for display only. Whether another address is tried depends on the code itself,
  // which PerformAt examines before calling this.
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "官方法规源响应超时";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "无法连接官方法规源";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "官方法规源的加密连接未通过验证";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "与官方法规源的连接中断";
    default:
      return "官方法规源请求失败";
  }
}

struct HopReply {
  int status = 0;
  // Kept as the server sent it, possibly relative; requestNPCJSON resolves it against the current
  // URL.
  std::string location;
  std::string body;
};

// One hop to one address. `dial_failed` tells the caller to try the next address.
Result<HopReply> PerformAt(const Context& ctx, const OfficialLawClient& client, const std::string& method,
                           const std::string& url, const std::string* body, const builtin::IPAddr& ip, int port,
                           Clock::time_point deadline, bool& dial_failed) {
  // Cleared first so that every early return below counts as final and stops Hop from going on to
  // the next address.
  dial_failed = false;
  Transfer t;
  t.ctx = &ctx;
  t.guard = &client.options.guard;
  t.dial = ip;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("官方法规源请求失败");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> headers, connect_to;
  auto add = [](std::unique_ptr<curl_slist, CurlDeleter>& list, const std::string& v) {
    // curl_slist_append returns the head of the list, which is new for the first item, so
    // ownership is given up before the call and taken back from its result.
    list.reset(curl_slist_append(list.release(), v.c_str()));
  };
  add(headers, "Accept: application/json, text/plain, */*");
  add(headers, "Content-Type: application/json");
  add(headers, "Referer: " + client.base + "/");
  add(headers, "User-Agent: Halvane/1.0 legal-research");
  // An empty value removes the header, so a POST does not pause for a 100 Continue reply before it
  // sends its body.
  add(headers, "Expect:");
  // The empty host and port before the address match every connection. The URL keeps its host
  // name, so the Host header and the certificate check still use the name while the socket goes to
  // the chosen address.
  add(connect_to, "::" + HostPort(ip, port));
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no time limit at all.
  if (remaining.count() <= 0) return Error::New("官方法规请求超时");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so the body must stay alive and unchanged until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Redirects are left to requestNPCJSON, which checks the target before anything is sent there.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Searches run on several threads, where timeouts based on signals would disturb the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kDialLimit).count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  // No proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!client.options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line OnProgress would not run and cancellation
  // would go unnoticed during a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A body cut at the size limit counts as a reply. What was received is passed on, and the JSON
  // parser rejects it unless its first value ended before the cut.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.capped)) {
    return HopReply{static_cast<int>(status), t.location, std::move(t.body)};
  }
  // Comes before the tests on the code, because a refused socket also looks like a failed
  // connection and would otherwise be taken for an address worth skipping.
  if (t.refused) return Error::New(*t.refused);
  if (auto err = ctx.Err()) return *err;
  // A timeout with status 0 means that no response had begun, so it counts as a failed dial; once
  // a status has arrived, the failure is final.
  if (rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && status == 0)) dial_failed = true;
  return Error::New(TransferFailure(rc));
}

// One hop: resolve, skip every address the rule refuses, dial the others in order.
Result<HopReply> Hop(const Context& ctx, const OfficialLawClient& client, const std::string& method,
                     const std::string& url, const std::string* body, Clock::time_point deadline) {
  auto parsed = netclient::ParseURL(url);
  if (!parsed.ok() || parsed->host.empty()) return Error::New("官方法规源地址无效");
  const int port = std::atoi(netclient::PortOrDefault(*parsed).c_str());
  const builtin::FetchGuard& guard = client.options.guard;
  // The guard may bring its own resolver; the system's is used when it has none.
  auto resolved = guard.resolve ? guard.resolve(parsed->host) : builtin::SystemResolve(parsed->host);
  if (!resolved.ok()) return Error::New("无法解析官方法规源的域名");
  std::optional<Error> last;
  bool any = false;
  for (const builtin::IPAddr& ip : *resolved) {
    if (!builtin::AddressAllowed(guard, ip, port)) continue;
    any = true;
    bool dial_failed = false;
    auto reply = PerformAt(ctx, client, method, url, body, ip, port, deadline, dial_failed);
    // Only a failed dial moves on to the next address. A reply with an error status is still a
    // reply and is returned to the caller.
    if (reply.ok() || !dial_failed) return reply;
    last = reply.error();
  }
  if (!any) return Error::New("官方法规域名未解析到可用的公网地址");
  // Always set at this point: an admitted address either returned above or left its error here.
  return *last;
}

// One exchange with the redirect rule, the 10 s limit and the reply's business code.
Status requestNPCJSON(const Context& ctx, const OfficialLawClient& client, std::string method,
                      std::string url, const std::string* body, json::Value& reply) {
  // One deadline covers all hops, so redirects cannot stretch the time. The context's own deadline
  // wins when it is earlier.
  const Clock::time_point deadline =
      std::min(Clock::now() + client.options.requestLimit, ctx.Deadline().value_or(Clock::time_point::max()));
  HopReply hop;
  for (int redirects = 0;; ++redirects) {
    hop = VUSK_TRY(Hop(ctx, client, method, url, body, deadline));
    // A redirect status without a Location ends the loop as well and is then reported as an error
    // status below.
    if (!netclient::IsRedirectStatus(hop.status) || hop.location.empty()) break;
    // Two redirects are followed, which makes three requests at most; a third redirect is an
    // error.
    if (redirects >= kMaxRedirects) return Error::New("官方法规请求重定向次数过多");
    auto next = netclient::ResolveReference(url, hop.location);
    if (!next.ok()) return Error::New("官方法规源把请求转到了其他网站或未加密的地址，已拒绝");
    auto target = netclient::ParseURL(*next);
    // Tested on the resolved address, so a relative Location works, while another host or a step
    // down to plain http is refused before the next hop.
    if (!target.ok() || target->scheme != "https" || ToLowerASCII(target->host) != client.host) {
      return Error::New("官方法规源把请求转到了其他网站或未加密的地址，已拒绝");
    }
    url = *next;
    // 301, 302 and 303 turn a POST into a GET without body, as the platform's client does.
    if (hop.status != 307 && hop.status != 308) {
      method = "GET";
      body = nullptr;
    }
  }
  if (hop.status < 200 || hop.status > 299) return Error::New(fmt::format("官方法规源返回错误状态 {}", hop.status));
  // The first JSON value; whatever follows it is ignored.
  json::Value v;
  // The second argument turns exceptions off, so malformed text makes sax_parse return false and
  // is reported as an unreadable reply.
  nlohmann::detail::json_sax_dom_parser<json::Value> sax(v, false);
  const bool parsed = json::Value::sax_parse(hop.body.begin(), hop.body.end(), &sax, nlohmann::json::input_format_t::json,
                                             /*strict=*/false);
  if (!parsed || v.is_discarded()) return Error::New("官方法规源的回复无法读取");
  // The caller's value is assigned only on success and stays as it was on every error path.
  reply = std::move(v);
  return Ok();
}

// The reply's code as shown to the lawyer: digits only (the message beside it may be any text).
std::string BusinessCode(const json::Value& reply) {
  // An absent code, one longer than 12 characters or one with anything but digits is shown as 未知,
  // so no free text from the reply gets into the message.
  std::string code = npcValidityCode(JSONAny(reply, "code"));
  const bool digits = !code.empty() && code.size() <= 12 &&
                      std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? code : "未知";
}

// A 2xx status alone is not enough: the reply must also carry code 200 or 0, as a number or as
// text. Without a code it counts as refused.
bool BusinessOK(const json::Value& reply) {
  const std::string code = npcValidityCode(JSONAny(reply, "code"));
  return code == "200" || code == "0";
}

}  // namespace

std::shared_ptr<const OfficialLawClient> newOfficialLegalHTTPClient(OfficialLawClientOptions options) {
  auto c = std::make_shared<OfficialLawClient>();
  // Copied before the options are moved below. Trailing slashes are dropped because the request
  // paths and the Referer add their own.
  std::string base = options.origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c->base = base;
  c->host = HostOf(base);
  c->options = std::move(options);
  return c;
}

json::Value officialLawResultJSON(const OfficialLawResult& r) {
  return json::Value{{"id", r.id},
                     {"title", r.title},
                     {"lawType", r.lawType},
                     {"authority", r.authority},
                     {"publishDate", r.publishDate},
                     {"effectiveDate", r.effectiveDate},
                     {"validity", r.validity},
                     {"detailUrl", r.detailUrl},
                     {"outline", r.outline.empty() ? json::Value::array() : json::Value(r.outline)},
                     {"score", r.score},
                     {"strategies", r.strategies.empty() ? json::Value::array() : json::Value(r.strategies)}};
}

// Only ASCII whitespace counts: runs become one space and both ends are trimmed, while a
// full-width space stays as it is.
std::string collapseWhitespace(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsASCIISpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsASCIISpace(text[j])) ++j;
    if (j > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Text of nothing but whitespace counts as empty and gives way to the fallback.
std::string defaultText(std::string_view text, std::string_view fallback) {
  std::string t = Trimmed(text);
  return t.empty() ? std::string(fallback) : t;
}

std::string stripNPCText(std::string_view text) {
  static const RE2 tag("<[^>]*>");
  std::string out(text);
  // Tags vanish without leaving a space, so a word split by markup is joined again: <em>合同</em>法
  // becomes 合同法. Of the entities only &nbsp; is converted.
  RE2::GlobalReplace(&out, tag, "");
  out = ReplaceAll(std::move(out), "&nbsp;", " ");
  return collapseWhitespace(out);
}

std::vector<std::string> collectNPCOutline(const npcContentNode& root, size_t limit, bool skip_articles) {
  std::vector<std::string> out;
  // The queue makes the walk breadth first, so the upper levels are listed before the lower ones
  // and survive the limit. It points into the tree, which must stay alive meanwhile.
  std::deque<const npcContentNode*> queue{&root};
  while (!queue.empty() && out.size() < limit) {
    const npcContentNode* n = queue.front();
    queue.pop_front();
    std::string t = stripNPCText(n->title);
    // A skipped article title does not use up the limit, and the node's children are still
    // visited.
    if (!t.empty() && !(skip_articles && npcArticleTitle(t))) out.push_back(std::move(t));
    for (const auto& c : n->children) queue.push_back(&c);
  }
  return out;
}

std::string npcValidityCode(const json::Value& v) {
  if (v.is_null()) return "";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    // Fractions are cut off, so 3.0 and 3 give the same code. Below 1e18 the value fits into 64
    // bits; larger ones are printed without the conversion.
    const double d = std::trunc(v.get<double>());
    if (std::fabs(d) < 1e18) return fmt::format("{}", static_cast<int64_t>(d));
    return fmt::format("{:.0f}", d);
  }
  if (v.is_string()) return v.get<std::string>();
  // The angle brackets keep booleans, arrays and objects from ever equaling a code: true becomes
  // <true>.
  return "<" + v.dump() + ">";
}

// The fallback covers unknown and absent codes. The search rows use 未标注, while the detail step
// passes empty text to learn that there is nothing to overwrite.
std::string npcValidityLabelWithFallback(const json::Value& v, std::string_view fallback) {
  const std::string code = npcValidityCode(v);
  if (code == "1") return "已废止";
  if (code == "2") return "已修改";
  if (code == "3") return "现行有效";
  if (code == "4") return "尚未生效";
  return std::string(fallback);
}

bool legalResearchPublicIP(const builtin::IPAddr& ip) { return !builtin::blockedFetchIP(ip); }

std::optional<Error> legalResearchContextError(const Context& ctx) {
  auto err = ctx.Err();
  if (!err) return std::nullopt;
  // Running out of time and being cancelled get different messages, so the user can tell whether
  // the search stopped by itself.
  if (err->Has(kDeadlineCode)) return Error::New("法律调研超时，已停止未完成的来源");
  return Error::New("法律调研已取消");
}

std::vector<std::string> legalResearchQueryCandidates(std::string_view query) {
  const std::string q = Trimmed(query);
  std::string t1 = RemoveArticleNumbers(q, " ");
  std::string t2 = t1;
  for (std::string_view mark : {"《", "》", "「", "」", "“", "”", "\"", "'"}) t2 = ReplaceAll(std::move(t2), mark, " ");
  std::string t3 = t2;
  static const RE2 words("请|帮我|查询|检索|查找|查一下|核验|验证|现行有效|法律依据|法条|法规|条文|原文|依据");
  RE2::GlobalReplace(&t3, words, " ");
  std::vector<std::string> out;
  // Ordered from the lightest cleaning to the heaviest, with the untouched query last.
  // 请查询《民法典》第五百七十七条 gives 请查询《民法典》, then 请查询 民法典, then 民法典, and the limit of three is reached
  // before the original.
  for (const std::string& c : {collapseWhitespace(t1), collapseWhitespace(t2), collapseWhitespace(t3), q}) {
    std::string t = Trimmed(c);
    // Forms shorter than two characters and repeats are passed over, so a short query may yield
    // fewer than three candidates or none.
    if (CodePoints(t) < 2 || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
    if (out.size() == 3) break;
  }
  return out;
}

std::vector<npcSearchStrategy> buildNPCSearchStrategies(std::string_view query) {
  // Code 3 limits the search to law in force. A query about repealed, amended or future law clears
  // the list, so the request carries no status filter.
  std::vector<std::string> status{"3"};
  if (ContainsAny(query, {"废止", "失效", "修改", "修订", "历史", "沿革", "旧法", "新旧", "尚未生效", "未生效", "施行前",
                          "生效前"})) {
    status.clear();
  }
  const auto candidates = legalResearchQueryCandidates(query);
  std::vector<npcSearchStrategy> out;
  for (const auto& c : candidates) {
    out.push_back({c, 1, 1, status, "标题精确:" + c});
    out.push_back({c, 1, 2, status, "标题模糊:" + c});
  }
  // Full-text search is limited to the first two candidates. Three candidates thus make eight
  // strategies, one candidate makes three, and none makes an empty list.
  for (size_t i = 0; i < candidates.size() && i < 2; ++i) {
    out.push_back({candidates[i], 2, 2, status, "正文模糊:" + candidates[i]});
  }
  return out;
}

double legalResearchIntentTitleAdjustment(std::string_view query, std::string_view title) {
  if (!ContainsAny(query, {"验收", "交付", "功能", "质量", "履行", "违约", "不符合", "未达到"})) return 0;
  // Tested before the standardisation words, so a title that contains words of both groups gets
  // the bonus. Queries without a word on performance or quality return 0 above and are not
  // affected.
  if (ContainsAny(title, {"民法典", "合同", "买卖", "承揽", "产品质量", "消费者权益", "建设工程", "工程质量", "竣工",
                          "招标投标", "政府采购"})) {
    return 0.22;
  }
  if (ContainsAny(title, {"标准化", "国家标准管理", "行业标准管理"})) return -0.32;
  return -0.26;
}

// An example: query 民法典 against 中华人民共和国民法典, in force, kind 法律, found by four strategies and
// without a source score, gives 0.28 + 0.2 + 0.22 + 0.125 = 0.825.
double scoreNPCRow(const npcSearchRow& row, std::string_view query, const std::vector<std::string>& labels) {
  const std::string title = ReplaceAll(stripNPCText(row.title), " ", "");
  std::string q = RemoveArticleNumbers(query, "");
  for (std::string_view mark : {"《", "》", " "}) q = ReplaceAll(std::move(q), mark, "");
  double score = npcValidityCode(row.sxx) == "3" ? 0.28 : 0;
  if (!q.empty()) {
    if (q == title) {
      score += 0.32;
    } else if (title.find(q) != std::string::npos) {
      score += 0.2;
    }
  }
  // Each strategy that found the record adds 0.055, up to the cap reached with the fourth.
  score += std::min(0.22, 0.055 * static_cast<double>(labels.size()));
  static const std::map<std::string, int> ranks = {{"宪法", 1},     {"法律", 2},     {"行政法规", 3},    {"地方性法规", 4},
                                                   {"司法解释", 5}, {"部门规章", 6}, {"地方政府规章", 7}};
  auto it = ranks.find(row.flxz);
  const int rank = it == ranks.end() ? 9 : it->second;
  // Rank 1 earns 0.14 and each further rank 0.015 less, so an unknown kind at rank 9 still gets
  // 0.02.
  score += std::max(0.0, 0.14 - 0.015 * (rank - 1));
  // The source's own score counts for little: 96 already reaches the cap, and a negative value
  // counts as 0.
  score += std::min(0.08, std::max(0.0, row.score / 1200));
  score += legalResearchIntentTitleAdjustment(query, title);
  // The parts can add up to more than 1, and the intent penalty can push a weak row below 0.
  return std::clamp(score, 0.0, 1.0);
}

std::string buildNPCDetailURL(std::string_view base, std::string_view id, std::string_view title) {
  std::string url = std::string(base) + "/detail?id=" + QueryComponent(id);
  const std::string t = Trimmed(title);
  if (!t.empty()) url += "&title=" + QueryComponent(t);
  return url;
}

std::string npcSearchBody(const npcSearchStrategy& s) {
  // json::Value keeps insertion order: the keys are written here in ascending order.
  json::Value body = {{"flfgCodeId", json::Value::array()},
                      {"gbrq", json::Value::array()},
                      {"gbrqYear", json::Value::array()},
                      {"orderByParam", {{"order", "-1"}, {"sort", ""}}},
                      {"pageNum", 1},
                      {"pageSize", 20},
                      {"searchContent", s.Query},
                      {"searchRange", s.Scope},
                      {"searchType", s.Mode},
                      {"sxrq", json::Value::array()},
                      {"sxx", s.Status.empty() ? json::Value::array() : json::Value(s.Status)},
                      {"xgzlSearch", false}};
  // Invalid UTF-8 in the query is written as the replacement character; the default handler would
  // throw.
  return body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Result<std::vector<npcSearchRow>> searchNPCByStrategy(const Context& ctx, const OfficialLawClient& client,
                                                      const npcSearchStrategy& strategy) {
  const std::string body = npcSearchBody(strategy);
  json::Value reply;
  VUSK_TRY(requestNPCJSON(ctx, client, "POST", client.base + "/law-search/search/list", &body, reply));
  if (!BusinessOK(reply)) {
    return Error::New(fmt::format("官方法规源拒绝了这次检索（错误码 {}）", BusinessCode(reply)));
  }
  std::vector<npcSearchRow> rows;
  const json::Value list = JSONAny(reply, "rows");
  // An accepted reply without a list of rows counts as nothing found, not as an error.
  if (!list.is_array()) return rows;
  for (const auto& r : list) {
    // The request asks for 20 rows, but the reply is not relied on to keep to that.
    if (rows.size() == kMaxRowsPerSearch) break;
    npcSearchRow row{JSONText(r, "bbbs"), JSONText(r, "title"), JSONText(r, "flxz"), JSONText(r, "zdjgName"),
                     JSONText(r, "gbrq"), JSONText(r, "sxrq"),  JSONAny(r, "sxx"),   0};
    const json::Value s = JSONAny(r, "score");
    if (s.is_number()) row.score = s.get<double>();
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<npcDetail> fetchNPCDetail(const Context& ctx, const OfficialLawClient& client, const std::string& id) {
  json::Value reply;
  VUSK_TRY(requestNPCJSON(ctx, client, "GET", client.base + "/law-search/search/flfgDetails?bbbs=" + QueryComponent(id),
                          nullptr, reply));
  if (!BusinessOK(reply)) {
    return Error::New(fmt::format("官方法规源拒绝了法规详情请求（错误码 {}）", BusinessCode(reply)));
  }
  const json::Value data = JSONAny(reply, "data");
  npcDetail d{JSONText(data, "bbbs"), JSONText(data, "title"), JSONText(data, "flxz"), JSONText(data, "zdjgName"),
              JSONText(data, "gbrq"), JSONText(data, "sxrq"),  JSONAny(data, "sxx"),   {}};
  if (data.is_object() && data.contains("content")) d.content = ContentNode(data["content"], 0);
  // The record must carry exactly the requested id; otherwise the details of one law could be
  // shown under another.
  if (Trimmed(d.bbbs).empty() || d.bbbs != id) return Error::New("官方法规详情返回的记录标识与候选不一致");
  if (Trimmed(d.title).empty()) return Error::New("官方详情接口未返回法规标题");
  return d;
}

Result<std::vector<OfficialLawResult>> searchOfficialLaws(const Context& ctx, const OfficialLawClient& client,
                                                          std::string_view query) {
  const std::vector<npcSearchStrategy> strategies = buildNPCSearchStrategies(query);
  if (strategies.empty()) return std::vector<OfficialLawResult>{};

  struct Outcome {
    // Outcomes arrive in the order the tasks finish, so each carries the index that leads back to
    // its strategy's label.
    size_t strategy;
    Result<std::vector<npcSearchRow>> rows;
  };
  // Guards free_slots and outcomes while the tasks run. After the block has joined them, the
  // results are read without it.
  std::mutex mu;
  std::condition_variable cv;
  size_t free_slots = kSearchSlots;
  std::vector<Outcome> outcomes;
  {
    // The tasks wake on a slot or on the end of the context.
    Context::Registration wake = ctx.OnCancel([&] {
      // With the lock held, the wake-up cannot fall between a task's test of the context and its
      // going to sleep, where it would be lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    // Declared after the registration and therefore destroyed first: the threads are joined while
    // a cancellation can still wake them.
    std::vector<std::jthread> tasks;
    tasks.reserve(strategies.size());
    for (size_t i = 0; i < strategies.size(); ++i) {
      tasks.emplace_back([&, i] {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return free_slots > 0 || ctx.Done(); });
          // The wait ends only with a free slot or a finished context, so the context's error
          // exists whenever this branch is taken.
          if (free_slots == 0 || ctx.Done()) {
            outcomes.push_back({i, *ctx.Err()});
            return;
          }
          --free_slots;
        }
        // Runs without the lock, so that the other tasks can take slots and post outcomes during
        // the request.
        auto rows = searchNPCByStrategy(ctx, client, strategies[i]);
        std::lock_guard lock(mu);
        outcomes.push_back({i, std::move(rows)});
        ++free_slots;
        cv.notify_all();
      });
    }
  }  // every task has posted its outcome

  std::optional<Error> first_error;
  std::vector<std::string> order;
  std::map<std::string, std::pair<npcSearchRow, std::vector<std::string>>> merged;
  for (auto& o : outcomes) {
    if (!o.rows.ok()) {
      // Failures caused by a deadline or by the end of the context are not kept, as the context
      // check after the merge reports those in its own words.
      if (!first_error && !o.rows.error().Has(kDeadlineCode) && !ctx.Done()) first_error = o.rows.error();
      continue;
    }
    for (auto& row : *o.rows) {
      if (Trimmed(row.bbbs).empty()) continue;
      // The first row seen for an id is kept; later ones only add their strategy's label, which
      // raises the score.
      auto [it, fresh] = merged.try_emplace(row.bbbs, row, std::vector<std::string>{});
      if (fresh) order.push_back(row.bbbs);
      it->second.second.push_back(strategies[o.strategy].Label);
    }
  }
  // Once the context has ended, rows already collected are discarded, so a partial search is not
  // passed off as a full one.
  if (auto err = legalResearchContextError(ctx)) return *err;
  if (merged.empty()) {
    // A failed strategy matters only when no row came from the others. Without any failure, an
    // empty merge is a valid result with no laws.
    if (first_error) return Error::WithCause("官方法规源暂时不可用：" + first_error->Text(), *first_error);
    return std::vector<OfficialLawResult>{};
  }

  std::vector<OfficialLawResult> candidates;
  for (const std::string& id : order) {
    const auto& [row, labels] = merged[id];
    const double score = scoreNPCRow(row, query, labels);
    if (score < kMinScore) continue;
    OfficialLawResult r;
    r.id = id;
    r.title = stripNPCText(row.title);
    r.lawType = defaultText(row.flxz, "未标注");
    r.authority = defaultText(row.zdjgName, "未标注");
    r.publishDate = defaultText(row.gbrq, "未标注");
    r.effectiveDate = defaultText(row.sxrq, "未标注");
    r.validity = npcValidityLabelWithFallback(row.sxx, "未标注");
    r.detailUrl = buildNPCDetailURL(client.base, id, r.title);
    r.score = score;
    for (const auto& l : labels) {
      // A strategy that returned the same record twice is named once.
      if (std::find(r.strategies.begin(), r.strategies.end(), l) == r.strategies.end()) r.strategies.push_back(l);
    }
    candidates.push_back(std::move(r));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const OfficialLawResult& a, const OfficialLawResult& b) {
    // Equal scores are ordered by title, so the result depends less on which task finished first.
    if (a.score != b.score) return a.score > b.score;
    return a.title < b.title;
  });
  // Cut before the details are fetched, which keeps the number of extra requests at five or fewer.
  if (candidates.size() > kMaxVerified) candidates.resize(kMaxVerified);

  std::vector<OfficialLawResult> verified;
  for (auto& c : candidates) {
    if (auto err = legalResearchContextError(ctx)) return *err;
    auto detail = fetchNPCDetail(ctx, client, c.id);
    // One failed detail drops that candidate alone. The row's data is never returned unchecked in
    // its place.
    if (!detail.ok()) continue;
    // Details overwrite the values of the search row, but only where they hold text, so a blank
    // field does not erase what is known.
    if (std::string t = stripNPCText(detail->title); !t.empty()) c.title = t;
    if (std::string v = Trimmed(detail->flxz); !v.empty()) c.lawType = v;
    if (std::string v = Trimmed(detail->zdjgName); !v.empty()) c.authority = v;
    if (std::string v = Trimmed(detail->gbrq); !v.empty()) c.publishDate = v;
    if (std::string v = Trimmed(detail->sxrq); !v.empty()) c.effectiveDate = v;
    if (std::string v = npcValidityLabelWithFallback(detail->sxx, ""); !v.empty()) c.validity = v;
    // Built again because the title, which is part of the address, may have just changed.
    c.detailUrl = buildNPCDetailURL(client.base, c.id, c.title);
    c.outline = collectNPCOutline(detail->content, 24, /*skip_articles=*/true);
    c.articles = std::make_shared<const npcArticleIndex>(collectNPCArticles(detail->content));
    verified.push_back(std::move(c));
  }
  // The last detail request may have failed because the context ended, which must not be reported
  // as a failed verification.
  if (auto err = legalResearchContextError(ctx)) return *err;
  // No candidate above the minimum score gives an empty list; candidates that all failed their
  // detail request give an error.
  if (!candidates.empty() && verified.empty()) {
    return Error::New("官方法规候选的详情接口核验失败，未返回任何未经核验的候选");
  }
  return verified;
}

}  // namespace vusk::desktop
