/*
 * Replaces the installed desktop program and its bundled runtime with the ones in a verified
 * update archive. installTargets settles both destinations first, so a missing program ends the
 * update before anything is extracted. applyLinux then extracts both binaries before the single
 * replace call, so an archive that lacks one of them never reaches it.
 */
#include "desktop/update/install.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "internal/config/paths.h"
#include "internal/selfreplace/selfreplace.h"

namespace vusk::desktop::update {
namespace {

// Follows symbolic links so that the file behind a link is the target, not the link itself. A path
// that cannot be resolved comes back unchanged, and IsRegularFile then decides.
std::string Resolved(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out = real;
    // Given a null buffer, realpath allocates the result and the caller has to free it.
    free(real);
    return out;
  }
  return path;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

Result<InstallTargets> installTargets(const Settings& settings) {
  InstallTargets t;
  t.desktop = settings.executable.empty() ? VUSK_TRY(selfreplace::runningExecutable()) : settings.executable;
  t.desktop = Resolved(t.desktop);
  if (!IsRegularFile(t.desktop)) return Error::New("update: installed program " + t.desktop + " is not a file");
  // A configured runtime is the only candidate: when it is missing the update fails instead of
  // searching the folders.
  if (!settings.runtimeExecutable.empty()) {
    t.runtime = Resolved(settings.runtimeExecutable);
  } else {
    const std::string dir = Folder(t.desktop);
    // The folder beside the program is tried before ../Resources, and the first regular file wins.
    for (const std::string& candidate : {config::JoinPath({dir, "vusk-runtime", "vusk"}),
                                         config::JoinPath({dir, "..", "Resources", "vusk-runtime", "vusk"})})
      if (IsRegularFile(candidate)) {
        t.runtime = Resolved(candidate);
        break;
      }
  }
  if (t.runtime.empty() || !IsRegularFile(t.runtime))
    return Error::New("update: the bundled vusk-runtime/vusk of " + t.desktop + " is missing");
  return t;
}

Status applyLinux(const Settings& settings, const VerifiedUpdate& update) {
  const InstallTargets targets = VUSK_TRY(installTargets(settings));
  const std::string& archive = update.record.path;
  std::string desktop = VUSK_TRY(selfreplace::extractBinary(update.bytes, archive, "vusk-desktop")
                                     .Wrap("update: extract vusk-desktop"));
  std::string runtime = VUSK_TRY(selfreplace::extractBinary(update.bytes, archive, "vusk-runtime/vusk")
                                     .Wrap("update: extract vusk-runtime/vusk"));
  // Both are written and flushed before either is renamed; a failed second rename names the
  // one already replaced.
  return selfreplace::replaceBinaries({{std::move(runtime), targets.runtime}, {std::move(desktop), targets.desktop}})
      .Wrap("update: install");
}

}  // namespace vusk::desktop::update
