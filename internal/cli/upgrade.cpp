/*
 * Runs the upgrade as one chain in which each step must succeed before the next: pick a release
 * from the list, compare versions, download the archive, check it, then replace the executable.
 * Downloads are held in memory, so nothing reaches the disk here before the checks pass. The
 * signature is checked over SHA256SUMS, its trusted comment ties those sums to the release tag,
 * and the sums in turn vouch for the archive. One context with a single time limit spans all the
 * requests.
 */
#include "internal/cli/upgrade.h"


#include <cinttypes>

#include "internal/base/build_info.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/cli/flags.h"
#include "internal/config/load.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/minisign/minisign.h"
#include "internal/netclient/redirect.h"
#include "internal/selfreplace/selfreplace.h"
#include "internal/semver/semver.h"
#include "internal/tui/width.h"

#ifndef VUSK_RELEASE_PUBLIC_KEY
#define VUSK_RELEASE_PUBLIC_KEY ""
#endif

namespace vusk::cli {
namespace {

// In bytes: 4 MiB for the release list, 1 MiB for the sums, 8 KiB for the signature and 512 MiB
// for the archive. They bound how much memory a server's answer can take.
constexpr size_t kMaxReleaseList = 4 << 20;
constexpr size_t kMaxChecksumFile = 1 << 20;
constexpr size_t kMaxSignatureFile = 8 << 10;
constexpr int64_t kMaxArchive = int64_t{512} << 20;
constexpr auto kRunTimeout = std::chrono::minutes(15);

std::string SHA256Hex(std::string_view data) { return Sha256Hex(data); }

std::string StatusText(int status) {
  switch (status) {
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

// Fields of a JSON object by key, the key compared without regard to case.
const json::Value* Field(const json::Value& obj, std::string_view key) {
  // Only the object's key is lowered, so `key` must be passed in lower case. The first match wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ToLowerASCII(it.key()) == key) return &it.value();
  return nullptr;
}

// A missing field and one of another type both give "", so a release without a usable tag is
// skipped by isCLITag rather than ending the run.
std::string TextField(const json::Value& obj, std::string_view key) {
  const json::Value* v = Field(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

Status checkSignedVersion(std::string_view trustedComment, std::string_view tag) {
  std::string_view signed_version = TrimSpace(trustedComment);
  // The comparison is on text, not on versions: apart from surrounding whitespace, "v1.2.0" and
  // "1.2.0" count as different.
  if (signed_version == TrimSpace(tag)) return Ok();
  return Error::New("SHA256SUMS is signed for " + Quote(signed_version) + ", not for " + Quote(tag) +
                    "; refusing to install");
}

UpgradeOptions DefaultUpgradeOptions() {
  UpgradeOptions o;
  o.APIBase = "https://api.github.com";
  o.DownloadBase = "https://github.com";
  o.Owner = "Kordwell";
  o.Repository = "vusk";
  o.OS = BuildOS();
  o.Arch = BuildArch();
  o.PublicKey = VUSK_RELEASE_PUBLIC_KEY;
  return o;
}

bool isCLITag(std::string_view tag) {
  tag = TrimSpace(tag);
  // The digit after the "v" is what counts: "v1.4.0" passes, while "v", "vnext" and "1.4.0" do
  // not.
  return tag.size() > 1 && tag[0] == 'v' && tag[1] >= '0' && tag[1] <= '9';
}

Result<std::string> fetchBytes(const Context& ctx, netclient::HttpClient& client, const std::string& url,
                               size_t limit, std::chrono::milliseconds idle) {
  netclient::HttpRequest req;
  req.URL = url;
  req.Headers = {{"User-Agent", "vusk-cli"}};
  // Download addresses answer with a redirect to a content network; the signature, not the
  // host, vouches for what arrives.
  auto resp = VUSK_TRY(netclient::DoFollowingRedirects(ctx, client, req));
  if (resp->Status() != 200) return Error::New("GET " + url + ": " + StatusText(resp->Status()));
  // A body that stops moving ends after `idle`, not after the whole run's limit.
  std::string body;
  for (;;) {
    auto more = resp->Read(body, std::chrono::steady_clock::now() + idle);
    if (!more.ok()) {
      resp->Close();
      if (more.error().Has(netclient::kReadDeadlineCode))
        return Error::New("GET " + url + ": no data for " + std::to_string(idle.count() / 1000) + " s");
      return more.error();
    }
    // Tested after each read and before the end of the body is accepted, so the last piece counts
    // too. The buffer can pass the limit by what one read adds before the download is dropped.
    if (body.size() > limit) {
      resp->Close();
      return Error::New("GET " + url + ": larger than " + std::to_string(limit) + " bytes");
    }
    if (!*more) return body;
  }
}

Result<ghRelease> fetchLatestRelease(const Context& ctx, netclient::HttpClient& client,
                                     const UpgradeOptions& options) {
  netclient::HttpRequest req;
  req.URL = options.APIBase + "/repos/" + options.Owner + "/" + options.Repository + "/releases";
  req.Headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "vusk-cli"}};
  auto resp = VUSK_TRY(netclient::DoFollowingRedirects(ctx, client, req));
  if (resp->Status() != 200) return Error::New("GitHub API: " + StatusText(resp->Status()));
  // The extra byte lets the next test tell a list of exactly the maximum size from a longer one.
  std::string body = VUSK_TRY(netclient::ReadAll(*resp, kMaxReleaseList + 1));
  if (body.size() > kMaxReleaseList) return Error::New("GitHub API: release list too large");
  json::Value list = VUSK_TRY(json::Parse(body));
  if (!list.is_array()) return Error::New("GitHub API: release list is not an array");
  // The list's own order decides: the first entry with a CLI tag is returned, and versions are not
  // compared. With v1.2.9 listed before v1.3.0, v1.2.9 is the result.
  for (const json::Value& r : list) {
    if (!r.is_object()) continue;
    ghRelease rel;
    rel.TagName = TextField(r, "tag_name");
    if (!isCLITag(rel.TagName)) continue;
    if (const json::Value* assets = Field(r, "assets"); assets != nullptr && assets->is_array()) {
      for (const json::Value& a : *assets) {
        if (!a.is_object()) continue;
        ghAsset asset{TextField(a, "name"), TextField(a, "browser_download_url"), 0};
        // A size that is absent or not an integer stays 0, which upgradeCommandWith later refuses
        // as out of range.
        if (const json::Value* size = Field(a, "size"); size != nullptr && size->is_number_integer())
          asset.Size = size->get<int64_t>();
        rel.Assets.push_back(std::move(asset));
      }
    }
    return rel;
  }
  return Error::New("no CLI release (v*) found in recent releases");
}

Status verifyChecksum(std::string_view data, std::string_view fileName, std::string_view checksumFile) {
  const std::string got = SHA256Hex(data);
  std::string_view rest = TrimSpace(checksumFile);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    // A last line without a newline leaves `nl` at npos: the whole rest was taken as the line, and
    // emptying `rest` ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> words;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    // The name must match the second word exactly. The first line that names the file settles the
    // result, so a later duplicate is not consulted; blank or one-word lines are passed over.
    if (words.size() < 2 || words[1] != fileName) continue;
    if (ToLowerASCII(words[0]) == got) return Ok();
    return Error::New(i18n::Sprintf(i18n::M().UpgradeChecksumMismatchFmt, got, words[0]));
  }
  return Error::New(i18n::Sprintf(i18n::M().UpgradeChecksumNotFoundFmt, fileName));
}

std::string humanSize(int64_t b) {
  char buf[64];
  // 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB". Just below that last
  // step rounding shows: 1048575 prints as "1024.0 KiB".
  if (b >= 1048576) std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / 1048576);
  else if (b < 1024) std::snprintf(buf, sizeof buf, "%" PRId64 " B", b);
  else std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(b) / 1024);
  return buf;
}

int upgradeCommand(const std::vector<std::string>& args, std::string_view version) {
  return upgradeCommandWith(args, version, DefaultUpgradeOptions());
}

int upgradeCommandWith(const std::vector<std::string>& args, std::string_view version,
                       const UpgradeOptions& o) {
  const i18n::Messages& m = i18n::M();
  // Lines carry names and errors from the unsigned release list and its servers: their
  // controls are shown as text, never sent to the terminal.
  auto say = [&](const std::string& line) { std::fprintf(o.Out, "%s\n", tui::Sanitize(line).c_str()); };
  // Returns the exit code as well, so a failing step can report and leave in one statement.
  auto fail = [&](const std::string& line) {
    std::fprintf(o.Err, "%s %s\n", m.ErrorPrefix.c_str(), tui::Sanitize(line).c_str());
    return 1;
  };
  FlagSet fs("upgrade");
  fs.SetOutput(o.Err);
  bool& check = fs.Bool("check", false, "check for updates without installing");
  bool& force = fs.Bool("force", false, "reinstall even if already on the latest version");
  if (!fs.Parse(args).ok()) return 2;

  // A version that cannot be normalized has nothing to be compared with, so the run ends here, for
  // a check too.
  auto current = semver::normalizeVersion(version);
  if (!current) return fail(m.UpgradeDevBuild);
  // Without the release key nothing downloaded could be trusted: an install is refused before
  // any request; a check installs nothing and needs no key.
  auto key = minisign::ParsePublicKey(o.PublicKey);
  // An unusable key gets past this line only for a check, which returns before `*key` is read.
  if (!key.ok() && !check) return fail("this build has no release signing key; cannot verify updates");

  netclient::ProxySpec proxy;
  // A configuration that fails to load does not stop the upgrade; the proxy settings then keep
  // their defaults.
  if (auto cfg = config::Load(false); cfg.ok()) proxy = cfg->NetworkProxySpec();
  netclient::TransportOptions transport;
  transport.ResponseHeaderTimeout = std::chrono::seconds(60);
  transport.CAFile = o.CAFile;
  auto client = netclient::NewHTTPClient(proxy, transport);
  if (!client.ok()) return fail(client.error().Text());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRunTimeout);

  say(m.UpgradeChecking);
  auto rel = fetchLatestRelease(ctx, **client, o);
  if (!rel.ok()) return fail(i18n::Sprintf(m.UpgradeFetchFailed, rel.error()));
  std::string latest = TrimSpace(rel->TagName).starts_with("v") ? std::string(TrimSpace(rel->TagName))
                                                                 : "v" + std::string(TrimSpace(rel->TagName));
  auto latest_canonical = semver::normalizeVersion(latest);
  if (!latest_canonical) return fail(m.UpgradeInvalidVersion);
  // Only a strictly newer release counts as an update. With --force the run goes on for an equal
  // or older one as well, so the listed release can replace a newer build.
  if (semver::compareVersions(*latest_canonical, *current) > 0) {
    say(i18n::Sprintf(m.UpgradeAvailableFmt, *current, latest));
  } else if (!force) {
    say(m.UpgradeAlreadyLatest);
    return 0;
  } else {
    say(m.UpgradeForcing);
  }
  // A check exits with 0 whether or not an update exists; only the printed line tells the two
  // apart.
  if (check) return 0;

  const std::string prefix = "vusk-" + o.OS + "-" + o.Arch;
  const ghAsset* asset = nullptr;
  // The prefix leaves the ending open: "vusk-linux-amd64" matches "vusk-linux-amd64.tar.gz". The
  // first match in the list's order is used.
  for (const ghAsset& a : rel->Assets)
    if (a.Name.starts_with(prefix)) {
      asset = &a;
      break;
    }
  if (asset == nullptr) return fail(i18n::Sprintf(m.UpgradeNoAssetFmt, prefix));
  say(i18n::Sprintf(m.UpgradeDownloadingFmt, asset->Name, humanSize(asset->Size)));
  // Must come before the download, where the listed size becomes the byte limit: a negative one
  // cast to size_t would turn into a huge limit. A body shorter than listed is not caught by size
  // but by its digest.
  if (asset->Size <= 0 || asset->Size > kMaxArchive)
    return fail(i18n::Sprintf(m.UpgradeDownloadFailed, Error::New("listed size " + std::to_string(asset->Size) + " is out of range")));
  auto archive = fetchBytes(ctx, **client, asset->BrowserDownloadURL, static_cast<size_t>(asset->Size), o.IdleTimeout);
  if (!archive.ok()) return fail(i18n::Sprintf(m.UpgradeDownloadFailed, archive.error()));

  say(m.UpgradeVerifying);
  const std::string sums_url =
      o.DownloadBase + "/" + o.Owner + "/" + o.Repository + "/releases/download/" + rel->TagName + "/SHA256SUMS";
  auto sums = fetchBytes(ctx, **client, sums_url, kMaxChecksumFile, o.IdleTimeout);
  if (!sums.ok()) return fail(i18n::Sprintf(m.UpgradeChecksumFailed, sums.error()));
  auto signature = fetchBytes(ctx, **client, sums_url + ".minisig", kMaxSignatureFile, o.IdleTimeout);
  if (!signature.ok()) return fail(i18n::Sprintf(m.UpgradeChecksumFailed, signature.error()));
  // Verified before any line of the sums is read. The result is the signed trusted comment, needed
  // for the next check.
  auto trusted = minisign::Verify(*key, *sums, *signature);
  if (!trusted.ok())
    return fail(i18n::Sprintf(m.UpgradeChecksumFailed, Error::Wrap("SHA256SUMS signature", trusted.error())));
  // The release list is not signed: only the signed trusted comment says which release these
  // sums belong to. An older release served under a newer tag would otherwise be installed.
  if (Status bound = checkSignedVersion(*trusted, latest); !bound.ok()) return fail(bound.error().Text());
  if (Status ok = verifyChecksum(*archive, asset->Name, *sums); !ok.ok()) return fail(ok.error().Text());

  // Unpacking waits until the digest has matched, so the extractor never sees an archive that
  // failed the checks.
  auto binary = selfreplace::extractBinary(*archive, asset->Name, "vusk");
  if (!binary.ok()) return fail(i18n::Sprintf(m.UpgradeExtractFailed, binary.error()));
  say(m.UpgradeApplying);
  if (Status ok = selfreplace::replaceBinary(*binary, o.Executable); !ok.ok())
    return fail(i18n::Sprintf(m.UpgradeApplyFailed, ok.error()));
  say(i18n::Sprintf(m.UpgradeSuccessFmt, *current, latest));
  return 0;
}

}  // namespace vusk::cli
