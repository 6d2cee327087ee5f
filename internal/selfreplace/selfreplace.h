// Replacing an installed program with a new release of itself: taking the executable out of a
// release archive, then putting it in place of the one on disk. `vusk upgrade` and the desktop
// updater both install through here, after their own signature and digest checks.
//
// Invariant: a target is only ever replaced by rename of a complete, flushed file created
// exclusively beside it (never written through, never copied over), so a crash leaves the old
// program or the new one, whole. Links in archives are never taken for executables.
//
//   std::string bin = VUSK_TRY(selfreplace::extractBinary(archive, "vusk-linux-amd64.tar.gz", "vusk"));
//   VUSK_TRY(selfreplace::replaceBinary(bin, ""));  // the running executable
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::selfreplace {

// The regular file named `binaryName` in a tar.gz (or, when `archiveName` ends with ".zip", a zip)
// archive: an entry whose name is `binaryName` or ends with "/" + `binaryName` ("vusk" or
// "vusk-runtime/vusk" under any top folder). Empty files and files over 512 MiB are refused.
Result<std::string> extractBinary(std::string_view data, std::string_view archiveName,
                                  std::string_view binaryName);

// The running executable's path, links resolved.
Result<std::string> runningExecutable();

// Writes the new executable beside `path` (resolved through links; empty: the running
// executable), flushed, mode 0755, and renames it over.
Status replaceBinary(std::string_view newBin, const std::string& path);

struct Replacement {
  std::string bytes;
  std::string path;  // resolved through links; must name an existing file's place
};
// Several executables that must change together (a program and the helper it ships with): all
// are written and flushed beside their targets first, and only when every one is ready are they
// renamed over, in order. A failure while writing changes nothing; a failed rename after an
// earlier one says which were already replaced.
Status replaceBinaries(const std::vector<Replacement>& replacements);

}  // namespace vusk::selfreplace
