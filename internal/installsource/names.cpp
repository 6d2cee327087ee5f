/*
 * Classifies the text a user gives as a source, derives names from it and brings option words to a
 * fixed vocabulary. The URL tests and the URL name functions start from ParseAddress and treat a
 * failed parse as "no" or as a fallback name. Derived names end in sanitizeName, apart from a few
 * fixed fallbacks, so its alphabet and length limit hold for them too. The looksLike functions
 * judge spelling alone and contact nothing. The functions keep no state and can be called in any
 * order.
 */
#include "internal/installsource/names.h"

#include <algorithm>
#include <memory>

#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/netclient/url.h"

namespace vusk::installsource {
namespace {

// Has no upper-case letters because sanitizeName lowers its text before testing bytes.
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Removes bytes in the set from both ends only: "--a-b-" with "-" gives "a-b". Text made up wholly
// of such bytes gives an empty string.
std::string TrimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

bool MatchesPackageName(std::string_view s) {
  // A leading "-" would make npm and npx read the name as an option.
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Text without a slash is returned whole, and a trailing slash gives an empty string.
std::string LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps empty pieces, so "a//b" gives three and empty text gives one. Callers count pieces and
// rely on this: "@a/b/" yields three parts and is refused as a package.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  auto parsed = netclient::ParseURL(text);
  if (!parsed.ok()) return std::nullopt;
  Address a;
  a.scheme = parsed->scheme;
  a.host = parsed->host;
  a.port = parsed->port;
  // The path is decoded once here, so later checks of file names and segments compare plain
  // characters, not percent escapes.
  a.path = netclient::PercentDecode(parsed->path);
  // A path that decodes to control characters is read as none.
  if (std::any_of(a.path.begin(), a.path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    a.path.clear();
  }
  return a;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

// Looks only at the last path element, so a dot in a directory name does not count: "v1.2/readme"
// gives an empty string and "a/.mcp.json" gives ".json".
std::string PathExtension(std::string_view path) {
  std::string last = LastElement(path);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

bool isURL(std::string_view text) {
  auto a = ParseAddress(text);
  return a && (a->scheme == "http" || a->scheme == "https") && !a->host.empty();
}

bool looksLikeMarkdownURL(std::string_view text) {
  auto a = ParseAddress(text);
  return a && EqualFold(PathExtension(a->path), ".md");
}

// The whole last element has to match, so "server.mcp.json" does not.
bool looksLikeMCPJSONURL(std::string_view text) {
  auto a = ParseAddress(text);
  return a && EqualFold(LastElement(a->path), ".mcp.json");
}

bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) return false;
  const std::string host = ToLowerASCII(a->host);
  // A host matches when its first label is "mcp" or starts with "mcp-", or when a label before the
  // last is "mcp" or ends in "-mcp". Otherwise the path decides by plain substring, as with
  // "/v1/sse".
  if (host.rfind("mcp.", 0) == 0 || host.rfind("mcp-", 0) == 0 ||
      host.find(".mcp.") != std::string::npos || host.find("-mcp.") != std::string::npos) {
    return true;
  }
  const std::string path = ToLowerASCII(a->path);
  return path.find("mcp") != std::string::npos || path.find("sse") != std::string::npos;
}

bool looksLikePackage(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\n\\") != std::string_view::npos) return false;
  // A leading dot or slash marks a file path, which is ruled out before the package rules apply.
  if (text.front() == '.' || text.front() == '/') return false;
  if (text.front() != '@') return MatchesPackageName(text);
  std::vector<std::string> parts = SplitOn(text.substr(1), '/');
  return parts.size() == 2 && MatchesPackageName(parts[0]) && MatchesPackageName(parts[1]);
}

// Any one of the owner, group or other execute bits is enough. The regular-file test matters
// because directories normally carry these bits too.
bool isExecutable(mode_t mode) { return S_ISREG(mode) && (mode & 0111) != 0; }

std::string rawGitHubBlobURL(std::string_view text, const GitHubOrigins& origins) {
  auto a = ParseAddress(text);
  auto web = ParseAddress(origins.web);
  if (!a || !web || !EqualFold(a->host, web->host)) return std::string(text);
  std::vector<std::string> seg = SplitOn(TrimSet(a->path, "/"), '/');
  // Needs owner, repository, "blob" or "raw", a ref and at least one file segment. Other text is
  // returned unchanged, so callers can pass any source through.
  if (seg.size() < 5 || (seg[2] != "blob" && seg[2] != "raw")) return std::string(text);
  std::string out = origins.raw;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Only the third segment is dropped: "owner/repo/blob/main/docs/a.md" becomes
  // "owner/repo/main/docs/a.md" under the raw origin. A ref that contains slashes survives, since
  // its remaining parts are copied by the loop.
  out += "/" + seg[0] + "/" + seg[1] + "/" + seg[3];
  for (size_t i = 4; i < seg.size(); ++i) out += "/" + seg[i];
  return out;
}

// Turns "@Acme/My Tool" into "acme-my-tool". The result is never empty, has at most 64 bytes, and
// starts and ends with a letter or digit.
std::string sanitizeName(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (!s.empty() && s.front() == '@') s.erase(0, 1);
  std::string out;
  for (char c : s) {
    if (c == '/') c = '-';
    if (IsNameByte(c)) {
      out.push_back(c);
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  out = TrimSet(out, "._-");
  if (out.empty()) return "mcp";
  // Trimmed again because the cut at 64 bytes can leave a separator at the end.
  if (out.size() > 64) out = TrimSet(out.substr(0, 64), "._-");
  return out.empty() ? "mcp" : out;
}

std::string nameFromURL(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) return "skill";
  std::string last = LastElement(a->path);
  size_t dot = last.rfind('.');
  // Cuts only the last extension, so "notes.v2.md" gives "notes.v2".
  if (dot != std::string::npos) last.resize(dot);
  return sanitizeName(last);
}

std::string mcpNameFromURL(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a || a->host.empty()) return "mcp";
  std::string host = ToLowerASCII(a->host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    // The port tells several local servers apart: port 8080 gives "local-8080".
    return a->port.empty() ? "local" : sanitizeName("local-" + a->port);
  }
  // Each prefix is tried once, in this order, so "mcp.api." is removed entirely while "api.mcp."
  // loses only its first part.
  for (std::string_view prefix : {"mcp.", "api.", "www."}) {
    if (host.rfind(prefix, 0) == 0) host.erase(0, prefix.size());
  }
  for (std::string_view prefix : {"mcp-", "mcp_"}) {
    if (host.rfind(prefix, 0) == 0) host.erase(0, prefix.size());
  }
  std::vector<std::string> labels = SplitOn(host, '.');
  if (labels.size() < 2) return sanitizeName(host);
  if (labels.size() == 2) return sanitizeName(labels[0]);
  const size_t n = labels.size();
  // Picks the label before the last: docs, example, com gives "example". A two-letter last label
  // moves the choice one further left, so docs, example, co, uk also gives "example". At least
  // three labels remain here, which keeps n - 3 in range.
  return sanitizeName(labels[n - 1].size() == 2 ? labels[n - 3] : labels[n - 2]);
}

// Trims keys but leaves values as they are. If two keys become equal, the later one in map order
// wins. A table left without keys becomes nullopt, so callers never receive an empty map.
std::optional<StringMap> cleanMap(const std::optional<StringMap>& table) {
  if (!table || table->empty()) return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : *table) {
    std::string key(TrimSpace(k));
    if (!key.empty()) out[key] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string collapseSpaces(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    // False only when trailing space has used up the text. The separator goes in before a word,
    // not after it, so no space is left at the end.
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string firstNonEmpty(const std::vector<std::string_view>& texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// Unknown words become "auto" without any signal, as in normalizeMode and normalizeTransport.
std::string normalizeKind(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  return s == "skill" || s == "mcp" ? s : "auto";
}

std::string normalizeMode(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  return s == "copy" || s == "link" || s == "register" ? s : "auto";
}

std::string normalizeTransport(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (s == "stdio" || s == "sse") return s;
  if (s == "http" || s == "streamable-http") return "http";
  return "auto";
}

// The flag tells the caller whether the word was known. Empty text counts as known and means
// "background", while an unknown word gives the same tier with false.
std::pair<std::string, bool> normalizeTier(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (s.empty() || s == "lazy" || s == "background") return {"background", true};
  if (s == "eager") return {"eager", true};
  return {"background", false};
}

// Unlike normalizeTier, empty text gives false here, so the flag is true only when a scope was
// really named.
std::pair<std::string, bool> normalizeScope(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (s == "global" || s == "project") return {s, true};
  return {"", false};
}

}  // namespace vusk::installsource
