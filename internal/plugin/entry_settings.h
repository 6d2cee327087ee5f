// The launch settings of a configured tool server: the entry with its variable references
// expanded, adjusted for the servers the system knows by name. The start-up and the live
// controller both connect servers from these, so both start a server the same way.
//
//   plugin::Spec spec = plugin::PluginSpecFromEntry(entry, workspace_root);
#pragma once

#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {

// The expanded entry's name, type, command, arguments, environment, address and headers, with
// the known-server adjustments for the root. Auto-start and tier stay with the entry.
Spec PluginSpecFromEntry(const config::PluginEntry& entry, std::string_view workspace_root);
// The launch settings of each entry, in order.
std::vector<Spec> PluginSpecsForRoot(const std::vector<config::PluginEntry>& entries,
                                     std::string_view workspace_root);
// The known-server adjustments over a list (the extra servers a front end passes), as a new list.
std::vector<Spec> ApplyKnownPluginOverrides(const std::vector<Spec>& specs, std::string_view workspace_root);

}  // namespace vusk::plugin
