// The update cache: one verified artifact, its signature and `downloaded.json` in the folder
// "VUSK/updates" of the user's cache folder (0700). An artifact reaches the cache only after its
// signature and digest passed, and is checked again, both ways, before it is installed.
//
// Invariant: every file here is replaced whole (temporary file, flushed, renamed, folder
// flushed) with mode 0600, and only names inside the cache folder are ever read or written,
// whatever `downloaded.json` says.
//
//   update::CachedUpdate rec = VUSK_TRY(update::saveCachedUpdate(settings, m.version, asset, bytes, sig));
//   auto verified = VUSK_TRY(update::readVerifiedCachedUpdate(settings));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/update/feed.h"
#include "desktop/update/settings.h"
#include "internal/base/error.h"

namespace vusk::desktop::update {

struct CachedUpdate {
  std::string version;   // the manifest's, as given
  std::string channel;   // the build's
  std::string platform;  // this machine's key
  std::string path;      // the cached artifact
  int64_t size = 0;
  std::string sha256;    // the manifest's, as given
  std::string downloadedAt;  // RFC 3339, UTC, whole seconds
};

struct VerifiedUpdate {
  CachedUpdate record;
  std::string bytes;
};

// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view bytes);
// "update: sha256 mismatch: got %s want %s" unless the digest equals `expected` ignoring case.
Status checkSHA256(std::string_view bytes, std::string_view expected);
bool fileSHA256Matches(const std::string& path, std::string_view expected);

// Nothing, "update: parse public key: ..." or "update: signature verification failed".
Status verifyWith(std::string_view publicKey, std::string_view message, std::string_view signature);

// Created with mode 0700 when missing.
Result<std::string> updateCacheDir(const Settings& settings);
std::string updateMetadataPath(const Settings& settings);
// Replaces `path` through a temporary file in its folder; file and folder flushed.
Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// Checks the digest again, stores the artifact and its signature, then `downloaded.json`.
Result<CachedUpdate> saveCachedUpdate(const Settings& settings, const std::string& version, const Asset& asset,
                                      std::string_view bytes, std::string_view signature);
Result<CachedUpdate> loadCachedUpdate(const Settings& settings);
// A valid cached copy of exactly this artifact exists.
bool cachedUpdateMatches(const Settings& settings, const std::string& version, const Asset& asset);
// The record and the artifact after the channel, platform, digest and signature checks.
Result<VerifiedUpdate> readVerifiedCachedUpdate(const Settings& settings);

}  // namespace vusk::desktop::update
