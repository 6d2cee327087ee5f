/*
 * Turns the feed's JSON into a Manifest and works out the addresses and file names the updater
 * uses, without any network access of its own. splitURL is the shared base: the override check,
 * the download page and the cached file name all rest on its parts. Settings decide the address,
 * with a manifest override taking precedence over the feed origin. Manifest text passes through
 * one strict parse, after which absent or null fields stay at their defaults and wrongly typed
 * ones fail the whole decode.
 */
#include "desktop/update/feed.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::desktop::update {
namespace {

// The unsigned parameter matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
// signed char and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" is an error. "%2F" gives 2 and 15,
    // hence 47, a slash.
    const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error::New("parse URL: invalid escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The last element of a slash-separated path, as path.Base gives it: "." for an empty path and
// "/" for one made only of slashes.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name that may stand in the cache folder beside downloaded.json, its signature copies and
// temporary files, and nothing else.
bool IsPlainFileName(std::string_view name) {
  // "." and "/" are what BaseName returns for an empty path and for one of slashes only. The
  // length is in bytes, and the signature copy adds 8 more for ".minisig".
  if (name.empty() || name == "." || name == ".." || name == "/" || name.size() > 200) return false;
  // Each of these would clash with another file: a leading dot with the ".atomic-" temporaries
  // that updateCacheDir sweeps, the fixed name with the record, and the suffix with the signature
  // of another artifact.
  if (name[0] == '.' || name == "downloaded.json" || name.ends_with(".minisig")) return false;
  for (unsigned char c : name)
    if (IsControl(c) || c == '/') return false;
  return true;
}

// Fields of a manifest object: the key compared without regard to ASCII case, the last of
// several such keys winning, as the feed's own encoder's reader takes them.
const json::Value* Field(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  // Only the object's key is lowered, so callers must pass `key` in lower case. The loop runs to
  // the end to let the last match win.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ToLowerASCII(it.key()) == key) found = &it.value();
  return found;
}

Status ReadString(const json::Value& obj, std::string_view key, std::string& out, std::string_view where) {
  const json::Value* v = Field(obj, key);
  // Leaves `out` untouched, so an absent field keeps the caller's default.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Error::New("update: manifest: " + std::string(where) + std::string(key) + " is not a string");
  out = v->get<std::string>();
  return Ok();
}

Result<Asset> ReadAsset(const json::Value& v, const std::string& platform) {
  Asset a;
  // A null entry becomes an Asset with default fields. AssetFor then still returns a value for
  // that platform, unlike for one that is not listed.
  if (v.is_null()) return a;
  const std::string where = "platforms." + platform + ".";
  if (!v.is_object()) return Error::New("update: manifest: platforms." + platform + " is not an object");
  VUSK_TRY(ReadString(v, "url", a.url, where));
  VUSK_TRY(ReadString(v, "sig", a.sig, where));
  VUSK_TRY(ReadString(v, "sha256", a.sha256, where));
  if (const json::Value* size = Field(v, "size"); size != nullptr && !size->is_null()) {
    // Tested first so that a whole number above INT64_MAX is reported as out of range, before the
    // conversion to int64_t could change its value.
    if (size->is_number_unsigned() && size->get<uint64_t>() > uint64_t{INT64_MAX})
      return Error::New("update: manifest: " + where + "size is out of range");
    if (!size->is_number_integer()) return Error::New("update: manifest: " + where + "size is not an integer");
    a.size = size->get<int64_t>();
  }
  return a;
}

bool UsableOverride(std::string_view url) {
  // splitURL already refuses the control characters; the plain space is what this loop adds.
  for (char c : url)
    if (c == '\r' || c == '\n' || c == '\t' || c == ' ') return false;
  auto parts = splitURL(url);
  return parts.ok() && parts->scheme == "https" && !parts->host.empty() && !parts->hasUserinfo &&
         !parts->hasQuery && !parts->hasFragment && !parts->opaque;
}

// Drops all trailing slashes, not just one, so that appending "/latest/latest.json" cannot produce
// a double slash.
std::string WithoutFinalSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<Asset> Manifest::AssetFor(const std::string& platform) const {
  auto it = platforms.find(platform);
  if (it == platforms.end()) return std::nullopt;
  return it->second;
}

Result<Manifest> decodeManifest(std::string_view body) {
  json::Value doc = VUSK_TRY(json::ParseStrict(body, kMaxManifestBytes).Wrap("update: manifest"));
  if (!doc.is_object()) return Error::New("update: manifest is not a JSON object");
  Manifest m;
  VUSK_TRY(ReadString(doc, "version", m.version, ""));
  VUSK_TRY(ReadString(doc, "notes", m.notes, ""));
  VUSK_TRY(ReadString(doc, "pub_date", m.pub_date, ""));
  VUSK_TRY(ReadString(doc, "download_page", m.download_page, ""));
  if (const json::Value* platforms = Field(doc, "platforms"); platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return Error::New("update: manifest: platforms is not an object");
    // One malformed platform entry fails the whole manifest, even if this machine would never use
    // it.
    for (auto it = platforms->begin(); it != platforms->end(); ++it)
      m.platforms[it.key()] = VUSK_TRY(ReadAsset(it.value(), it.key()));
  }
  return m;
}

Result<URLParts> splitURL(std::string_view url) {
  for (unsigned char c : url)
    if (IsControl(c)) return Error::New("parse URL: invalid control character");
  URLParts out;
  std::string_view rest = url;
  size_t i = 0;
  while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
  // The scan counts as a scheme only when a colon ends it. "dl.test/a" stops at the slash and is
  // all path, while "dl.test:8443/a" yields the scheme "dl.test" and an opaque rest.
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Error::New("parse URL: missing protocol scheme");
    out.scheme = ToLowerASCII(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return Error::New("parse URL: missing protocol scheme");
  }
  // The fragment is cut before the query, because a question mark after the hash belongs to the
  // fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!out.scheme.empty() && !rest.empty() && rest[0] != '/') {
    out.opaque = true;
    return out;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" divides the authority, so an earlier one stays in the userinfo and cannot pass
    // for the start of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.hasUserinfo = true;
      out.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    out.host = std::string(authority);
  }
  // Decoded only after the split, so an escaped "%3F" or "%23" ends up as a character of the path
  // and not as a separator.
  out.path = VUSK_TRY(PercentDecode(rest));
  return out;
}

std::vector<std::string> manifestEndpoints(const Settings& settings) {
  if (!settings.manifestURL.empty()) {
    if (UsableOverride(settings.manifestURL)) return {settings.manifestURL};
    // An unusable override gives no endpoint at all; the updater does not fall back to the feed
    // origin.
    return {};
  }
  if (settings.feedOrigin.empty()) return {};
  const std::string origin = WithoutFinalSlash(settings.feedOrigin);
  return {origin + (settings.channel == "canary" ? "/canary/latest.json" : "/latest/latest.json")};
}

std::string downloadPage(const Settings& settings) {
  constexpr std::string_view kGitHubFeedTail = "/releases/latest/download/latest.json";
  constexpr std::string_view kDropped = "/download/latest.json";
  const std::string& feed = settings.manifestURL;
  // A usable override has no query or fragment, so its text ends as its path does.
  if (!feed.empty() && UsableOverride(feed)) {
    auto parts = splitURL(feed);
    if (parts.ok() && ToLowerASCII(parts->host) == "github.com" && parts->path.ends_with(kGitHubFeedTail) &&
        std::string_view(feed).ends_with(kDropped))
      return feed.substr(0, feed.size() - kDropped.size());
  }
  const std::string repo = WithoutFinalSlash(settings.sourceRepository);
  if (repo.empty()) return "";
  return repo + (settings.channel == "canary" ? "/releases" : "/releases/latest");
}

std::string assetFileName(const Asset& asset, std::string_view version, std::string_view platform) {
  if (auto parts = splitURL(asset.url); parts.ok()) {
    // The path is already decoded, so "/a%2Fb.tar.gz" gives "b.tar.gz": an escaped slash cannot
    // slip into the name.
    std::string name = BaseName(parts->path);
    if (IsPlainFileName(name)) return name;
  }
  std::string safe;
  // Replaces separators, spaces and control characters, so version "v1/2 b" on linux-amd64 becomes
  // "VUSK-v1-2-b-linux-amd64.update".
  for (unsigned char c : version) safe += (c == '/' || c == '\\' || c == ':' || c == ' ' || IsControl(c)) ? '-' : c;
  return "VUSK-" + safe + "-" + std::string(platform) + ".update";
}

}  // namespace vusk::desktop::update
