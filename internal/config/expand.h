// ${VAR} and ${VAR:-default} expansion in settings that name paths, addresses, commands,
// headers and proxy credentials. An unknown ${VAR} without a default disappears; anything that
// is not a well-formed placeholder stays as written; replacements are never scanned again.
//
// Two lookups: the process lookup (ExpandVars) and the scoped lookup of a loaded configuration
// (process environment first, then the project's .env values). The scoped lookup also takes a
// set of blocked names that never expand, so entries from a project file cannot read keys of
// the credentials store.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// A variable name -> its value when found. An empty value counts as not found.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment; a variable set to the empty string is not found.
std::optional<std::string> processEnvLookup(const std::string& name);

// Process environment first: a set variable decides alone (found only when not empty).
// Otherwise the value in `project`, found only when present and not empty. Names in `blocked`
// are never found. The lookup keeps copies of both arguments.
EnvLookup scopedEnvLookup(StringMap project, std::set<std::string> blocked = {});

// Expansion with the process lookup.
std::string ExpandVars(std::string_view s);
// The expansion itself.
std::string expandVarsWithLookup(std::string_view s, const EnvLookup& lookup);
// Same keys, expanded values.
StringMap expandMap(const StringMap& m, const EnvLookup& lookup);

// Config::expandVars for a record that may be absent (ExpandVars then).
std::string expandVars(const Config* cfg, std::string_view s);

}  // namespace vusk::config
