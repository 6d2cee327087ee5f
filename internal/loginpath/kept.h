// Answers of the login-shell probe kept across runs of the program, so that a one-shot run does
// not start a login shell (and what its profile runs) every time. An answer is reused only under
// the same conditions: the same shell program (its file's identity), the same user, the same
// environment, the same start-up files of the shells we know (their identities, missing ones
// included), the same existence of each folder of the answer, and for at most an hour, since a
// start-up file may read files we do not know of (a version manager's current choice). Any other
// shell is probed every time.
//
// The file is ours alone: read without following a link, never blocking, capped, and only when
// we own it and no one else may write it; replaced whole (mode 0600); a line that does not read
// back exactly is passed over. Concurrent writers each
// replace the file whole; the last one wins, and an answer it lacks is probed again.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vusk::loginpath::kept {

inline constexpr std::time_t kMaxAgeSeconds = 3600;
inline constexpr size_t kMaxEntries = 16;
inline constexpr size_t kMaxFileBytes = 256 * 1024;

// What an answer depends on, hashed; "" when the shell is not one whose start-up files we know
// or something cannot be examined (then nothing is kept or reused).
std::string Key(const std::string& shell, const std::vector<std::string>& env);

// The answer kept under `key` in `file` when it is younger than kMaxAgeSeconds at `now` and its
// folders exist as they did; nullopt otherwise.
std::optional<std::string> Find(const std::string& file, const std::string& key, std::time_t now);

// Keeps `value` under `key` (first, with at most kMaxEntries - 1 other fresh entries). Best
// effort: a failure only means the next run probes again.
void Keep(const std::string& file, const std::string& key, const std::string& value,
          std::time_t now);

}  // namespace vusk::loginpath::kept
