// What kind of source a text names, safe names derived from addresses, and the normal forms of
// the words a request may use. Nothing here touches the disk or the network.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vusk::installsource {

// An address as the URL parser reads it: scheme lower-cased, host without port or IPv6 brackets,
// path percent-decoded without query or fragment.
struct Address {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};
std::optional<Address> ParseAddress(std::string_view text);

// The GitHub origins ("https://github.com"): settings, so that a test can point them at a local
// server; requests to them are exempt from the address guard as configured endpoints.
struct GitHubOrigins {
  std::string api = "https://api.github.com";
  std::string web = "https://github.com";
  std::string raw = "https://raw.githubusercontent.com";
};

bool isURL(std::string_view text);
bool looksLikeMarkdownURL(std::string_view text);
bool looksLikeMCPJSONURL(std::string_view text);
bool looksLikeRemoteMCPEndpoint(std::string_view text);
bool looksLikePackage(std::string_view text);
// A regular file with an execute bit; the mode comes from a status call.
bool isExecutable(mode_t mode);

// A GitHub file page (…/owner/repo/blob/ref/path) as its raw-file address; anything else as it is.
std::string rawGitHubBlobURL(std::string_view text, const GitHubOrigins& origins);

std::string sanitizeName(std::string_view text);
std::string nameFromURL(std::string_view text);
std::string mcpNameFromURL(std::string_view text);

using StringMap = std::map<std::string, std::string>;
// Keys trimmed, empty keys dropped; nullopt when nothing is left.
std::optional<StringMap> cleanMap(const std::optional<StringMap>& table);
std::string collapseSpaces(std::string_view text);
std::string firstNonEmpty(const std::vector<std::string_view>& texts);

std::string normalizeKind(std::string_view text);       // "skill", "mcp", else "auto"
std::string normalizeMode(std::string_view text);       // "copy", "link", "register", else "auto"
std::string normalizeTransport(std::string_view text);  // "stdio", "http", "sse", else "auto"
// "background" or "eager", and whether the word was recognised (empty counts).
std::pair<std::string, bool> normalizeTier(std::string_view text);
// "project" or "global", and whether one of them was named.
std::pair<std::string, bool> normalizeScope(std::string_view text);

// The last path element's extension from its last ".", as written ("" when none).
std::string PathExtension(std::string_view path);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vusk::installsource
