// Which legal database the agent consults first, which follow, and the binding policy text the
// system prompt carries about that order. Also recognises tool-server errors that mean a certain
// authentication or quota failure, so the agent moves on to the next source instead of retrying.
//
// Callers: the configuration normalises `desktop.primary_legal_source` with NormalizeSource; the
// prompt assembly resolves the route of the enabled tool servers and appends BuildPolicy's text;
// the tool-server client checks errors with DetectSource and IsAuthQuotaErrorText.
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::legalrouting {

// A legal database: one of the three values below, or "" for none.
using Source = std::string;

inline constexpr std::string_view kPkulaw = "pkulaw";
inline constexpr std::string_view kYuandian = "yuandian";
inline constexpr std::string_view kWK = "wk";

// Public domains of the three services; a host equal to one or beneath it belongs to it.
inline constexpr std::string_view kPkulawDomain = "pkulaw.com";
inline constexpr std::string_view kYuandianDomain = "chineselaw.com";
inline constexpr std::string_view kWKDomain = "wkinfo.com.cn";

// One configured tool server as this package sees it.
struct Plugin {
  std::string Name;
  std::string URL;
  bool Enabled = false;
};

struct Route {
  Source Primary;
  std::vector<Source> Fallbacks;  // the other configured sources, in order of first appearance
  // Trimmed names of each source's enabled servers, in configuration order, each once.
  std::map<Source, std::vector<std::string>> Servers;
};

// The source an accepted name (any case, blanks around it allowed) stands for, else "".
Source NormalizeSource(std::string_view name);

// "北大法宝(PKULaw)", "元典(Yuandian)", "威科先行(WK)"; any other value is its own label.
std::string Label(std::string_view source);

// The source a server's https address belongs to. The name plays no part.
std::optional<Source> DetectSource(std::string_view name, std::string_view url);

// The route of the enabled servers on known sources; nullopt when there is none. `preferred`
// becomes primary only when it has an enabled server (compared exactly: normalise it first).
std::optional<Route> Resolve(std::string_view preferred, const std::vector<Plugin>& plugins);

// The five-line policy text for the route. With `token_economy` the connection rule tells the
// agent to connect each source's server on demand, in the route's order.
std::string BuildPolicy(const Route& route, bool token_economy = false);

// Whether an error text certainly means an authentication or quota failure. Only the first
// 64 KiB are examined.
bool IsAuthQuotaErrorText(std::string_view text);

}  // namespace vusk::legalrouting
