/*
 * Checks the release feed, downloads and verifies this platform's artifact, and installs it from
 * the cache, reporting progress and failures to the page as events. A download runs from manifest
 * to artifact to signature to cache; installation starts from the cache alone and verifies again,
 * so the two can happen in different runs of the program. Checking emits no events and puts its
 * problems in the answer's `err`, while the other calls emit an "error" phase when they refuse or
 * fail. The methods are const and share only the settings and the event sink; the managed check
 * comes first in the public calls that reach the feed or the cache.
 */
#include "desktop/update/updater.h"

#include "desktop/update/fetch.h"
#include "desktop/update/install.h"
#include "internal/minisign/minisign.h"
#include "internal/semver/semver.h"

namespace vusk::desktop::update {
namespace {

using namespace std::chrono_literals;

constexpr auto kManifestDeadline = 15s;
constexpr auto kSignatureDeadline = 60s;
constexpr size_t kMaxSignatureBytes = 8 << 10;

// Addresses a manifest names are only taken when they are https: the manifest is not signed,
// and a plain or local address would be fetched or opened in the user's browser.
bool IsHTTPS(std::string_view url) {
  // An address that does not parse counts as refused; `ok()` has to stay first, because the later
  // terms read the parsed parts.
  auto parts = splitURL(url);
  return parts.ok() && parts->scheme == "https" && !parts->host.empty() && !parts->opaque;
}

}  // namespace

json::Value UpdateInfo::ToJSON() const {
  json::Value v = {{"available", available}, {"current", current}, {"latest", latest},
                   {"notes", notes},         {"channel", channel}, {"canSelfUpdate", canSelfUpdate}};
  // `manualOnly`, `manualReason` and `err` are left out when unset, so a reader has to take a
  // missing key as false or empty. The other keys are present in every answer.
  if (manualOnly) v["manualOnly"] = true;
  if (!manualReason.empty()) v["manualReason"] = manualReason;
  v["downloaded"] = downloaded;
  v["downloadUrl"] = downloadUrl;
  v["assetSize"] = assetSize;
  if (!err.empty()) v["err"] = err;
  return v;
}

json::Value UpdateDownloadResult::ToJSON() const {
  return {{"version", version}, {"channel", channel}, {"path", path}, {"size", size}, {"sha256", sha256}};
}

Updater::Updater(Settings settings, desktop::WindowEvents& events) : settings_(std::move(settings)), events_(events) {}

// Without the hook the program counts as not managed. The hook is asked at each call, so the
// answer can change while the program runs.
bool Updater::managed() const { return settings_.managed && settings_.managed(); }

bool Updater::canSelfUpdate() const {
  return !managed() && settings_.selfUpdate && minisign::ParsePublicKey(settings_.publicKey).ok();
}

// Tests the conditions of `canSelfUpdate` in the same order and names the first that fails; the
// result is empty when all hold. A managed build without a key reports the managed message.
std::string Updater::manualUpdateReason() const {
  if (managed()) return std::string(kManagedMessage);
  if (!settings_.selfUpdate) return std::string(kNotEnabledReason);
  if (!minisign::ParsePublicKey(settings_.publicKey).ok()) return std::string(kNoKeyReason);
  return "";
}

void Updater::emit(std::string_view phase, int64_t received, int64_t total, const std::string& err) const {
  json::Value payload = {{"phase", phase}, {"received", received}, {"total", total}};
  if (!err.empty()) payload["err"] = err;
  events_.Emit(std::string(kProgressEvent), payload);
}

// Hands the error back so that a caller can report and return in one statement.
Error Updater::failUpdate(Error error) const {
  emit("error", 0, 0, error.Text());
  return error;
}

// `selfUpdate` is not tested here: callers handle it earlier by opening the download page, which
// needs no key.
Status Updater::refusal() const {
  if (managed()) return Error::New(std::string(kManagedMessage));
  if (!minisign::ParsePublicKey(settings_.publicKey).ok())
    return Error::New("update: this build has no update signing key; refusing to download or install");
  return Ok();
}

// Addresses are tried in order, and the first body that both arrives and decodes wins. If the
// first answers 404 and the second decodes, the caller sees no error; if both fail, only the
// second's error is returned.
Result<Manifest> Updater::fetchManifest(const Context& ctx, netclient::HttpClient& client) const {
  const Fetcher fetcher{.client = &client, .wait = settings_.wait, .idle = settings_.http.idleTimeout};
  std::optional<Error> last;
  for (const std::string& url : manifestEndpoints(settings_)) {
    auto body = fetcher.fetchBytes(ctx, url, kMaxManifestBytes);
    if (!body.ok()) {
      last = body.error();
      continue;
    }
    auto manifest = decodeManifest(*body);
    if (manifest.ok()) return manifest;
    last = manifest.error();
  }
  if (!last) return Error::New("update: fetch manifest: no usable feed address");
  return Error::Wrap("update: fetch manifest", *last);
}

Result<Manifest> Updater::fetchManifestWithDeadline() const {
  auto client = VUSK_TRY(newHTTPClient(settings_, false));
  // One context serves all addresses, so the 15 s are shared: a first address that takes 10 s
  // leaves 5 s for the next.
  auto [ctx, cancel] = Context::WithTimeout(settings_.appContext, kManifestDeadline);
  auto manifest = fetchManifest(ctx, *client);
  cancel();
  return manifest;
}

UpdateInfo Updater::evaluate(const Manifest& manifest) const {
  UpdateInfo info;
  // Returns before the manifest is read, leaving `latest` and `downloadUrl` empty: the page gets a
  // reason but nothing to open.
  if (managed()) {
    info.current = settings_.version;
    info.channel = settings_.channel;
    info.manualOnly = true;
    info.manualReason = info.err = std::string(kManagedMessage);
    return info;
  }
  info.downloadUrl = !manifest.download_page.empty() && IsHTTPS(manifest.download_page) ? manifest.download_page
                                                                                          : downloadPage(settings_);
  info.canSelfUpdate = canSelfUpdate();
  info.manualOnly = !info.canSelfUpdate;
  info.manualReason = manualUpdateReason();
  info.current = settings_.version;
  info.latest = manifest.version;
  info.notes = manifest.notes;
  info.channel = settings_.channel;
  auto latest = semver::normalizeVersion(manifest.version);
  // Returning here keeps a malformed version away from the cache lookup below.
  if (!latest) {
    info.err = std::string(kNoValidVersion);
    return info;
  }
  auto current = semver::normalizeVersion(settings_.version);
  // Only a strictly newer release counts: v0.12.0 over v0.11.30 is available, v0.12.0 over itself
  // is not. A running version that does not parse gives false.
  info.available = current && semver::compareVersions(*latest, *current) > 0;
  // Independent of `available`: a newer release without an artifact for this platform is still
  // announced, with size 0 and `downloaded` false.
  if (auto asset = manifest.AssetFor(settings_.platform)) {
    info.assetSize = asset->size;
    info.downloaded = cachedUpdateMatches(settings_, manifest.version, *asset);
  }
  return info;
}

UpdateInfo Updater::CheckUpdate() const {
  // The empty manifest is only a placeholder, since `evaluate` answers a managed program without
  // reading it; no request is made.
  if (managed()) return evaluate(Manifest{});
  UpdateInfo info;
  info.current = settings_.version;
  info.channel = settings_.channel;
  info.canSelfUpdate = canSelfUpdate();
  // A version such as "dev" cannot be ordered against a release, so the feed is not asked and
  // `latest` repeats the running version.
  if (!semver::normalizeVersion(settings_.version)) {
    info.latest = settings_.version;
    return info;
  }
  auto manifest = fetchManifestWithDeadline();
  if (!manifest.ok()) {
    info.manualOnly = !info.canSelfUpdate;
    info.manualReason = manualUpdateReason();
    info.downloadUrl = downloadPage(settings_);
    // The page gets a fixed code instead of the network error, in an answer that still succeeds
    // and carries a download address.
    info.err = std::string(kSourceUnavailable);
    return info;
  }
  return evaluate(*manifest);
}

Status Updater::OpenDownloadPage() const {
  if (managed()) return failUpdate(Error::New(std::string(kManagedMessage)));
  std::string page = downloadPage(settings_);
  // A feed failure is not reported: the repository's page is opened instead, after at most the
  // manifest deadline.
  if (auto manifest = fetchManifestWithDeadline(); manifest.ok() && !manifest->download_page.empty() &&
                                                   IsHTTPS(manifest->download_page))
    page = manifest->download_page;
  if (settings_.openURL) settings_.openURL(page);
  return Ok();
}

Result<Updater::Verified> Updater::downloadVerify(const Asset& asset) const {
  auto client = VUSK_TRY(newHTTPClient(settings_, false));
  // The IPv4 client is optional, and a failure to build it only passes null. Both clients have to
  // outlive `fetcher`, which holds plain pointers.
  auto ipv4 = newHTTPClient(settings_, true);
  const Fetcher fetcher{.client = client.get(),
                        .ipv4 = ipv4.ok() ? ipv4->get() : nullptr,
                        .wait = settings_.wait,
                        .idle = settings_.http.idleTimeout};
  Verified out;
  // No total deadline is set here, as a large artifact may take long; the idle limit and the
  // application's context are what the fetcher gets to end it.
  out.bytes = VUSK_TRY(fetcher.download(settings_.appContext, asset.url, asset.size,
                                        [this](int64_t received, int64_t total) { emit("downloading", received, total); }));
  emit("verifying", asset.size, asset.size);
  {
    auto [ctx, cancel] = Context::WithTimeout(settings_.appContext, kSignatureDeadline);
    auto signature = fetcher.fetchBytes(ctx, asset.sig, kMaxSignatureBytes);
    cancel();
    // Unwrapped only after `cancel()`, because an early return would skip that call.
    out.signature = VUSK_TRY(std::move(signature));
  }
  // The digest comes from the unsigned manifest, so it cannot vouch for the origin; the signature
  // does that and goes first. Bytes leave this function only when both checks pass.
  VUSK_TRY(verifyWith(settings_.publicKey, out.bytes, out.signature));
  VUSK_TRY(checkSHA256(out.bytes, asset.sha256));
  return out;
}

Result<std::optional<UpdateDownloadResult>> Updater::DownloadUpdate() const {
  if (managed()) return failUpdate(Error::New(std::string(kManagedMessage)));
  // Comes before `refusal()`, so a build without self-update opens the page even when it also has
  // no key.
  if (!settings_.selfUpdate) {
    VUSK_TRY(OpenDownloadPage());
    return std::optional<UpdateDownloadResult>();
  }
  if (Status refused = refusal(); !refused.ok()) return failUpdate(refused.error());
  auto manifest = fetchManifestWithDeadline();
  if (!manifest.ok()) return failUpdate(manifest.error());
  // The version names the cached file and its record: only a real version is taken.
  if (!semver::normalizeVersion(manifest->version)) return failUpdate(Error::New(std::string(kNoValidVersion)));
  auto asset = manifest->AssetFor(settings_.platform);
  if (!asset) return failUpdate(Error::New("no update artifact for " + settings_.platform));
  // Both addresses are checked before either is requested, so a plain http signature address also
  // stops the artifact's download.
  for (const std::string* url : {&asset->url, &asset->sig})
    if (!IsHTTPS(*url)) return failUpdate(Error::New("update: artifact address is not https: " + *url));
  auto verified = downloadVerify(*asset);
  if (!verified.ok()) return failUpdate(verified.error());
  // Reached only with verified bytes; the signature is stored too, because installation checks it
  // again.
  auto rec = saveCachedUpdate(settings_, manifest->version, *asset, verified->bytes, verified->signature);
  if (!rec.ok()) return failUpdate(rec.error());
  emit("downloaded", rec->size, rec->size);
  return std::optional<UpdateDownloadResult>(
      UpdateDownloadResult{rec->version, rec->channel, rec->path, rec->size, rec->sha256});
}

Status Updater::InstallUpdate() const {
  if (managed()) return failUpdate(Error::New(std::string(kManagedMessage)));
  if (!settings_.selfUpdate) return OpenDownloadPage();
  if (Status refused = refusal(); !refused.ok()) return failUpdate(refused.error());
  auto verified = readVerifiedCachedUpdate(settings_);
  if (!verified.ok()) return failUpdate(verified.error());
  emit("installing", verified->record.size, verified->record.size);
  if (Status ok = applyLinux(settings_, *verified); !ok.ok()) return failUpdate(ok.error());
  emit("done", verified->record.size, verified->record.size);
  // Runs last, after "done" was sent, because it may end the program.
  if (settings_.afterInstall) settings_.afterInstall();
  return Ok();
}

Status Updater::ApplyUpdate() const {
  // A failed download stops here, so an older cached copy is not installed in its place.
  VUSK_TRY(DownloadUpdate());
  return InstallUpdate();
}

void RegisterMethods(desktop::BoundMethods& methods, desktop::WindowEvents& events, Settings settings) {
  // The handlers share this one updater and the last to go frees it. It keeps its own settings, so
  // later changes to the caller's record have no effect.
  auto updater = std::make_shared<const Updater>(std::move(settings), events);
  methods.Register("CheckUpdate", [updater](const json::Value&) -> Result<json::Value> {
    return updater->CheckUpdate().ToJSON();
  });
  methods.Register("OpenDownloadPage", [updater](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(updater->OpenDownloadPage());
    return json::Value();
  });
  methods.Register("DownloadUpdate", [updater](const json::Value&) -> Result<json::Value> {
    auto result = VUSK_TRY(updater->DownloadUpdate());
    return result ? result->ToJSON() : json::Value();
  });
  methods.Register("InstallUpdate", [updater](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(updater->InstallUpdate());
    return json::Value();
  });
  methods.Register("ApplyUpdate", [updater](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(updater->ApplyUpdate());
    return json::Value();
  });
}

}  // namespace vusk::desktop::update
