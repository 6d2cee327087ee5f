// The release feed: where the manifest of the build's channel is, how it reads, and what a
// manifest says about this machine's artifact. The manifest is not signed, so everything in it is
// outside input: it is read with a size cap, its addresses must be https, and the file name it
// implies never leaves the cache folder.
//
//   for (const std::string& url : update::manifestEndpoints(settings)) ...
//   update::Manifest m = VUSK_TRY(update::decodeManifest(body));
//   if (auto asset = m.AssetFor(settings.platform)) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/update/settings.h"
#include "internal/base/error.h"

namespace vusk::desktop::update {

inline constexpr size_t kMaxManifestBytes = 1 << 20;

struct Asset {
  std::string url;     // the artifact
  std::string sig;     // its detached minisign signature
  int64_t size = 0;    // bytes
  std::string sha256;  // hexadecimal, any letter case
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string download_page;
  std::map<std::string, Asset> platforms;

  // This platform's artifact, when the manifest has one.
  std::optional<Asset> AssetFor(const std::string& platform) const;
};

// Keys it does not declare are ignored; a declared key of the wrong type, duplicate keys or more
// than kMaxManifestBytes fail.
Result<Manifest> decodeManifest(std::string_view body);

// An address split as a URL parser does: the path percent-decoded, the rest as written.
struct URLParts {
  std::string scheme;  // lower case
  std::string userinfo, host, path;
  bool hasUserinfo = false, hasQuery = false, hasFragment = false, opaque = false;
};
Result<URLParts> splitURL(std::string_view url);

// The override alone when it is usable (https, a host, no user, query or fragment, not opaque,
// no blank or control character), none when it is set but not usable; else the channel feed.
std::vector<std::string> manifestEndpoints(const Settings& settings);
std::string downloadPage(const Settings& settings);

// The file name the artifact is cached under: the last element of the address's path, or a name
// made of the version and platform when that element is empty, ".", "..", "/" or not a plain
// file name.
std::string assetFileName(const Asset& asset, std::string_view version, std::string_view platform);

}  // namespace vusk::desktop::update
