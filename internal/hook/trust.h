// The trust record of workspace roots: which ones the user has trusted, so that a project's own
// files (its hooks, tool servers, language servers, wider permissions) take effect only after
// the user said so. The record is trust.json in the hook home (~/.vusk),
// {"projects": {"/abs/root": true}, "fingerprints": {"/abs/root": "sha256:…"}}.
//
// Invariants: the file is read strictly with a size cap; anything unreadable or malformed means
// "not trusted". Trust replaces the file whole (temporary file + rename) under the sibling lock
// file, so concurrent Trust calls never lose each other's roots.
//
//   if (!hook::IsTrusted(root)) notice(...);
//   VUSK_TRY(hook::Trust(root));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::hook {

// Cap of the trust file; a real one holds a few hundred roots at most.
inline constexpr std::size_t kMaxTrustFileBytes = 1 << 20;

// The hook home: `home_override` joined with ".vusk" when set, else the product home, else
// "~/.vusk"; empty when none is known.
std::string HookHome(std::string_view home_override = {});
// ~/.vusk when BRIMLOW_HOME moved the hook home elsewhere and no override is given, else empty:
// settings and a trust file left there are still honoured until the current ones exist.
std::string LegacyHookHome(std::string_view home_override = {});
// The hook home joined with "trust.json"; empty without a hook home.
std::string TrustPath(std::string_view home_override = {});

// What the project files that trust lets run commands (.vusk/settings.json, vusk.toml,
// .mcp.json) hold now: a digest of each file's content, or of its absence.
std::string ProjectFingerprint(std::string_view root);

// Whether `root` (made absolute and cleaned) is recorded as trusted, with its project files as
// they were when it was trusted (roots trusted before that was recorded: as they are). An empty
// root, a missing, unreadable or malformed file, and a project file, the repository's git
// configuration or a hook that changed or appeared since all answer false, so the trust notice is shown again before its commands run.
bool IsTrusted(std::string_view root, std::string_view home_override = {});

// Records `root` (made absolute and cleaned) as trusted. An empty root does nothing. A trust
// file that exists but is malformed is left alone and reported, so no earlier root is dropped
// without the user seeing why.
Status Trust(std::string_view root, std::string_view home_override = {});

}  // namespace vusk::hook
