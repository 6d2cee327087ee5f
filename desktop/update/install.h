// Installing a verified update on Linux: the artifact is an archive holding `vusk-desktop` and
// the engine it ships with, `vusk-runtime/vusk`; both replace the installed pair through the
// shared executable replacement, so the program and its engine always change together.
//
//   auto verified = VUSK_TRY(update::readVerifiedCachedUpdate(settings));
//   VUSK_TRY(update::applyLinux(settings, verified));
#pragma once

#include <string>

#include "desktop/update/cache.h"
#include "desktop/update/settings.h"
#include "internal/base/error.h"

namespace vusk::desktop::update {

struct InstallTargets {
  std::string desktop;  // links resolved
  std::string runtime;
};

// `settings.executable` (else the running program) and `settings.runtimeExecutable` (else
// `vusk-runtime/vusk` beside it, or in "Resources" one level up as an application bundle has it).
Result<InstallTargets> installTargets(const Settings& settings);

// Takes both executables out of the verified artifact and replaces the installed ones. Nothing
// is changed when either is missing from the archive or cannot be staged.
Status applyLinux(const Settings& settings, const VerifiedUpdate& update);

}  // namespace vusk::desktop::update
