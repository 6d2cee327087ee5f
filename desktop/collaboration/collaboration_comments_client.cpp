// The comment service client. Unlike the rest of collaboration, the desktop program itself talks
// to the service here, with the sign-in's bearer token: one exchange per call, 15 s at most,
// redirects never followed, at most 256 KiB read (the limits the page keeps), and a strict contract
// on a receipt. A receipt outside the contract is a permanent `server_contract_invalid` outcome.
#include <algorithm>
#include <initializer_list>
#include <string>

#include "desktop/collaboration/collaboration_comments.h"
#include "desktop/collaboration/collaboration_fields.h"
#include "desktop/organisations/organization_native.h"
#include "desktop/organisations/organization_native_http.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxAnswerDepth = 64;

Error Err(std::string_view text) { return Error::New(std::string(text)); }

collaborationCommentExchange Failure(std::string state, std::string code, bool retry = false,
                                     std::chrono::seconds delay = kCollaborationCommentRetryDelay) {
  collaborationCommentExchange out{.state = std::move(state), .code = std::move(code)};
  if (retry) out.nextAttemptAt = FormatRFC3339Nano(collaborationTime() + delay);
  return out;
}

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") as a time; read by hand, as the
// C library's month and day names follow the lawyer's locale.
std::optional<SystemTime> HTTPDate(std::string_view text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  const auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (char c : text.substr(at, n)) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const size_t month = kMonths.find(text.substr(8, 3));
  const int day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || day < 1 || day > 31 || year < 1970 || hour > 23 ||
      minute > 59 || second > 60 || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month / 3 + 1)),
                                         std::chrono::day(unsigned(day))};
  if (!date.ok()) return std::nullopt;
  return SystemTime(std::chrono::sys_days(date)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// The wait a 408, 429 or 5xx asks for: the service's Retry-After (seconds or an HTTP date) when it
// is longer than the usual wait, at most an hour, so a service cannot stop the comments for good.
std::chrono::seconds RetryDelay(std::string_view retry_after) {
  const std::string_view text = TrimSpace(retry_after);
  std::chrono::seconds asked{0};
  if (!text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    asked = std::chrono::seconds(std::stoull(std::string(text)));
  } else if (auto at = HTTPDate(text)) {
    asked = std::chrono::duration_cast<std::chrono::seconds>(*at - collaborationTime());
  }
  return std::clamp(asked, kCollaborationCommentRetryDelay, std::chrono::seconds(3600));
}
collaborationCommentExchange Breach() { return Failure("permanent_error", "server_contract_invalid"); }

bool Keys(const json::Value& v, std::initializer_list<std::string_view> known) {
  return v.is_object() && json::CheckKnownKeys(v, known, "collaboration comment receipt").ok();
}

bool Actor(const json::Value& v, const char* key, std::optional<CollaborationCommentActor>* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!Keys(*it, {"id", "publicId", "name"})) return false;
  CollaborationCommentActor a;
  if (!collabfields::I64(*it, "id", &a.id) || !collabfields::Str(*it, "publicId", &a.publicId) ||
      !collabfields::Str(*it, "name", &a.name)) {
    return false;
  }
  *out = std::move(a);
  return true;
}

bool Comment(const json::Value& v, RemoteCollaborationComment& c) {
  using collabfields::Str;
  using collabfields::U64;
  return Keys(v, {"id", "caseId", "taskId", "sequence", "author", "body", "status", "revision", "createdAt",
                  "updatedAt", "resolvedBy", "resolvedAt"}) &&
         Str(v, "id", &c.id) && Str(v, "caseId", &c.caseId) && Str(v, "taskId", &c.taskId) &&
         U64(v, "sequence", &c.sequence) && Actor(v, "author", &c.author) && Str(v, "body", &c.body) &&
         Str(v, "status", &c.status) && U64(v, "revision", &c.revision) && Str(v, "createdAt", &c.createdAt) &&
         Str(v, "updatedAt", &c.updatedAt) && Actor(v, "resolvedBy", &c.resolvedBy) &&
         Str(v, "resolvedAt", &c.resolvedAt);
}

// The error answer's `message`: shown to the lawyer only when it is a short Chinese text.
std::string ServiceReason(std::string_view body) {
  auto v = json::ParseStrict(body, kMaxCollaborationCommentAnswer, kMaxAnswerDepth);
  if (!v.ok() || !v->is_object()) return "";
  auto it = v->find("message");
  if (it == v->end() || !it->is_string()) return "";
  const std::string reason(TrimSpace(it->get<std::string>()));
  return validCollaborationCommentServiceReason(reason) ? reason : "";
}

// The service's own code of an error answer ({"code": "…"}), or "" when it gave none readable.
std::string ErrorCode(std::string_view body) {
  auto v = json::ParseStrict(body, kMaxCollaborationCommentAnswer, kMaxAnswerDepth);
  if (!v.ok() || !v->is_object()) return "";
  auto it = v->find("code");
  if (it == v->end() || !it->is_string()) return "";
  const std::string code = it->get<std::string>();
  const bool safe = !code.empty() && code.size() <= 80 && code[0] >= 'a' && code[0] <= 'z' &&
                    code.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
  return safe ? code : "";
}

// The conflicts a comment operation records under their own code; any other 409 is a conflict.
constexpr std::string_view kCommentConflictCodes[] = {"task_revision_conflict", "comment_revision_conflict",
                                                      "comment_id_conflict"};
// The codes that mean the frozen access no longer holds (as the page's table names them).
constexpr std::string_view kRevalidationCodes[] = {"client_upgrade_required", "access_revision_required",
                                                   "access_revision_conflict", "access_revalidation_required",
                                                   "case_revision_conflict"};

}  // namespace

Result<std::string> nativeCollaborationCommentEndpoint(std::string_view origin, std::string_view path) {
  const Error invalid = Err("Halvane协作服务地址无效");
  auto url = netclient::ParseURL(origin);
  const size_t authority = origin.find("://");
  if (!url.ok() || url->host.empty() || !url->user.empty() || url->has_password || url->has_query ||
      authority == std::string_view::npos || origin.find_first_of("?#@\\") != std::string_view::npos ||
      origin.find('/', authority + 3) != std::string_view::npos) {
    return invalid;
  }
  // The bearer token travels only over HTTPS, except to this machine.
  if (url->scheme != "https" && !(url->scheme == "http" && isLoopbackAuthHost(url->host))) return invalid;
  if (!path.starts_with("/api/collaboration/") || path.find("..") != std::string_view::npos ||
      path.find_first_of("?#\\") != std::string_view::npos) {
    return invalid;
  }
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f) return invalid;
  }
  return std::string(origin) + std::string(path);
}

// The same table of outcomes as the page's (collab_routes.js failureOf), in the same order.
collaborationCommentExchange collaborationCommentHTTPFailure(int status, std::string_view body,
                                                              std::string_view retry_after) {
  const std::string code = ErrorCode(body);
  const auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), code) != std::end(list); };
  if (code == "access_ended") return Failure("access_ended", "access_ended");
  if (status == 401) {
    collaborationCommentExchange out = Failure("auth_required", "auth_required");
    out.signOut = true;
    return out;
  }
  if (status == 426 || status == 428 || in(kRevalidationCodes)) {
    return Failure("permanent_error", "access_revalidation_required");
  }
  const auto said = [&](collaborationCommentExchange out) {
    out.reason = ServiceReason(body);
    return out;
  };
  if (status == 409) return said(Failure("conflict", in(kCommentConflictCodes) ? code : "conflict"));
  if (status == 408) return Failure("retry_wait", "request_timeout", true, RetryDelay(retry_after));
  if (status == 429) return Failure("retry_wait", "rate_limited", true, RetryDelay(retry_after));
  if (status == 403) return said(Failure("permanent_error", "permission_denied"));
  if (status == 404) return said(Failure("permanent_error", "not_found"));
  if (status >= 400 && status < 500) return said(Failure("permanent_error", "invalid_request"));
  if (status >= 500) return Failure("retry_wait", "server_unavailable", true, RetryDelay(retry_after));
  return Breach();
}

Status rejectDuplicateCollaborationCommentJSONKeys(std::string_view text) {
  // The reader refuses repeated keys in any object, trailing data and nesting deeper than 64
  // without recursing, so a body of 256 KiB of "[" ends as an error, not a crash.
  auto parsed = json::ParseStrict(text, kMaxCollaborationCommentAnswer, kMaxAnswerDepth);
  if (parsed.ok()) return Ok();
  if (parsed.error().Has(json::kDuplicateKeyCode)) return Err("批注服务器 JSON 含重复对象键");
  if (parsed.error().Has(json::kTooDeepCode)) return Err("批注服务器 JSON 结构无效");
  return parsed.error();
}

Result<CollaborationCommentReceipt> decodeStrictCollaborationCommentReceipt(std::string_view body) {
  const Error breach = Err("批注服务器回执不符合安全合同");
  if (!rejectDuplicateCollaborationCommentJSONKeys(body).ok()) return breach;
  auto v = json::ParseStrict(body, kMaxCollaborationCommentAnswer, kMaxAnswerDepth);
  if (!v.ok() || !Keys(*v, {"comment", "caseRevision", "accessRevision"})) return breach;
  CollaborationCommentReceipt r;
  auto comment = v->find("comment");
  if (comment != v->end() && !comment->is_null() && !Comment(*comment, r.comment)) return breach;
  if (!collabfields::U64(*v, "caseRevision", &r.caseRevision) ||
      !collabfields::U64(*v, "accessRevision", &r.accessRevision)) {
    return breach;
  }
  return r;
}

json::Value collaborationCommentReceiptJSON(const CollaborationCommentReceipt& r) {
  const RemoteCollaborationComment& c = r.comment;
  return {{"comment",
           {{"id", c.id},
            {"caseId", c.caseId},
            {"taskId", c.taskId},
            {"sequence", c.sequence},
            {"author", collaborationCommentActorJSON(c.author)},
            {"body", c.body},
            {"status", c.status},
            {"revision", c.revision},
            {"createdAt", c.createdAt},
            {"updatedAt", c.updatedAt},
            {"resolvedBy", collaborationCommentActorJSON(c.resolvedBy)},
            {"resolvedAt", c.resolvedAt}}},
          {"caseRevision", r.caseRevision},
          {"accessRevision", r.accessRevision}};
}

std::string collaborationCommentReceiptHash(const CollaborationCommentReceipt& r) {
  // Compact, keys in record order, < > & U+2028 U+2029 escaped: the writer's defaults.
  auto text = json::Write(collaborationCommentReceiptJSON(r));
  return sha256Hex(text.ok() ? *text : "");
}

Result<collaborationCommentExchange> nativeCollaborationCommentRequest(Account& account,
                                                                       const CommentsHTTPSessionSnapshot& session,
                                                                       std::string_view method, std::string_view path,
                                                                       const std::optional<json::Value>& body) {
  const std::string url = VUSK_TRY(nativeCollaborationCommentEndpoint(session.origin, path));
  const Error unbuildable = Err("无法构造批注服务器请求");
  if (method != "GET" && method != "POST") return unbuildable;
  netclient::HttpRequest request{.Method = std::string(method),
                                 .URL = url,
                                 .Headers = {{"Authorization", "Bearer " + session.token},
                                             {"Accept", "application/json"}}};
  if (body) {
    auto text = json::Write(*body);
    if (!text.ok()) return unbuildable;
    request.Body = std::move(*text);
    request.Headers.emplace_back("Content-Type", "application/json");
  }
  // The organisation exchange: 15 s under the window's context, no redirect followed, the body
  // capped while it is read.
  OrganizationNativeHTTP http({.session = &account.session,
                               .parent = [&account] { return account.WindowContext().value_or(Context::Background()); },
                               .timeout = kCollaborationCommentExchangeTimeout});
  auto answer = http.Exchange(std::move(request), kMaxCollaborationCommentAnswer);
  if (!answer.ok()) {
    const std::string code = organizationNativeErrorCode(answer.error());
    if (code == kOrgInvalidRequest) return unbuildable;
    if (code == kOrgContractInvalid) return Breach();
    return Failure("retry_wait", code == kOrgRequestTimeout ? "request_timeout" : "network_error", true);
  }
  if (answer->status < 200 || answer->status > 299) return collaborationCommentHTTPFailure(answer->status, answer->body, answer->retryAfter);
  if (organizationMediaType(answer->contentType) != "application/json") return Breach();
  auto receipt = decodeStrictCollaborationCommentReceipt(answer->body);
  if (!receipt.ok()) return Breach();
  return collaborationCommentExchange{.receipt = std::move(*receipt)};
}

}  // namespace vusk::desktop
