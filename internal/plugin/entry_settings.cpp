/*
 * Builds launch settings for tool servers in two steps: an entry's variable references are
 * expanded, then ApplyKnownOverrides adjusts the result. The list functions keep order and length;
 * the one that takes finished specs runs the second step only.
 */
#include "internal/plugin/entry_settings.h"

#include "internal/plugin/known_servers.h"

namespace vusk::plugin {

Spec PluginSpecFromEntry(const config::PluginEntry& entry, std::string_view root) {
  const config::PluginEntry e = entry.ExpandedPlugin();
  Spec spec;
  spec.Name = e.Name;
  spec.Type = e.Type;
  spec.Command = e.Command;
  spec.Args = e.Args;
  spec.Env = {e.Env.begin(), e.Env.end()};
  spec.URL = e.URL;
  spec.Headers = {e.Headers.begin(), e.Headers.end()};
  // Comes last so that the adjustments see expanded values, not variable references.
  return ApplyKnownOverrides(spec, root);
}

std::vector<Spec> PluginSpecsForRoot(const std::vector<config::PluginEntry>& entries, std::string_view root) {
  std::vector<Spec> out;
  out.reserve(entries.size());
  for (const config::PluginEntry& e : entries) out.push_back(PluginSpecFromEntry(e, root));
  return out;
}

std::vector<Spec> ApplyKnownPluginOverrides(const std::vector<Spec>& specs, std::string_view root) {
  std::vector<Spec> out;
  out.reserve(specs.size());
  for (const Spec& s : specs) out.push_back(ApplyKnownOverrides(s, root));
  return out;
}

}  // namespace vusk::plugin
