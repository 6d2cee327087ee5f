// What a sandboxed command may not leave behind for later runs outside the sandbox: the files
// that make this program or git run commands (kept read-only), and the build caches whose
// contents builds outside run (made private to the call).
#pragma once

#include <string>
#include <vector>

#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox::internal {

// Each write root's project folder of this program (.vusk, its hook settings inside), its
// settings files (vusk.toml, .mcp.json) and its repository's hooks and configuration
// (.git/hooks, .git/config). A folder that does not exist yet is made, empty, so that its place
// can be covered too; a settings file that does not exist yet is left to the trust record, which
// asks again for a project file that appeared or changed since the project was trusted.
std::vector<std::string> RunSettingPlaces(const Spec& spec);

// The caches of build tools under the home folder (~/.cache, ~/.npm, ~/.cargo, ~/go), links
// resolved, that exist.
std::vector<std::string> BuildCacheDirs();

// Adds to `argv` what makes `dir` private to the call: an overlay whose writes go to a tmpfs
// that ends with the sandbox, or, where overlays cannot be mounted here, a read-only bind.
void AddPrivateCache(std::vector<std::string>& argv, const std::string& dir);

// Runs the runner with `args` (its own path not included), input and output closed, and tells
// whether it ended well within 10 seconds (killed, with what it started, after that): the
// probes of what this kernel lets the runner do.
bool RunnerSucceeds(const std::vector<std::string>& args);

}  // namespace vusk::sandbox::internal
