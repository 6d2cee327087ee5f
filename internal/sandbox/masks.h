// What a sandboxed command may not leave behind for later runs outside the sandbox: the files
// that make this program or git run commands (kept read-only), and the build caches whose
// contents builds outside run (made private to the call).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox::internal {

// Each write root's protected places (placeholders.h) that exist, links resolved: its
// placeholders are made before, by the command's PlaceHold.
std::vector<std::string> RunSettingPlaces(const Spec& spec);

// For each repository root holding settings placeholders: a file (in the cache folder) with the
// repository's own excludes and the placeholders' names, and the exclude file it is bound over,
// so that git inside neither lists nor adds the placeholders.
std::vector<std::pair<std::string, std::string>> PlaceholderExcludes(const Spec& spec);

// What runs or is read as settings at the next login, or holds the user's secrets, at the top of
// the home folder.
inline constexpr const char* kHomeRunNames[] = {
    ".bashrc",   ".bash_profile", ".bash_login", ".bash_logout", ".bashrc.d",  ".profile",
    ".zshrc",    ".zshenv",       ".zprofile",   ".zlogin",      ".zlogout",   ".xprofile",
    ".xsession", ".xsessionrc",   ".xinitrc",    ".pam_environment", ".inputrc", ".gitconfig",
    ".npmrc",    ".pypirc",       ".netrc",      ".vimrc",       ".vim",       ".emacs",
    ".emacs.d",  ".tmux.conf",    ".ssh",        ".gnupg",       ".aws",       ".docker",
    ".kube",     ".config",       ".local",      ".vusk"};
bool IsHomeName(std::string_view name);

// Adds to `argv` what keeps the home folder's login and start-up files and secret folders
// read-only when a write root holds the home folder: its top read-only (nothing new can be made
// there), every other folder and file at its top bound writable again.
void AddHomeGuard(std::vector<std::string>& argv, const std::string& home);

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

// The option words (and their fixed values) that sandboxes are built of: what a kept trial of the
// runner is keyed by (trial_cache.h), so that a sandbox made of other options is tried anew.
const std::vector<std::string>& RunnerOptions();

}  // namespace vusk::sandbox::internal
