// Which addresses a stored key may be sent to. A key is bound to origins (scheme, host and port):
// those of the built-in provider entries and of the user's own file that name it. An official
// provider host counts only over https on its default port, so no settings file can send the key
// in clear or to another service on that host. A project file never widens the set.
#include <algorithm>

#include "internal/config/credentials.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/read_memo.h"
#include "internal/config/strutil.h"
#include "internal/netclient/url.h"

namespace vusk::config {

std::optional<std::string> credentialOrigin(std::string_view url) {
  const std::string_view raw = TrimSpace(url);
  // A NUL inside would silently cut the address short in the parser.
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return std::nullopt;
  auto parsed = netclient::ParseURL(raw);
  if (!parsed.ok() || parsed->host.empty()) return std::nullopt;
  if (parsed->scheme != "https" && parsed->scheme != "http") return std::nullopt;
  std::string host = ToLower(parsed->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return parsed->scheme + "://" + host + ":" + netclient::PortOrDefault(*parsed);
}

std::string credentialOriginDisplay(std::string_view origin) {
  std::string out(origin);
  for (std::string_view def : {std::string_view("https://"), std::string_view("http://")}) {
    std::string_view port = def == "https://" ? ":443" : ":80";
    if (out.rfind(def, 0) == 0 && out.size() > port.size() &&
        out.compare(out.size() - port.size(), port.size(), port) == 0) {
      out.resize(out.size() - port.size());
    }
  }
  return out;
}

KeyOrigins KeyOrigins::From(const std::vector<ProviderEntry>& entries) {
  KeyOrigins k;
  for (const ProviderEntry& e : entries) {
    const std::string key(TrimSpace(e.APIKeyEnv));
    if (key.empty()) continue;
    std::optional<std::string> origin = credentialOrigin(e.BaseURL);
    if (!origin) continue;
    const std::string host = officialProviderHost(e.BaseURL);
    if (isOfficialProviderHost(host) && *origin != "https://" + host + ":443") continue;
    std::vector<std::string>& list = k.origins_[key];
    if (std::find(list.begin(), list.end(), *origin) == list.end()) list.push_back(*origin);
  }
  return k;
}

KeyOrigins KeyOrigins::ForUser() {
  // Asked before every request a key goes with: derived again only when the user file changed.
  static ReadMemo<KeyOrigins> memo;
  const std::string user = userConfigLoadPath();
  return memo.Get({user}, [&user] {
    // The built-in entries always count; the user file adds its own.
    std::vector<ProviderEntry> entries = Default().Providers;
    if (!user.empty()) {
      Result<ProviderMerge> merged = mergeTOMLProviders({user});
      if (merged.ok()) {
        for (ProviderEntry& e : merged->providers) entries.push_back(std::move(e));
      }
    }
    return From(entries);
  });
}

bool KeyOrigins::Allows(std::string_view key_name, std::string_view url) const {
  std::optional<std::string> origin = credentialOrigin(url);
  if (!origin) return false;
  auto it = origins_.find(std::string(TrimSpace(key_name)));
  if (it == origins_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), *origin) != it->second.end();
}

std::string KeyOrigins::Refusal(std::string_view key_name) const {
  const std::string key(TrimSpace(key_name));
  auto it = origins_.find(key);
  if (it == origins_.end() || it->second.empty()) {
    return "the key for " + key + " is only sent to an address your own settings give for it";
  }
  std::string list;
  for (const std::string& o : it->second) {
    if (!list.empty()) list += ", ";
    list += credentialOriginDisplay(o);
  }
  return "the key for " + key + " is only sent to " + list;
}

bool credentialAllowedForBaseURL(std::string_view key_name, std::string_view base_url) {
  return KeyOrigins::ForUser().Allows(key_name, base_url);
}

bool credentialAllowedForEntryURL(const ProviderEntry& entry, std::string_view url) {
  const std::string key(TrimSpace(entry.APIKeyEnv));
  if (key.empty()) return false;
  return credentialAllowedForBaseURL(key, url);
}

}  // namespace vusk::config
