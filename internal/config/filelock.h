// Advisory locks that serialise read-change-write sequences on one configuration file
// (config.toml, vusk.toml, the credentials file, .mcp.json) across processes. The lock is an
// exclusive flock on a lock file (lockPathFor), which is created when missing and never
// removed (removing it would let two holders lock different files).
//
// A thread that already holds the lock of a file may take it again (the inner holder is a no-op),
// so a save called inside a locked edit does not wait for itself. Threads of one process take
// turns through a per-file mutex before the flock, because flock does not separate threads.
//
//   auto lock = VUSK_TRY(config::FileLock::Acquire(path));
//   ... read, change, write path ...
//   // released when `lock` goes out of scope
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace vusk::config {

inline constexpr std::chrono::milliseconds kDefaultFileLockTimeout{10000};

class FileLock {
 public:
  // Locks lockPathFor(path) (path made absolute and cleaned). Missing parent directories of the lock
  // file are created with `dir_mode`. Errors: "lock <lock path>: timed out after <n>ms" and
  // "lock <lock path>: <reason>" when the lock file cannot be opened or locked.
  static Result<FileLock> Acquire(std::string_view path,
                                  std::chrono::milliseconds timeout = kDefaultFileLockTimeout,
                                  mode_t dir_mode = 0700);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The lock file's path.
  const std::string& lock_path() const;
  // Releases early; idempotent.
  void Release();

  struct State;  // shared per lock path within the process

 private:
  explicit FileLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The lock file of a configuration file: in the program's own folders its absolute, cleaned
// path followed by ".lock"; elsewhere "<state folder>/locks/<WorkspaceSlug of the path>.lock",
// so that no lock file appears beside a file the user keeps under version control.
std::string lockPathFor(std::string_view path);

}  // namespace vusk::config
