// Small file operations for state files shared between windows and processes: an exclusive
// advisory lock with a bounded wait, its release, the creation or safe opening of a lock file,
// and a read-only open of a state file that never follows a symbolic link.
//
// The wait is a contract callers rely on: the first try is immediate, tries follow every 10 ms,
// and the call fails on the first busy try after 3 s. The lock is that of one open file: a
// second descriptor of the same process waits like another process would.
//
//   auto fd = VUSK_TRY(openPkulawLockFile(path + ".lock"));
//   if (auto st = lockPkulawStateFile(fd.get()); !st.ok()) return st;
//   ... read, decide, replace ...
//   releasePkulawStateLock(std::move(fd));
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

inline constexpr std::string_view kStateFileLockTimeout = "等待北大法宝领取状态锁超时，请稍后重试";
inline constexpr std::string_view kStateFileNotRegular = "北大法宝领取状态必须是受限大小的普通文件";

Status lockPkulawStateFile(int fd);
Status unlockPkulawStateFile(int fd);
// Unlocks (ignoring the error) and closes; nothing for an empty descriptor.
void releasePkulawStateLock(fileutil::UniqueFd fd);
// Creates the lock file (0600) or opens the existing one read-only through openPkulawRegularFile
// with a 4096-byte bound; a link at the name is never followed.
Result<fileutil::UniqueFd> openPkulawLockFile(const std::string& path);
// The parent opened as a directory, then the name beneath it without following a link; a
// regular file of at most `max_bytes`.
Result<fileutil::UniqueFd> openPkulawRegularFile(const std::string& path, size_t max_bytes);

}  // namespace vusk::desktop
