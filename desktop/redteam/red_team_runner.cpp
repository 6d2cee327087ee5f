/*
 * Turns a configured model into a fixed endpoint and proxy route, and lets an HTTP request through
 * only while it still matches that endpoint. ResolveRedTeamRoute checks the base URL, builds the
 * final path, picks the proxy and hashes the result; RedTeamGuardedTransport::Do hashes each
 * request's URL in the same text form and compares. Both hashes must therefore be built from
 * identical spelling: lower-case scheme and host, an explicit port and a clean path. Refusals
 * carry a status and reason in the error chain, which ClassifyRedTeamRunError reads back once the
 * error has travelled up through the provider.
 */
#include "desktop/redteam/red_team_runner.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "internal/base/strings.h"
#include "internal/config/load.h"
#include "internal/config/provider_names.h"
#include "internal/netclient/proxy.h"
#include "internal/netclient/url.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {
namespace {

// The pieces of a URL as written: what the canonical checks compare before any normalising.
struct RawURL {
  std::string scheme;
  // May still hold user information and a port, which is why callers look for '@' here.
  std::string authority;
  std::string path;  // escaped, as written; empty when none
  bool has_query = false;
  bool has_fragment = false;
};

// Cuts without decoding or correcting anything, so a caller can compare the written path with its
// clean form. It gives nothing when "://" is missing or has no scheme before it; an empty
// authority passes and is left to the callers' host checks.
std::optional<RawURL> SplitURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  RawURL raw;
  raw.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t auth_end = rest.find_first_of("/?#");
  raw.authority = std::string(rest.substr(0, auth_end));
  if (auth_end == std::string_view::npos) return raw;
  rest = rest.substr(auth_end);
  const size_t path_end = rest.find_first_of("?#");
  raw.path = std::string(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    const auto tail = rest.substr(path_end);
    const size_t hash = tail.find('#');
    // A '?' counts as a query only before the first '#': "?a#b" has both, "#a?b" only a fragment.
    // With neither, both searches give npos and the comparison is false.
    raw.has_query = tail.find('?') < hash;
    raw.has_fragment = hash != std::string_view::npos;
  }
  return raw;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Any scheme other than https gets 80, so callers check for http or https first.
std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

bool DefaultPortOf(std::string_view scheme, std::string_view port) {
  return (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
}

// Host for the endpoint text: IPv6 addresses keep their brackets.
std::string HostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The NUL between parts keeps their borders in the hashed text: {"ab", "c"} and {"a", "bc"} give
// different input. Part order counts too, so reordering a call's list changes its digest.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('\0');
    out.append(p);
    first = false;
  }
  return out;
}

}  // namespace

// Resolves a path by its segments: empty ones and "." are dropped, ".." removes the one before it
// and does nothing at the root. "/a/./b/../c/" becomes "/a/c", and both "" and "/" become "/".
// Percent escapes are not decoded, so an escaped dot stays an ordinary segment.
std::string RedTeamCleanPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

json::Value RouteDisclosureJSON(const RedTeamRouteDisclosure& route) {
  json::Value v{{"decision", route.Decision}, {"mode", route.Mode}};
  // Left out for a direct route, so a reader must accept the key being absent.
  if (!route.ProxyOrigin.empty()) v["proxyOrigin"] = route.ProxyOrigin;
  v["fingerprint"] = route.Fingerprint;
  v["dynamicUnknown"] = route.DynamicUnknown;
  return v;
}

// Appends the provider's request path to the base path; a kind other than these two is an error,
// so no route is built for it. For openai, "/v1" gives "/v1/chat/completions" and "/" gives
// "/chat/completions".
Result<std::string> RedTeamFinalEndpointPath(std::string_view kind, std::string_view base_path) {
  std::string base = RedTeamCleanPath(base_path);
  const std::string k = Lower(TrimSpace(kind));
  auto strip = [](std::string& p, std::string_view suffix) {
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
      p.resize(p.size() - suffix.size());
    }
  };
  if (k == "openai") {
    strip(base, "/");
    return RedTeamCleanPath(base + "/chat/completions");
  }
  if (k == "anthropic") {
    strip(base, "/");
    // A base that already ends in "/v1" must not get it twice: "/v1" and "/" both lead to
    // "/v1/messages". The slash belongs to the suffix, so "/apiv1" is left whole.
    strip(base, "/v1");
    return RedTeamCleanPath(base + "/v1/messages");
  }
  return Error::New("该模型类型尚未通过独立红队 HTTP 边界验证");
}

// Decides from the text alone, without a name lookup: "localhost", any IPv4 address whose first
// byte is 127, or the IPv6 loopback address. Another name that happens to resolve to this machine
// does not count, and the IPv6 form is expected without brackets.
bool RedTeamLoopbackHost(std::string_view host) {
  const std::string h(TrimSpace(host));
  if (Lower(h) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The known origin is matched exactly, so the argument must be spelled as ResolveRedTeamRoute
// builds it, in lower case and without a default port. Otherwise only a plain http loopback origin
// is "not_vusk"; an https loopback one stays "unknown".
std::pair<bool, std::string> RedTeamGatewayClassification(std::string_view origin) {
  if (origin == kRedTeamKnownGatewayOrigin) return {false, "not_vusk"};
  auto raw = SplitURL(origin);
  auto parsed = netclient::ParseURL(origin);
  if (raw && parsed.ok() && raw->scheme == "http" && RedTeamLoopbackHost(parsed->host)) return {false, "not_vusk"};
  return {false, "unknown"};
}

// Must produce the same text as endpoint_text in ResolveRedTeamRoute, or every request would be
// refused as a changed route. A written default port and an omitted one hash alike, since the port
// is always filled in.
Result<std::string> RedTeamRequestFingerprint(std::string_view url) {
  const Error invalid = Error::New("red-team HTTP URL is invalid");
  auto raw = SplitURL(url);
  if (!raw || raw->has_query || raw->has_fragment || raw->authority.find('@') != std::string::npos) return invalid;
  auto parsed = netclient::ParseURL(url);
  if (!parsed.ok() || !parsed->user.empty() || parsed->has_password) return invalid;
  const std::string scheme = Lower(raw->scheme);
  const std::string host = Lower(parsed->host);
  if ((scheme != "http" && scheme != "https") || host.empty()) return invalid;
  // The path is refused rather than cleaned, because the request would be sent as written. An
  // empty path fails too, as its clean form is "/".
  if (RedTeamCleanPath(raw->path) != raw->path) return Error::New("red-team HTTP URL path is not canonical");
  const std::string port = parsed->port.empty() ? DefaultPort(scheme) : parsed->port;
  return redteam::SHA256Text(scheme + "://" + HostText(host) + ":" + port + raw->path);
}

Result<RedTeamRoute> ResolveRedTeamRoute(const config::Config& cfg, std::string_view model_ref) {
  std::string ref(TrimSpace(model_ref));
  // A blank reference falls back to the configured default model.
  if (ref.empty()) ref = cfg.DefaultModel;
  auto entry = cfg.ResolveModel(ref);
  if (!entry || !entry->Configured()) return Error::New("请选择已配置的模型");

  const std::string base_url(TrimSpace(entry->BaseURL));
  const Error malformed = Error::New("模型服务端点不符合红队披露要求");
  auto raw = SplitURL(base_url);
  if (!raw || raw->has_query || raw->has_fragment || raw->authority.find('@') != std::string::npos) return malformed;
  auto parsed = netclient::ParseURL(base_url);
  if (!parsed.ok() || parsed->host.empty() || !parsed->user.empty() || parsed->has_password) return malformed;
  const std::string scheme = Lower(raw->scheme);
  if (scheme != "http" && scheme != "https") return Error::New("模型服务端点必须使用 HTTP(S)");
  const std::string host = Lower(parsed->host);
  // Plain http is accepted for this machine only; a remote endpoint needs https. This runs on the
  // lower-cased scheme, so "HTTP" cannot slip past.
  if (scheme == "http" && !RedTeamLoopbackHost(host)) return Error::New("远程模型服务端点必须使用 HTTPS");
  const std::string port = parsed->port.empty() ? DefaultPort(scheme) : parsed->port;
  const std::string base_path = RedTeamCleanPath(raw->path);
  // An empty path is the one spelling allowed to differ from its clean form. "/v1/" is refused
  // because it cleans to "/v1".
  if (base_path != raw->path && !(raw->path.empty() && base_path == "/")) {
    return Error::New("模型服务端点路径必须为规范路径");
  }
  const std::string final_path = VUSK_TRY(RedTeamFinalEndpointPath(entry->Kind, base_path));
  // Always names the port, while the origin below drops a default one: https on 443 appears with
  // ":443" here and without it there.
  const std::string endpoint_text = scheme + "://" + HostText(host) + ":" + port + final_path;
  std::string origin = scheme + "://" + HostText(host);
  if (!DefaultPortOf(scheme, port)) origin += ":" + port;

  RedTeamRoute out;
  out.ProxySpec = cfg.NetworkProxySpec();
  auto chooser = netclient::ProxyFunc(out.ProxySpec);
  if (!chooser.ok()) return Error::New("网络代理配置无效");
  std::optional<std::string> proxy;
  // The proxy is asked for the final request address, not the base URL, so the disclosed decision
  // is for the address that will be called. No chooser, no result or an empty result all mean a
  // direct connection.
  if (*chooser) proxy = (*chooser)(origin + final_path);
  out.Route.Mode = netclient::NormalizeMode(out.ProxySpec.Mode);
  std::string proxy_digest = "direct";
  if (proxy && !proxy->empty()) {
    auto praw = SplitURL(*proxy);
    auto pparsed = netclient::ParseURL(*proxy);
    if (!praw || !pparsed.ok() || pparsed->host.empty() || praw->has_query || praw->has_fragment ||
        !(praw->path.empty() || praw->path == "/")) {
      return Error::New("模型代理路由无效");
    }
    out.PrivateProxyURL = *proxy;
    // The origin drops the user information, so the digest (published in the disclosure and the
    // policy) never covers a proxy password; the credential binding notices a changed one.
    std::string authority = praw->authority;
    // The last '@' ends the user information, so an '@' inside a password does not leave part of
    // it in the origin.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    out.Route.ProxyOrigin = Lower(praw->scheme) + "://" + authority;
    proxy_digest = redteam::SHA256Text(out.Route.ProxyOrigin);
    out.Route.Decision = "proxy";
  } else {
    out.Route.Decision = "direct";
  }
  // The mode is hashed next to the decision, so changing the proxy mode changes the fingerprint
  // even when the same connection results.
  out.Route.Fingerprint = redteam::SHA256Text(
      Join({endpoint_text, out.Route.Mode, out.Route.Decision, out.Route.ProxyOrigin, proxy_digest, "false"}));
  auto [gateway, status] = RedTeamGatewayClassification(origin);
  out.Endpoint = RedTeamResolvedEndpoint{.Kind = entry->Kind,
                                         .Name = entry->Name,
                                         .Model = entry->Model,
                                         .Origin = origin,
                                         .Path = final_path,
                                         .Fingerprint = redteam::SHA256Text(endpoint_text),
                                         .VUSKGateway = gateway,
                                         .VUSKGatewayStatus = status,
                                         .GatewayPolicyVersion = std::string(kRedTeamGatewayPolicyVersion)};
  out.ModelRef = entry->Name + "/" + entry->Model;
  out.ModelLabel = config::ModelLabel(cfg.Providers, *entry, entry->Model);
  // Moved last, since the endpoint, reference and label above still read the entry.
  out.Entry = std::move(*entry);
  return out;
}

// Any load failure becomes one fixed sentence; the loader's own error is not passed on.
Result<RedTeamRoute> ResolveRedTeamRouteForRoot(const std::string& case_root, std::string_view model_ref) {
  auto cfg = config::LoadForRoot(case_root, false);
  if (!cfg.ok()) return Error::New("当前模型配置不可用");
  return ResolveRedTeamRoute(*cfg, model_ref);
}

// Keyed digest over the model's names, the API key with its source, and the full proxy URL, so a
// change in any of them shows without the secrets being kept. Results compare only under the same
// process nonce. It gives 64 hex digits, or an empty string when the HMAC call fails.
std::string RedTeamCredentialBinding(std::string_view process_nonce, const config::ProviderEntry& entry,
                                     std::string_view private_proxy_url) {
  const std::string data = Join({entry.Name, entry.Model, entry.APIKeyEnv, entry.APIKeySourceLabel(), entry.APIKey(),
                                 private_proxy_url});
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), process_nonce.data(), static_cast<int>(process_nonce.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// With a cause, the new error shows the cause's text and keeps it in the chain; the status and
// reason travel as a detail beside the text.
Error RedTeamGuardError(std::string status, std::string reason, std::optional<Error> cause) {
  auto detail = std::make_shared<RedTeamGuardDetail>(std::move(status), std::move(reason));
  if (!cause) return Error::New("red-team guard rejected the request").WithDetail(detail);
  return Error::WithCause(cause->Text(), *cause).WithDetail(detail);
}

// A detail with an empty status or reason does not end the search: the walk moves to the next
// cause, where a complete one may sit. The defaults apply only when the chain holds none.
std::pair<std::string, std::string> ClassifyRedTeamRunError(const Error& err, std::string default_status,
                                                            std::string default_reason) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Find looks down the chain; stop at the first guard failure with both parts.
    if (const auto* d = e->Find<RedTeamGuardDetail>(); d && !d->Status.empty() && !d->Reason.empty()) {
      return {d->Status, d->Reason};
    }
  }
  return {std::move(default_status), std::move(default_reason)};
}

namespace {
// A refusal keeps its text and cause and says that sending again cannot help, so the provider
// client does not retry what the transport refused.
Error Refused(const Error& err) { return Error::WithCause(err.Text(), err, std::string(netclient::kInvalidRequestCode)); }

// Sends `req` and waits for its answer to begin no later than `by`; past it the transfer is ended
// and `late` is set. Once the answer's headers came, the rest is read under `ctx` alone.
Result<std::unique_ptr<netclient::HttpResponse>> DoAnsweredBy(netclient::HttpClient& next, const Context& ctx,
                                                              const netclient::HttpRequest& req,
                                                              Context::Clock::time_point by, bool& late) {
  // The transfer is a child of the run's context, so cancelling the run still ends it, while the
  // timer hangs off the background context and fires only for the deadline or its own cancel.
  const auto transfer = Context::WithCancel(ctx);
  const auto timer = Context::WithDeadline(Context::Background(), by);
  std::atomic<bool> passed{false};
  Result<std::unique_ptr<netclient::HttpResponse>> done = Error::New("red-team request not sent");
  {
    Context::Registration watch = timer.first.OnCancel([&passed, cut = transfer.second] {
      // Set before the cut, so that when the cut makes Do return, the flag already tells a missed
      // deadline from an ordinary failure.
      passed.store(true);
      cut();
    });
    done = next.Do(transfer.first, req);
  }
  timer.second();  // the watch is gone: ending the timer ends nothing else
  late = passed.load();
  // Headers may arrive just as the deadline fires; the transfer is cancelled by then, so the
  // response is closed and the try counts as late.
  if (late && done.ok()) (*done)->Close();
  return done;
}
}  // namespace

Result<std::unique_ptr<netclient::HttpResponse>> RedTeamGuardedTransport::Do(const Context& ctx,
                                                                             const netclient::HttpRequest& req) {
  if (req.Method != "POST" || !next_) return Refused(Error::New(std::string(kRedTeamRequestRejected)));
  // The declared length: a body source's size, else the plain body. A source that cannot say
  // its size, or a caller's own framing header, is refused before anything is sent.
  int64_t declared = static_cast<int64_t>(req.Body.size());
  if (req.Source) {
    if (!req.Source->Open || req.Source->Size < 0) return Refused(redteam::ErrControlUnavailable());
    declared = req.Source->Size;
  }
  for (const auto& [name, value] : req.Headers) {
    const std::string n = Lower(name);
    if (n == "transfer-encoding") return Refused(redteam::ErrControlUnavailable());
    // Compared as text, so "0512" is refused for a body of 512 bytes.
    if (n == "content-length" && value != std::to_string(declared)) return Refused(redteam::ErrControlUnavailable());
  }
  // A limit of zero or less switches this check off. With a limit set, an empty body is refused as
  // well as one that is too long.
  if (max_bytes_ > 0 && (declared < 1 || declared > max_bytes_)) return Refused(redteam::ErrControlUnavailable());
  auto fingerprint = RedTeamRequestFingerprint(req.URL);
  if (!fingerprint.ok() || *fingerprint != expected_) {
    return Refused(RedTeamGuardError("revoked", "route_changed", Error::New("red-team HTTP endpoint drifted")));
  }
  if (!guard_) return Refused(Error::New("red-team HTTP guard is unavailable"));
  // Runs after the cheap local checks and before the try is recorded or sent. Refused keeps the
  // guard's error as its cause, so its status and reason can still be classified.
  if (auto st = guard_(ctx); !st.ok()) return Refused(st.error());
  netclient::HttpRequest sent = req;
  std::shared_ptr<RedTeamServiceTrace::Try> watched;
  std::optional<Context::Clock::time_point> answer_by;
  if (trace_) {
    watched = trace_->StartTry(sent);
    // No try is handed out once the request is settled, and sending anyway would leave an exchange
    // the trace does not know.
    if (!watched) return Refused(Error::New("red-team request settled before it was sent"));
    answer_by = trace_->AnswerDeadline();
  }
  bool late = false;
  // A deadline exists only when there is a trace, which is why the late branch can use trace_
  // unchecked.
  auto done = answer_by ? DoAnsweredBy(*next_, ctx, sent, *answer_by, late) : next_->Do(ctx, sent);
  if (late) {
    // A service that took the request and gave no answer in the run's time: not tried again.
    trace_->NoAnswer(watched);
    return Refused(Error::New("red-team model service gave no answer within the run's latency limit"));
  }
  if (!done.ok()) {
    if (trace_) trace_->Failed(watched, done.error());
    // Returned without Refused, unlike the rejections above, so this layer does not mark a
    // transport failure as pointless to retry.
    return std::move(done).error();
  }
  std::unique_ptr<netclient::HttpResponse> resp = std::move(*done);
  const int status = resp->Status();
  // Recorded before the redirect check, so the trace also sees an answer that is then refused.
  // Other statuses, 4xx and 5xx included, go back to the caller as responses.
  if (trace_) trace_->Answered(status, resp->Header("Content-Type"));
  // No redirect is followed: an answer that names another address ends the request here.
  if (status >= 300 && status < 400) {
    resp->Close();
    return Refused(RedTeamGuardError("revoked", "route_changed", Error::New("red-team HTTP endpoint drifted")));
  }
  return resp;
}

}  // namespace vusk::desktop
