// What a server offered the last time it started, kept per server under the user cache folder
// ("mcp/<slug>.json"), so that a later session can show the model the real tools of a server
// that starts in the background. A cache belongs to one way of launching the server: its
// fingerprint (`SpecFingerprint`) covers type, command, URL, folder, arguments, environment
// and headers, and a cache whose fingerprint differs is ignored.
//
//   if (auto cached = plugin::LoadCachedSchema(spec.Name, plugin::SpecFingerprint(spec))) ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {

inline constexpr int kCacheVersion = 1;
// A cache holds tool schemas of one server; anything bigger is not one of ours.
inline constexpr size_t kMaxCacheBytes = 8u << 20;

struct CachedTool {
  std::string Name;  // the server's own name, not the session name
  std::string Description;
  std::string Schema;  // raw JSON; "" when the server gave none
  bool ReadOnly = false;
};

struct CachedSchema {
  int Version = kCacheVersion;
  std::string SpecHash;
  std::map<std::string, bool> Capabilities;  // "prompts", "resources"; empty after a lazy start
  std::vector<CachedTool> Tools;
  Timestamp LastValidated;  // as the file names it; zero: the time of saving
};

// Lower-case hexadecimal SHA-256 over the launch fields (not the name or the read-only set).
std::string SpecFingerprint(const Spec& spec);

// The file name part for a server: lower case, runs outside [a-z0-9_-] as one "-", "-"
// trimmed; "_" when nothing is left.
std::string Slug(std::string_view server);
// "" when the user cache folder is unknown.
std::string CachePath(std::string_view server);
std::string StatsPath(std::string_view server);

// The cache of `server` when it exists, is well formed, has this version and `fingerprint`.
std::optional<CachedSchema> LoadCachedSchema(std::string_view server, std::string_view fingerprint);
// Replaces the cache whole; without a cache folder it does nothing.
Status SaveCachedSchema(std::string_view server, CachedSchema cache);

}  // namespace vusk::plugin
