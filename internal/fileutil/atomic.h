// Whole-file replacement: every configuration file, credentials file, tool-server list, session
// file and state file is written through AtomicWriteFile, so a reader sees either the old content
// or the new content, never a torn file.
//
// Invariant: the new bytes go to a temporary file beside the target, which is flushed, given its
// mode and renamed over the target. There is no copy fallback: when the rename is refused the
// error is returned and the old file stays whole.
//
//   VUSK_TRY(fileutil::AtomicWriteFile(path, text, 0600));
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace vusk::fileutil {

// Writes `data` to `path` with mode `perm` (low nine bits). Missing parent directories are created
// with 0755 when `perm` grants group or others any right, else 0700. On failure no temporary
// file is left and the old file (if any) is untouched. The directory is not flushed. A device at
// `path` is refused, never replaced.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm);

// Moves the complete, closed file `tmp` onto `dest` by rename. On failure `tmp` stays where it
// was (removing it is the caller's task) and `dest` is untouched. A device at `dest` is refused.
Status ReplaceFile(const std::string& tmp, const std::string& dest);

// Flushes a directory's entries to stable storage, for callers whose data is precious enough to
// also make the rename itself durable.
Status SyncDirectory(const std::string& dir);

// How long a temporary file may stand before a sweep takes it for the leftover of a writer
// that died mid-write.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Removes leftovers of dead writers from `dir`: entries named `prefix`…".tmp" that are regular
// files (links are never followed) not modified for `min_age`. Best effort: a sweep never fails
// the write it comes with. Returns how many were removed.
int SweepStaleTemps(const std::string& dir, std::string_view prefix,
                    std::chrono::seconds min_age = kStaleTempAge);
// The same inside an open directory.
int SweepStaleTempsAt(int dir_fd, std::string_view prefix, std::chrono::seconds min_age = kStaleTempAge);

// How often one process sweeps the same folder for the same prefix on its write path.
inline constexpr std::chrono::minutes kSweepInterval{10};

// SweepStaleTemps for writers that replace files often (a session's sidecars before every
// request, a draft every half second): a folder of a thousand conversations is read once per
// kSweepInterval and process, not once per write, so a write costs the same however many
// conversations the folder holds. Leftovers are rare (a writer killed mid-write) and old by
// definition, so sweeping them a little later loses nothing. With `across_processes` (for the
// program's own private folders) the time of the last sweep is also kept on the folder itself,
// as an extended attribute, so that one-shot runs, each a process of its own, share it too;
// where the file system keeps no such attribute, each process sweeps once.
void SweepStaleTempsOnce(const std::string& dir, std::string_view prefix, bool across_processes = false);

}  // namespace vusk::fileutil
