// Semantic versions with a leading "v" ("v1.2.3", "v1.2.3-rc.1+build"), as release tags and
// update manifests carry them. "v1" and "v1.2" count as "v1.0.0" and "v1.2.0". One order for
// `vusk upgrade` and the desktop updater, so both programs agree on what is newer.
//
//   auto latest = semver::normalizeVersion(tag);  // "1.2" -> "v1.2.0"
//   if (latest && semver::compareVersions(*latest, *current) > 0) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::semver {

// The canonical form ("v" major.minor.patch, the pre-release kept, build metadata dropped) of a
// version given with or without its "v" and surrounding white space; none for "", "dev" or
// anything else that is no semantic version.
std::optional<std::string> normalizeVersion(std::string_view v);
// -1, 0 or 1 in semantic-version order; both must be canonical.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace vusk::semver
