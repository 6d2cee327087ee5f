// Environment seeded from files that ship with the program: the knowledge-base seed, pleading
// templates and document standard (found in the runtime folder, else beside the executable and
// up to three of its ancestors), and the identity, gateway and speech-engine addresses and the
// engine's digest, which are taken from the runtime folder only: a file dropped into a parent of
// the install folder must not redirect sign-in or choose the engine to download. A variable that
// is already set to a non-empty value is left alone.
#pragma once

#include <string>

namespace vusk::desktop {

// The runtime folder of an executable folder: "../Resources/vusk-runtime".
std::string bundledRuntimeDir(const std::string& executable_dir);

// Seeds from the folder of `executable_path` (links resolved); nothing when it is empty.
void seedBundledEnvFrom(const std::string& executable_path);
// The running executable (/proc/self/exe).
void seedBundledEnv();

}  // namespace vusk::desktop
