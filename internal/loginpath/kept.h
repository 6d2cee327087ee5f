// Answers of the login-shell probe kept across runs of the program, so that a one-shot run does
// not start a login shell (and what its profile runs) every time. An answer is kept for the
// conditions it was asked under: the same shell path, the same user and the same environment
// (another one is probed at once). It is current while the start-up files of the shells we know
// keep their identities (missing ones included, the shell's own file among them), each folder of
// the answer exists as it did, and for at most an hour, since a start-up file may read files we
// do not know of (a version manager's current choice). An answer that is no longer current still
// stands in until a probe in the background replaces it (loginpath.h). Any other shell is probed
// every time.
//
// The file is ours alone: read without following a link, never blocking, capped, and only when
// we own it and no one else may write it; replaced whole (mode 0600); a line that does not read
// back exactly is passed over. Concurrent writers each replace the file whole; the last one
// wins, and an answer it lacks is probed again.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vusk::loginpath::kept {

inline constexpr std::time_t kMaxAgeSeconds = 3600;
inline constexpr size_t kMaxEntries = 16;
inline constexpr size_t kMaxFileBytes = 256 * 1024;

// What an answer depends on, each hashed: `key` the conditions it answers for, `files` the
// identities of the start-up files. `key` is "" when the shell is not one whose start-up files
// we know or something cannot be examined (then nothing is kept or reused).
struct Conditions {
  std::string key;
  std::string files;
};
Conditions Examine(const std::string& shell, const std::vector<std::string>& env);

struct Kept {
  std::string value;  // "" when the shell gave no answer
  // The files are as they were, the folders of the answer too, it is younger than
  // kMaxAgeSeconds and not empty: no probe is due.
  bool current = false;
};

// The answer kept in `file` for `c.key`, judged at `now`; nullopt when there is none.
std::optional<Kept> Find(const std::string& file, const Conditions& c, std::time_t now);

// Keeps `value` for `c` (first, then at most kMaxEntries - 1 others, the last kept first).
// An empty value is kept too, so that a shell that gives nothing is asked again in the
// background rather than at every start. Best effort: a failure only means the next run
// probes again.
void Keep(const std::string& file, const Conditions& c, const std::string& value, std::time_t now);

}  // namespace vusk::loginpath::kept
