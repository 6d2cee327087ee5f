// `vusk upgrade`: replaces the running program with the newest signed release. The release list
// names the archive; SHA256SUMS must carry a valid minisign signature by the build's release key
// before its digest of the archive is believed; only then is the executable taken out of the
// archive and renamed over the running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::cli {

struct ghAsset {
  std::string Name, BrowserDownloadURL;
  int64_t Size = 0;
};
struct ghRelease {
  std::string TagName;
  std::vector<ghAsset> Assets;
};

// Where releases come from and what this build is; the defaults are the build's own.
struct UpgradeOptions {
  std::string APIBase;       // "https://api.github.com"
  std::string DownloadBase;  // "https://github.com"
  std::string Owner, Repository;
  std::string OS, Arch;      // "linux", "amd64" or "arm64"
  std::string PublicKey;     // minisign public key of the release signer
  std::string CAFile;        // certificate authorities instead of the system's (tests)
  std::string Executable;    // the file to replace; empty: the running executable
  // A download that sends nothing for this long fails (the run as a whole has 15 minutes).
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
};
UpgradeOptions DefaultUpgradeOptions();

// The exit code: 0 after a replacement, a check or when already up to date, 1 on failure, 2 on
// a flag error.
int upgradeCommand(const std::vector<std::string>& args, std::string_view version);
int upgradeCommandWith(const std::vector<std::string>& args, std::string_view version,
                       const UpgradeOptions& options);

bool isCLITag(std::string_view tag);
Result<ghRelease> fetchLatestRelease(const Context& ctx, netclient::HttpClient& client,
                                     const UpgradeOptions& options);
// The whole body of a 200 answer after any redirects, at most `limit` bytes; fails when no byte
// comes for `idle`.
Result<std::string> fetchBytes(const Context& ctx, netclient::HttpClient& client, const std::string& url,
                               size_t limit, std::chrono::milliseconds idle = std::chrono::seconds(60));
// The signed trusted comment must name the release being installed, exactly as its tag.
Status checkSignedVersion(std::string_view trustedComment, std::string_view tag);
Status verifyChecksum(std::string_view data, std::string_view fileName, std::string_view checksumFile);
std::string humanSize(int64_t bytes);

}  // namespace vusk::cli
