/*
 * Turns the configured tool servers into a route in one pass that records sources and server
 * names, followed by the choice of primary and fallbacks. The order of first appearance decides
 * the fallback order and, without a usable preference, the primary.
 */
#include <algorithm>
#include <string>

#include "internal/legalrouting/legalrouting.h"
#include "internal/base/strings.h"

namespace vusk::legalrouting {

std::optional<Route> Resolve(std::string_view preferred, const std::vector<Plugin>& plugins) {
  Route route;
  std::vector<Source> configured;
  for (const Plugin& plugin : plugins) {
    if (!plugin.Enabled) continue;
    std::optional<Source> source = DetectSource(plugin.Name, plugin.URL);
    if (!source) continue;
    // Recorded before the name is looked at, so a blank-named server still configures its source.
    if (std::find(configured.begin(), configured.end(), *source) == configured.end()) {
      configured.push_back(*source);
    }
    std::string name(vusk::TrimSpace(plugin.Name));
    if (name.empty()) continue;
    std::vector<std::string>& names = route.Servers[*source];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (configured.empty()) return std::nullopt;
  bool preferred_configured =
      std::find(configured.begin(), configured.end(), preferred) != configured.end();
  // front() has an element here because an empty list returned above.
  route.Primary = preferred_configured ? Source(preferred) : configured.front();
  for (const Source& source : configured) {
    if (source != route.Primary) route.Fallbacks.push_back(source);
  }
  return route;
}

}  // namespace vusk::legalrouting
