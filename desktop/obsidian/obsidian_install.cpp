// The Obsidian install: the latest release looked up over HTTPS, its x86_64 AppImage streamed
// into a temporary file beside ~/Applications/Obsidian.AppImage while its SHA-256 is computed,
// and renamed into place only when the digest is the one pinned for that version.
#include "desktop/obsidian/obsidian_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "desktop/core/bridge.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/redirect.h"
#include "internal/fileutil/write_all.h"

namespace vusk::desktop {

namespace {

using namespace std::chrono_literals;

// Covers the whole release lookup, redirects and body included.
constexpr auto kLookupTimeout = 12s;
constexpr auto kDownloadTimeout = 30min;
// A peer that sends nothing for this long has stalled: the download ends.
constexpr auto kIdleTimeout = 60s;
constexpr size_t kMaxReleaseBytes = 4u << 20;
// Bounds the bytes actually received, whatever length the server announces.
constexpr int64_t kMaxAppImageBytes = int64_t{1} << 30;
constexpr std::string_view kUserAgent = "VUSK-Halvane";
constexpr std::string_view kReleaseRoute = "/repos/obsidianmd/obsidian-releases/releases/latest";

std::string lower(std::string_view s) { return ToLower(s); }

// stat follows links, so a link to an executable counts. The regular-file test is needed because
// directories usually carry the execute bit too.
bool executableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Searches PATH itself and skips empty and relative entries, so a program in the current directory
// is never taken for an installed one.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && dir.front() == '/' && executableFile(std::string(dir) + "/" + name)) return true;
  }
  return false;
}

Result<std::shared_ptr<netclient::HttpClient>> client(const ObsidianOptions& o) {
  netclient::TransportOptions t;
  t.DialTimeout = 10s;
  t.TLSHandshakeTimeout = 10s;
  t.ResponseHeaderTimeout = 30s;
  t.CAFile = o.caFile;
  return netclient::NewHTTPClient({}, t);
}

Status requireHTTPS(const std::string& url) {
  if (!lower(url).starts_with("https://")) return Error::New("只接受 HTTPS 地址：" + url);
  return Ok();
}

}  // namespace

// Picks the first asset that is an AppImage not marked as ARM. Malformed assets are skipped rather
// than failing the lookup; only a missing version or no match at all is an error.
Result<ObsidianAsset> obsidianAssetFromRelease(const json::Value& release) {
  if (!release.is_object() || !release.contains("tag_name") || !release["tag_name"].is_string()) {
    return Error::New("发布信息缺少版本号");
  }
  std::string version = release["tag_name"].get<std::string>();
  // The table of pinned digests is searched with this text, so a tag "v1.2.3" is looked up as
  // "1.2.3".
  if (version.starts_with('v')) version.erase(0, 1);
  // A missing or non-array "assets" becomes an empty loop and ends in the no-package error below.
  const json::Value& assets = release.contains("assets") ? release["assets"] : json::Value();
  for (const json::Value& a : assets.is_array() ? assets : json::Value::array()) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string()) continue;
    if (!a.contains("browser_download_url") || !a["browser_download_url"].is_string()) continue;
    const std::string name = lower(a["name"].get<std::string>());
    // Compared in lower case: "Obsidian-1.2.3-arm64.AppImage" is skipped,
    // "Obsidian-1.2.3.AppImage" is taken.
    if (!name.ends_with(".appimage") || name.find("arm64") != std::string::npos ||
        name.find("aarch64") != std::string::npos) {
      continue;
    }
    return ObsidianAsset{a["browser_download_url"].get<std::string>(), version};
  }
  return Error::New("最新版本中未找到适配当前系统的安装包");
}

// Empty when HOME is unset or not absolute. run() reports that as an error, and executableFile
// answers false for it.
std::string obsidianAppImagePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return {};
  return std::string(home) + "/Applications/Obsidian.AppImage";
}

ObsidianInstaller::ObsidianInstaller(ObsidianOptions options) : options_(std::move(options)) {}

// The install thread uses `this`, so destruction must block until it ends, which can take as long
// as the running download.
ObsidianInstaller::~ObsidianInstaller() { wait(); }

void ObsidianInstaller::wait() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

bool ObsidianInstaller::ObsidianInstalled() const { return executableFile(obsidianAppImagePath()) || onPath("obsidian"); }

// Returns at once; the outcome is told only through the events that run() emits.
void ObsidianInstaller::InstallObsidian() {
  // One at a time: a second request while one runs is that same install.
  if (running_.exchange(true)) return;
  std::lock_guard lock(mu_);
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread
  // terminates the program. The wait is short, as clearing running_ is that thread's last step.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] {
    run();
    running_ = false;
  });
}

// Called on the install thread, so the callback in options_ must cope with that.
void ObsidianInstaller::emit(const std::string& state, const std::string& message, int percent) {
  if (options_.emit) options_.emit("obsidian:install", {{"state", state}, {"message", message}, {"percent", percent}});
}

// Asks for the newest release and returns its version and address, which run() uses only if the
// version has a pinned digest.
Result<ObsidianAsset> ObsidianInstaller::latestAsset() {
  const std::string url = options_.apiOrigin + std::string(kReleaseRoute);
  VUSK_TRY(requireHTTPS(url));
  auto http = VUSK_TRY(client(options_));
  auto [ctx, cancel] = Context::WithTimeout(options_.parent, kLookupTimeout);
  netclient::HttpRequest req{.URL = url,
                             .Headers = {{"User-Agent", std::string(kUserAgent)},
                                         {"Accept", "application/vnd.github+json"}}};
  auto res = netclient::DoFollowingRedirects(ctx, *http, req);
  if (!res.ok()) {
    cancel();
    return res.error();
  }
  const int status = (*res)->Status();
  // The body is read before the context is cancelled, and only for status 200; an error page is
  // never fetched or parsed.
  auto body = status == 200 ? netclient::ReadAll(**res, kMaxReleaseBytes) : Result<std::string>(std::string());
  (*res)->Close();
  cancel();
  if (status != 200) return Error::New("GitHub API 返回 " + std::to_string(status));
  if (!body.ok()) return body.error();
  json::Value release = VUSK_TRY(json::Parse(*body, {.max_bytes = kMaxReleaseBytes}));
  return obsidianAssetFromRelease(release);
}

// Streams the package into a temporary file, hashing as it goes, and touches `dest` only in the
// final replace. A failure before that leaves an earlier file at `dest` as it was.
Status ObsidianInstaller::download(const ObsidianAsset& asset, const std::string& digest, const std::string& dest) {
  VUSK_TRY(requireHTTPS(asset.url));
  const std::string dir = std::filesystem::path(dest).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("create " + dir + ": " + ec.message());
  // Next to `dest`, so the final move stays within one filesystem; the random part keeps attempts
  // from colliding.
  const std::string tmp = dest + "." + VUSK_TRY(RandomHex(8)) + ".tmp";
  fileutil::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileutil::OsError("create", tmp, errno);
  // From here on the temporary file exists, so each failure return goes through this to delete it.
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  auto http = client(options_);
  if (!http.ok()) return fail(http.error());
  auto [ctx, cancel] = Context::WithTimeout(options_.parent, kDownloadTimeout);
  netclient::HttpRequest req{.URL = asset.url, .Headers = {{"User-Agent", std::string(kUserAgent)}}};
  auto res = netclient::DoFollowingRedirects(ctx, **http, req);
  if (!res.ok()) {
    cancel();
    return fail(res.error());
  }
  std::unique_ptr<netclient::HttpResponse> body = std::move(*res);
  if (body->Status() != 200) {
    body->Close();
    cancel();
    return fail(Error::New("下载返回 HTTP " + std::to_string(body->Status())));
  }
  // 0 means no announced length: the download proceeds without percentage events.
  int64_t total = 0;
  if (const std::string length = body->Header("Content-Length"); !length.empty()) total = std::atoll(length.c_str());
  Sha256Stream sha;
  int64_t received = 0;
  int last = -1;
  for (;;) {
    std::string piece;
    // Two limits apply: each read gets a fresh 60 s, while the context caps the whole transfer at
    // 30 minutes.
    auto more = body->Read(piece, std::chrono::steady_clock::now() + kIdleTimeout);
    if (!more.ok()) {
      body->Close();
      cancel();
      return fail(more.error());
    }
    received += static_cast<int64_t>(piece.size());
    if (received > kMaxAppImageBytes) {
      body->Close();
      cancel();
      return fail(Error::New("安装包超过 1 GiB，已停止下载"));
    }
    // Hashing the same bytes that are written saves reading a file of up to 1 GiB a second time.
    sha.Update(piece);
    if (Status st = fileutil::WriteAll(fd.get(), piece, tmp); !st.ok()) {
      body->Close();
      cancel();
      return fail(st.error());
    }
    if (total > 0) {
      // With 200 MB announced, 50 MB received gives 25. The cap holds the figure at 100 if more
      // arrives than was announced, and only a changed figure is emitted.
      const int percent = static_cast<int>(std::min<int64_t>(received * 100 / total, 100));
      if (percent != last) {
        last = percent;
        emit("downloading", "正在下载 Obsidian " + asset.version + "…", percent);
      }
    }
    if (!*more) break;
  }
  body->Close();
  cancel();
  // An exact text comparison, which is why run() passes the pinned digest in lower case.
  if (sha.Hex() != digest) return fail(Error::New("安装包校验失败（SHA-256 与记录的不一致），没有安装"));
  // The file stays at 0600 until the digest has matched, and becomes executable only now.
  if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0755) != 0) return fail(fileutil::OsError("sync", tmp, errno));
  // Replacing the descriptor with an empty one closes the file before it is moved.
  fd = fileutil::UniqueFd();
  if (Status st = fileutil::ReplaceFile(tmp, dest); !st.ok()) return fail(st.error());
  (void)fileutil::SyncDirectory(dir);
  return Ok();
}

// The body of the install thread. Each path ends with one "done" or "error" event, so the page
// always learns the outcome.
void ObsidianInstaller::run() {
  // Any installed copy ends the job, whatever its version; this doesn't update an existing
  // install.
  if (ObsidianInstalled()) {
    emit("done", "Obsidian 已安装。", 100);
    return;
  }
  const std::string dest = obsidianAppImagePath();
  if (dest.empty()) {
    emit("error", "找不到用户主目录，无法安装 Obsidian。", 0);
    return;
  }
  emit("downloading", "正在获取 Obsidian 最新版本…", 0);
  auto asset = latestAsset();
  if (!asset.ok()) {
    log::Warn("desktop", "obsidian-install: resolve latest failed", {{"err", asset.error().Text()}});
    if (options_.openURI) (void)options_.openURI(options_.downloadPage);
    emit("error",
         "无法连接 Obsidian 官方下载服务器（网络可能受限）。已为您打开 Obsidian 官网下载页，请手动下载并安装后重试。", 0);
    return;
  }
  auto pinned = options_.pinned.find(asset->version);
  // A release newer than the pinned table stops here before any download. Unlike the two network
  // failures, this path names the download page in its message but doesn't open it.
  if (pinned == options_.pinned.end()) {
    log::Warn("desktop", "obsidian-install: version not pinned", {{"version", asset->version}});
    emit("error", "Obsidian " + asset->version + " 的安装包尚未经过核验，没有安装。可手动前往 " + options_.downloadPage + " 下载。",
         0);
    return;
  }
  emit("downloading", "正在下载 Obsidian " + asset->version + "（约 200MB，请保持联网）…", 0);
  if (Status st = download(*asset, ToLower(pinned->second), dest); !st.ok()) {
    log::Warn("desktop", "obsidian-install: download failed", {{"err", st.error().Text()}});
    if (options_.openURI) (void)options_.openURI(options_.downloadPage);
    emit("error", "Obsidian 下载失败：" + st.error().Text() + "。已为您打开 Obsidian 官网下载页，请手动下载并安装后重试。", 0);
    return;
  }
  log::Info("desktop", "obsidian-install: installed", {{"path", dest}, {"version", asset->version}});
  emit("done", "Obsidian 安装完成。", 100);
}

Status ObsidianInstaller::OpenDownloadPage() const {
  if (!options_.openURI) return Error::New("无法打开 Obsidian 下载页");
  if (Status st = options_.openURI(options_.downloadPage); !st.ok()) {
    log::Warn("desktop", "obsidian: open download page", {{"err", st.error().Text()}});
    return Error::New("无法打开 Obsidian 下载页，请在浏览器中访问 " + options_.downloadPage);
  }
  return Ok();
}

// The handlers hold `installer` by reference, so it must outlive their registration in `m`.
void RegisterObsidianMethods(BoundMethods& m, ObsidianInstaller& installer) {
  m.Register("OpenObsidianDownloadPage", [&installer](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(installer.OpenDownloadPage());
    return json::Value();
  });
  m.Register("ObsidianInstalled", [&installer](const json::Value&) -> Result<json::Value> {
    return installer.ObsidianInstalled();
  });
  // Answers null as soon as the thread is started, or when an install is already running; null
  // doesn't mean that the install succeeded.
  m.Register("InstallObsidian", [&installer](const json::Value&) -> Result<json::Value> {
    installer.InstallObsidian();
    return json::Value();
  });
}

}  // namespace vusk::desktop
