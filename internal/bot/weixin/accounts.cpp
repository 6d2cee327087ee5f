/*
 * Obtains bot accounts by QR-code login and keeps them as JSON files. StartLogin fetches a code
 * and returns a session; PollLogin asks for that code's status, may move the session to another
 * host, and on confirmation checks the base URL before it stores the account. What lasts between
 * calls is held in the caller's LoginSession and on disk.
 */
#include "internal/bot/weixin/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/config/stored_env.h"
#include "internal/fileutil/atomic.h"
#include "internal/netclient/http_client.h"

namespace vusk::bot::weixin {
namespace {

std::string EnvTrim(const std::string& name) {
  std::optional<std::string> v = config::envValue(name);
  return v ? std::string(TrimSpace(*v)) : "";
}

std::string UTCSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  // gmtime_r fills this local struct, where gmtime would share one static buffer between threads.
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string SchemeOf(std::string_view url) {
  const size_t sep = url.find("://");
  return sep == std::string_view::npos ? "https" : ToLowerASCII(url.substr(0, sep));
}

}  // namespace

Result<std::string> readPrivateFile(const std::string& path, size_t limit) {
  // A link planted in the accounts folder is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The type is read from the open descriptor, so the file judged is the file read even if the
  // name is replaced meanwhile. O_NONBLOCK keeps the open of a FIFO from waiting for a writer
  // before this test refuses it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + path + ": not a regular file");
  }
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    // Tested after each block, so a file of exactly `limit` bytes passes and memory use stays
    // within one 8192-byte block of the limit.
    if (out.size() > limit) {
      ::close(fd);
      return Error::New("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

Status ensureAccountDir() {
  const std::string support = config::userSupportDir();
  if (support.empty()) return Error::New(std::string(kDirUnavailable));
  const std::string dir = weixinAccountDir();
  // Parents come first because mkdir creates one level at a time.
  for (const std::string& p : {support, support + "/weixin", dir}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Error::New("mkdir " + p + ": " + std::strerror(errno));
  }
  // mkdir leaves the mode of an existing folder alone, so it is set here in either case.
  if (::chmod(dir.c_str(), 0700) != 0) return Error::New("chmod " + dir + ": " + std::strerror(errno));
  return Ok();
}

Endpoints DefaultEndpoints() {
  Endpoints e;
  e.Origin = std::string(config::kWeixinILinkBaseURL);
  e.RedirectHosts = {"weixin.qq.com", "wechat.com"};
  if (std::string v = EnvTrim("VUSK_WEIXIN_ILINK_ORIGIN"); !v.empty()) e.Origin = v;
  if (std::string v = EnvTrim("VUSK_WEIXIN_ILINK_HOSTS"); !v.empty()) {
    // Hosts from the environment replace the built-in list; they do not extend it.
    e.RedirectHosts.clear();
    for (std::string_view h : SplitFields(v)) e.RedirectHosts.emplace_back(h);
  }
  e.CAFile = EnvTrim("VUSK_WEIXIN_CA_FILE");
  return e;
}

// Keeps an account id from naming anything outside the accounts folder: "a/b" and ".." are
// refused. A NUL is refused because the C file calls would end the path there.
bool singleComponent(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != ".." &&
         name.find('\0') == std::string_view::npos;
}

std::string weixinAccountDir() {
  const std::string support = config::userSupportDir();
  if (support.empty()) return "";
  return support + "/weixin/accounts";
}

std::string savedAccountPath(const std::string& account_id) {
  const std::string dir = weixinAccountDir();
  if (dir.empty() || !singleComponent(account_id)) return "";
  return dir + "/" + account_id + ".json";
}

Result<SavedAccount> loadSavedAccount(const std::string& account_id) {
  const std::string path = savedAccountPath(account_id);
  if (path.empty()) return Error::New(std::string(kDirUnavailable));
  const std::string text = VUSK_TRY(readPrivateFile(path, 1 << 20));
  Json v = VUSK_TRY(json::ParsePeer(text, 1 << 20));
  if (!v.is_object()) return Error::New("parse " + path + ": not a JSON object");
  auto str = [&](const char* key) -> Result<std::string> {
    auto it = v.find(key);
    // A missing or null field loads as empty text, while a field of another type fails the whole
    // load. An empty token is therefore no error here, and callers test for it themselves.
    if (it == v.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Error::New("parse " + path + ": " + key + " is not a string");
    return it->get<std::string>();
  };
  SavedAccount a;
  a.Token = VUSK_TRY(str("token"));
  a.BaseURL = VUSK_TRY(str("base_url"));
  a.UserID = VUSK_TRY(str("user_id"));
  a.SavedAt = VUSK_TRY(str("saved_at"));
  return a;
}

Result<SavedAccount> loadAnySavedAccount() {
  const std::string dir = weixinAccountDir();
  if (dir.empty()) return Error::New(std::string(kDirUnavailable));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::New("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Five is the length of ".json", so a file with nothing before the suffix is skipped. Files
    // with "context-tokens" in their name are not taken for accounts.
    if (name.size() <= 5 || !name.ends_with(".json") || name.find("context-tokens") != std::string::npos) continue;
    struct stat st {};
    // lstat reports on a link itself, so links are left out here, just as readPrivateFile would
    // refuse them.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the choice the same on every run: the first name
  // whose file loads and holds a token.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Result<SavedAccount> a = loadSavedAccount(name.substr(0, name.size() - 5));
    if (a.ok() && !a->Token.empty()) return a;
  }
  return Error::New("no saved weixin account");
}

bool HasSavedAccount(const std::string& account_id) {
  if (!account_id.empty()) {
    Result<SavedAccount> a = loadSavedAccount(account_id);
    return a.ok() && !a->Token.empty();
  }
  // Without an id, the "default" account is tried before the scan of the whole folder.
  if (Result<SavedAccount> a = loadSavedAccount("default"); a.ok() && !a->Token.empty()) return true;
  return loadAnySavedAccount().ok();
}

Status saveAccount(const std::string& account_id, const SavedAccount& account) {
  const std::string path = savedAccountPath(account_id);
  // Tested before the folders are made, so an unusable id creates nothing on disk.
  if (path.empty()) return Error::New(std::string(kDirUnavailable));
  VUSK_TRY(ensureAccountDir());
  Json v = {{"token", account.Token}, {"base_url", account.BaseURL}, {"user_id", account.UserID},
            {"saved_at", account.SavedAt}};
  return fileutil::AtomicWriteFile(path, v.dump(2), 0600);
}

std::string fieldText(const Json& obj, std::string_view key) {
  // Callers that need a value must test for "<nil>" as well as for empty text, as `absent` does in
  // the login functions.
  if (!obj.is_object()) return "<nil>";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string joinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

bool allowedHost(std::string_view raw, const std::vector<std::string>& allowed) {
  std::string host = ToLowerASCII(TrimSpace(raw));
  if (!host.empty() && host.front() == '[') {
    // "[::1]:443" becomes "::1". In the branch below a port is cut only when there is exactly one
    // colon, so an IPv6 address without brackets stays whole.
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (const std::string& entry : allowed) {
    const std::string e = ToLowerASCII(TrimSpace(entry));
    if (e.empty()) continue;
    // The dot belongs to the comparison: with "wechat.com" allowed, "a.wechat.com" matches and
    // "mywechat.com" does not.
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return true;
  }
  return false;
}

// A confirmed login's base URL: the platform's own host (or the configured origin), on the
// origin's scheme, with no user, path tricks or other port games.
bool allowedBaseURL(std::string_view url, const Endpoints& endpoints) {
  if (url.find("://") == std::string_view::npos) return false;
  const std::string scheme = SchemeOf(url);
  const std::string want = SchemeOf(endpoints.Origin) == "http" ? "http" : "https";
  // https is accepted whatever the origin uses; http only when the origin is itself http.
  if (scheme != "https" && !(scheme == "http" && want == "http")) return false;
  std::string_view rest = url.substr(scheme.size() + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end).find_first_not_of("/") != std::string_view::npos) return false;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // std::min keeps substr from throwing on a short origin: "h" has no scheme and counts as https,
  // so the offset would be 5 + 3 = 8 and is cut to 1.
  const std::string origin = endpoints.Origin.substr(std::min(endpoints.Origin.size(), SchemeOf(endpoints.Origin).size() + 3));
  if (ToLowerASCII(authority) == ToLowerASCII(origin.substr(0, origin.find_first_of("/?#")))) return true;
  return allowedHost(authority, endpoints.RedirectHosts);
}

Result<Json> ilinkGET(const Context& ctx, const std::string& base, const std::string& path, const std::string& ca_file) {
  std::shared_ptr<netclient::HttpClient> client = VUSK_TRY(netclient::NewHTTPClient(
      {.Mode = "auto"}, {.DialTimeout = std::chrono::seconds(10), .Timeout = kLoginRequestTimeout, .CAFile = ca_file}));
  netclient::HttpRequest req{.Method = "GET", .URL = joinURL(base, path),
                             .Headers = {{"iLink-App-Id", std::string(kILinkAppID)},
                                         {"iLink-App-ClientVersion", std::string(kILinkClientVersion)}}};
  // This deadline covers the body as well as the request, so done() is called only after ReadAll
  // has finished.
  auto [bounded, done] = Context::WithTimeout(ctx, kLoginRequestTimeout);
  Result<std::unique_ptr<netclient::HttpResponse>> resp = client->Do(bounded, req);
  if (!resp.ok()) {
    done();
    return resp.error();
  }
  Result<std::string> body = netclient::ReadAll(**resp, kMaxBody);
  (*resp)->Close();
  done();
  if (!body.ok()) return body.error();
  const int status = (*resp)->Status();
  // The error carries at most the first 200 bytes of the answer.
  if (status >= 400) return Error::New("HTTP " + std::to_string(status) + ": " + body->substr(0, 200));
  return json::ParsePeer(*body, kMaxBody);
}

Result<LoginSession> StartLogin(const Context& ctx, const Endpoints& endpoints) {
  Result<Json> v = ilinkGET(ctx, endpoints.Origin, "/ilink/bot/get_bot_qrcode?bot_type=3", endpoints.CAFile);
  if (!v.ok()) return Error::Wrap("fetch qr code", v.error());
  auto absent = [](const std::string& s) { return s.empty() || s == "<nil>"; };
  const std::string code = fieldText(*v, "qrcode");
  if (absent(code)) return Error::New("weixin qr response missing qrcode");
  std::string image = fieldText(*v, "qrcode_img_content");
  // A missing image is no error: the session is still returned, with an empty QRCodeURL.
  if (absent(image)) image.clear();
  // The code serves as both SessionKey and QRCode, and polling begins at the configured origin.
  return LoginSession{code, code, image, endpoints.Origin, std::chrono::system_clock::now()};
}

PollOutcome PollLogin(const Context& ctx, LoginSession* session, const Endpoints& endpoints) {
  if (session == nullptr || session->QRCode.empty()) return {std::nullopt, "", Error::New("weixin login session is missing")};
  // A session moved by an earlier poll keeps asking its new host.
  const std::string base = session->BaseURL.empty() ? endpoints.Origin : session->BaseURL;
  Result<Json> v = ilinkGET(ctx, base, "/ilink/bot/get_qrcode_status?qrcode=" + session->QRCode, endpoints.CAFile);
  if (!v.ok()) return {std::nullopt, "", v.error()};
  auto absent = [](const std::string& s) { return s.empty() || s == "<nil>"; };
  const std::string status = fieldText(*v, "status");
  if (status == "expired") return {std::nullopt, status, Error::New("weixin qr code expired; rerun login")};
  if (status == "confirmed") {
    const std::string bot_id = fieldText(*v, "ilink_bot_id");
    const std::string token = fieldText(*v, "bot_token");
    std::string user = fieldText(*v, "ilink_user_id");
    std::string base_url = fieldText(*v, "baseurl");
    // An answer without a base URL gets the origin, which then goes through the same check as one
    // that was sent.
    if (absent(base_url)) base_url = endpoints.Origin;
    // The bot token is later sent to this address.
    if (!allowedBaseURL(base_url, endpoints)) {
      return {std::nullopt, status, Error::New("weixin login confirmed with an unexpected base URL: " + base_url)};
    }
    if (absent(user)) user.clear();
    if (absent(bot_id) || absent(token)) {
      return {std::nullopt, status, Error::New("weixin qr confirmed but credential payload is incomplete")};
    }
    const SavedAccount account{token, base_url, user, UTCSeconds(std::chrono::system_clock::now())};
    // The bot id goes first: if it cannot be a file name, saveAccount fails and "default" keeps
    // its earlier content. The second copy is the one HasSavedAccount looks for when it is given
    // no id.
    for (const std::string& id : {bot_id, std::string("default")}) {
      if (Status saved = saveAccount(id, account); !saved.ok()) return {std::nullopt, status, saved};
    }
    return {LoginResult{bot_id, token, base_url, user}, status, Ok()};
  }
  if (status == "scaned_but_redirect") {
    const std::string host = fieldText(*v, "redirect_host");
    if (!absent(host)) {
      // The bot token later goes wherever a login points; only the platform's own hosts count.
      if (host.find_first_of("/?#@") != std::string::npos || !allowedHost(host, endpoints.RedirectHosts)) {
        return {std::nullopt, status, Error::New("weixin login redirect to an unexpected host: " + host)};
      }
      // The real origin is https; a plain-http origin (a local stand-in) keeps its scheme.
      const std::string scheme = SchemeOf(endpoints.Origin) == "http" ? "http" : "https";
      // Changes the caller's session, so the next poll goes to this host. This poll still returns
      // without a result.
      session->BaseURL = scheme + "://" + host;
    }
  }
  // Any other status, and a redirect that names no host, ends here with neither result nor error,
  // which tells the caller to poll again.
  return {std::nullopt, status, Ok()};
}

}  // namespace vusk::bot::weixin
