// The workspace root of a session when the front end names none, and remembered permission
// answers: an "always allow" becomes one `allow` rule in the project's `vusk.toml`, written
// through the configuration's locked, checked edit, without piling up rules that cover one
// another.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "internal/control/approval_manager.h"

namespace vusk::boot {

// An explicit root that is not empty, unchanged; else the nearest enclosing git root of the
// working directory (not one that holds the home folder, above the working directory), else
// the working directory; empty when that cannot be read.
std::string ResolveWorkspaceRoot(const std::string& explicit_root);
// The nearest directory at or above `start` (made absolute) holding a git marker.
std::pair<std::string, bool> NearestGitRoot(std::string_view start);
// `.git` (links followed) is a directory or a regular file, as in a linked work tree.
bool IsGitMarker(const std::string& path);

// `vusk.toml` in the trimmed root; without a root the file the current directory reads its
// settings from, or `vusk.toml` there.
std::string RememberPermissionConfigPath(std::string_view root);
// The first rule of `rules` that covers `rule`, trimmed; empty when none does.
std::string CoveredPermissionRule(const config::StringList& rules, std::string_view rule);
// `rules` without empty entries and without those `rule` covers; the others keep order and text.
config::StringList PruneCoveredPermissionRules(const config::StringList& rules,
                                               std::string_view rule);

// Saves `rule` into the root's file. Never fails as a whole: a covered rule writes nothing and
// names its cover; an invalid rule, a file that does not load or a failed write is reported in
// Err (and logged) and leaves the file as it was.
control::RememberResult RememberPermissionRule(std::string_view root, std::string_view rule);

}  // namespace vusk::boot
